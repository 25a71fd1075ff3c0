/*
 * Moves a kernel's segments within the same buffer that holds the ELF file they come from. The
 * header and program headers are therefore copied out first, then the table is walked twice: once
 * to check ranges and find the extent, once to check alignment and move. The extent returned is
 * the lower bound relocate_kernel takes for its backward walk.
 */
#include "elf_placement.h"

#include "boot_heap.h"
#include "checked_copy.h"
#include "early_console.h"
#include "elf64_records.h"
#include "kernel_link_layout.h"
#include "memory_routines.h"

namespace {

constexpr char not_valid_elf[] = "Kernel is not a valid ELF file";

// True when [offset, offset + size) lies inside [0, limit).
bool inside(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

}  // namespace

placed_kernel place_elf_segments(uint8_t* output, uint64_t decompressed_length, uint64_t buffer_size) {
  elf64_header header;
  if (decompressed_length < sizeof header) fatal_error_halt(not_valid_elf);
  // A segment linked at 16 MiB lands on offset 0 and overwrites the header, yet phnum and entry
  // are still needed afterwards.
  memory_copy(&header, output, sizeof header);
  if (header.ident[0] != 0x7f || header.ident[1] != 'E' || header.ident[2] != 'L' || header.ident[3] != 'F')
    fatal_error_halt(not_valid_elf);

  // phnum has 16 bits, so the product stays below 4 MiB and cannot overflow.
  const uint64_t table_size = uint64_t{header.phnum} * sizeof(elf64_program_header);
  if (!inside(header.phoff, table_size, decompressed_length)) fatal_error_halt(not_valid_elf);
  auto* phdrs = static_cast<elf64_program_header*>(boot_heap_alloc(static_cast<long>(table_size)));
  if (!phdrs) fatal_error_halt("Failed to allocate space for phdrs");
  copy_memory_checked(phdrs, output + header.phoff, table_size);

  // Every loadable segment must come from the inflated data and land in
  // the buffer; the image's extent is taken before anything moves.
  uint64_t extent = header.phoff + table_size > sizeof header ? header.phoff + table_size : sizeof header;
  for (unsigned i = 0; i < header.phnum; ++i) {
    const elf64_program_header& p = phdrs[i];
    // A segment without file contents moves nothing, wherever it points.
    if (p.type != elf_segment_load || p.filesz == 0) continue;
    // The paddr comparison comes before the subtraction, which would otherwise wrap for a segment
    // below 16 MiB.
    if (!inside(p.offset, p.filesz, decompressed_length) || p.paddr < kernel_link_physical ||
        !inside(p.paddr - kernel_link_physical, p.filesz, buffer_size))
      fatal_error_halt(not_valid_elf);
    if (p.offset + p.filesz > extent) extent = p.offset + p.filesz;
  }

  for (unsigned i = 0; i < header.phnum; ++i) {
    const elf64_program_header& p = phdrs[i];
    if (p.type != elf_segment_load) continue;
    // Applies to empty loadable segments too. An alignment of 0x1000 halts; 0 and 0x400000 pass.
    if (static_cast<uint32_t>(p.align) & (kernel_segment_alignment - 1))
      fatal_error_halt("Alignment of LOAD segment isn't multiple of 2MB");
    if (p.filesz == 0) continue;
    // Source and destination share the buffer and may overlap.
    memory_move(output + (p.paddr - kernel_link_physical), output + p.offset, p.filesz);
  }
  boot_heap_free(phdrs);
  return placed_kernel{header.entry, extent};
}
