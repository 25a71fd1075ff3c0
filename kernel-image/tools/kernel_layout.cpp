/*
 * Turns a kernel's program headers into the numbers needed to place, relocate and protect it, or
 * throws KernelRejected with the reason. Each PT_LOAD header is first checked alone and converted
 * to an offset from 16 MiB; the segments are then compared in pairs, in header order, because that
 * is the order of placement. Extents, entry offset and protected ranges are derived last and rely
 * on those earlier checks.
 */
#include "kernel_layout.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "boot_heap.h"
#include "hex_text.h"
#include "kernel_conventions.h"

namespace kimage {

const char kernel_layout_rules[] =
    "The kernel proper must be an ELF64 x86-64 executable linked at physical\n"
    "0x1000000 (16 MiB) and virtual 0xffffffff81000000 (every PT_LOAD segment has\n"
    "p_vaddr = p_paddr + 0xffffffff80000000, p_paddr >= 16 MiB, p_align a\n"
    "non-zero multiple of 2 MiB), with e_entry the physical address of its entry\n"
    "inside an executable segment, and linked with --emit-relocs.\n"
    "Offsets below are counted from 16 MiB, the start of the image:\n"
    "  memory footprint   end of the last PT_LOAD segment in memory (p_paddr +\n"
    "                     p_memsz), rounded up to 4 KiB;\n"
    "  relocation span    start of the kernel's zero-initialised memory: the\n"
    "                     lowest p_paddr + p_filesz of a segment with p_memsz >\n"
    "                     p_filesz (the end of the image when there is none);\n"
    "                     every relocated field must lie below it;\n"
    "  protected head     from the image start to the end (p_paddr + p_memsz) of\n"
    "                     the first executable segment;\n"
    "  protected tail     the second executable segment, if any (offset and\n"
    "                     p_memsz); a third one is refused. The protected ranges\n"
    "                     are made read-only and executable, so no writable\n"
    "                     segment may lie in them.\n"
    "The decompressor copies the program header table into its 64 KiB heap:\n"
    "a kernel has at most 1170 program headers.\n"
    "Placement moves each segment's file contents from p_offset down to its\n"
    "offset, in program header order: no segment may overwrite the file\n"
    "contents of a later one or the relocation table, and segments may not\n"
    "overlap in memory.\n";

namespace {

// The decompressor copies the whole program header table into its boot
// heap, empty at that point, and halts when the table reaches the heap's
// end: more headers than this no image can place.
constexpr uint64_t most_program_headers = (boot_heap_size - 1) / sizeof(Elf64_Phdr);
// With a 64 KiB heap and 56-byte headers, 65535 / 56 gives 1170. The assertion stops the build if
// the heap size changes while the rules text still says 1170.
static_assert(most_program_headers == 1170, "kernel_layout_rules states the limit");

std::string segment_name(const LoadSegment& s) { return "segment " + std::to_string(s.index); }

// Ranges are half-open, so [0, 0x1000) and [0x1000, 0x2000) only touch and do not overlap. An
// empty range overlaps nothing, wherever it starts.
bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

// The mask works only when alignment is a power of two: 0x1234 aligned to 0x1000 gives 0x2000.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The index is the position in the whole program header table, not among the loadable segments, so
// messages name the header that has to be changed.
LoadSegment check_load_segment(unsigned index, const Elf64_Phdr& p) {
  LoadSegment s{index, p.p_offset, 0, p.p_filesz, p.p_memsz, p.p_flags};
  std::string name = segment_name(s);
  if (p.p_align == 0 || p.p_align % placement_alignment != 0)
    throw KernelRejected(name + ": p_align " + hex(p.p_align) + " is not a multiple of 2 MiB");
  // Must come before the subtraction that sets s.offset, which would wrap around for a lower
  // address.
  if (p.p_paddr < link_physical_base)
    throw KernelRejected(name + ": physical address " + hex(p.p_paddr) + " lies below 16 MiB");
  if (p.p_vaddr != p.p_paddr + kernel_map_offset)
    throw KernelRejected(name + ": virtual address " + hex(p.p_vaddr) + " is not physical address " + hex(p.p_paddr) +
                         " + 0xffffffff80000000");
  if (p.p_memsz < p.p_filesz)
    throw KernelRejected(name + ": p_memsz " + hex(p.p_memsz) + " is smaller than p_filesz " + hex(p.p_filesz));
  // The range check below tests the offset first, so 0x40000000 - s.offset cannot wrap, and it
  // never adds two values from the file. At offset 0x200000 the largest p_memsz accepted is
  // 0x3fdfffff.
  s.offset = p.p_paddr - link_physical_base;
  // Offsets travel as 32-bit quantities and the kernel must fit below 1 GiB.
  if (s.offset >= 0x40000000 || p.p_memsz >= 0x40000000 - s.offset)
    throw KernelRejected(name + ": ends beyond 1 GiB above the image start");
  return s;
}

}  // namespace

KernelLayout analyse_kernel_layout(const Elf64File& elf) {
  // Checked first: the pairwise checks below then compare at most this
  // many segments.
  if (elf.header().e_phnum > most_program_headers)
    throw KernelRejected(std::to_string(elf.header().e_phnum) +
                         " program headers: the decompressor copies the table into its 64 KiB heap, which holds " +
                         std::to_string(most_program_headers) + " at most");
  KernelLayout layout;
  const auto& headers = elf.program_headers();
  for (unsigned i = 0; i < headers.size(); ++i)
    if (headers[i].p_type == PT_LOAD) layout.segments.push_back(check_load_segment(i, headers[i]));
  if (layout.segments.empty()) throw KernelRejected("no PT_LOAD segment");

  const auto& segments = layout.segments;
  for (size_t i = 0; i < segments.size(); ++i) {
    const LoadSegment& s = segments[i];
    for (size_t j = 0; j < i; ++j)
      if (overlaps(s.offset, s.memory_size, segments[j].offset, segments[j].memory_size))
        throw KernelRejected(segment_name(s) + " overlaps " + segment_name(segments[j]) + " in memory");
    // Only later segments matter here, since the contents of earlier ones have already been moved.
    // The destination offset and the file offset are compared directly, as both count from the
    // image start: a segment placed at 0 with 0x3000 bytes of contents clashes with a later one
    // whose contents begin at file offset 0x2000.
    for (size_t j = i + 1; j < segments.size(); ++j)
      if (overlaps(s.offset, s.file_size, segments[j].file_offset, segments[j].file_size))
        throw KernelRejected(segment_name(s) + ", placed at offset " + hex(s.offset) +
                             ", would overwrite the file contents of " + segment_name(segments[j]) +
                             " before they are placed");
  }

  layout.image_extent = elf.header_tables_end();
  uint64_t image_end = 0;
  bool zero_initialised = false;
  uint64_t zero_start = 0;
  for (const LoadSegment& s : segments) {
    // A segment without file contents (all zero-initialised) may name any
    // file offset: it adds nothing to what placement reads.
    if (s.file_size != 0) layout.image_extent = std::max(layout.image_extent, s.file_offset + s.file_size);
    image_end = std::max(image_end, s.offset + s.memory_size);
    if (s.memory_size > s.file_size) {
      uint64_t start = s.offset + s.file_size;
      // The flag, not a zero value, marks the first find, because 0 is a possible start: a segment
      // at offset 0 without file contents yields it.
      zero_start = zero_initialised ? std::min(zero_start, start) : start;
      zero_initialised = true;
    }
  }
  // Only the footprint is rounded. A last segment at 0x200000 with p_filesz 0x3000 and p_memsz
  // 0x7800 gives a footprint of 0x208000 and, if no other segment has zeroed memory, a relocation
  // span of 0x203000.
  layout.memory_footprint = align_up(image_end, page_size);
  layout.relocation_span = zero_initialised ? zero_start : image_end;

  // Entry: physical address inside an executable segment's contents.
  uint64_t entry = elf.header().e_entry;
  bool entry_found = false;
  for (const LoadSegment& s : segments) {
    uint64_t start = link_physical_base + s.offset;
    // Testing entry >= start first keeps the subtraction from wrapping. The bound is the file
    // size, so an entry in the zero-initialised part of a segment is refused.
    if ((s.flags & PF_X) && entry >= start && entry - start < s.file_size) entry_found = true;
  }
  if (!entry_found)
    throw KernelRejected("entry point " + hex(entry) + " is not a physical address inside an executable segment");
  layout.entry_offset = entry - link_physical_base;

  // Protected ranges: the executable segments in address order.
  std::vector<LoadSegment> executable;
  // Sorting copies leaves layout.segments in program header order, which is the placement order.
  for (const LoadSegment& s : segments)
    if (s.flags & PF_X) executable.push_back(s);
  std::sort(executable.begin(), executable.end(),
            [](const LoadSegment& a, const LoadSegment& b) { return a.offset < b.offset; });
  if (executable.size() > 2)
    throw KernelRejected("more than two executable segments (" + segment_name(executable[2]) +
                         "): only a head and a tail range can be protected");
  // The entry check above guarantees at least one executable segment, so executable[0] exists. The
  // head starts at 0 even when that segment does not: one at 0x200000 with 0x5000 bytes gives a
  // head of 0x205000, which also covers whatever lies below it.
  layout.protect_head_size = executable[0].offset + executable[0].memory_size;
  if (executable.size() == 2) {
    layout.protect_tail_offset = executable[1].offset;
    layout.protect_tail_size = executable[1].memory_size;
  }
  // The protected ranges become read-only: nothing writable may lie there.
  for (const LoadSegment& s : segments) {
    // A segment that is both writable and executable is refused too, because it lies in the
    // protected range it defines itself.
    if (!(s.flags & PF_W) || s.memory_size == 0) continue;
    if (overlaps(s.offset, s.memory_size, 0, layout.protect_head_size))
      throw KernelRejected(segment_name(s) + " is writable but lies in the protected head range [0, " +
                           hex(layout.protect_head_size) + ")");
    if (overlaps(s.offset, s.memory_size, layout.protect_tail_offset, layout.protect_tail_size))
      throw KernelRejected(segment_name(s) + " is writable but lies in the protected tail range");
  }
  return layout;
}

}  // namespace kimage
