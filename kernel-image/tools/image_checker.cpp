#include "image_checker.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "elf64_file.h"
#include "hex_text.h"
#include "image_builder.h"
#include "image_linker.h"
#include "inplace_decompression.h"
#include "kernel_conventions.h"
#include "kernel_layout.h"
#include "linked_image.h"
#include "pe_header.h"
#include "sbat_record.h"

namespace kimage {
namespace {

// The first instructions of both entries: cld; cli.
constexpr uint8_t entry_start[] = {0xfc, 0xfa};
// The set-up header's jump at 0x200 leads to the end of the header.
constexpr uint8_t setup_jump[] = {0xeb, 0x26c - 0x202};
// The kernel proper fits below 1 GiB.
constexpr uint64_t inflated_limit = 0x40000000;
// The inflate buffer's first size; it doubles from there as needed.
constexpr uint64_t inflate_step = 0x10000;

// The set-up header's fields that hold the same value in every image built
// here, whatever kernel it carries, with what makes it so. A loader acts
// on each of them, or passes it on from the file where it writes nothing
// of its own (a loader without an initial RAM disk may leave ramdisk_image
// as the file has it): the file holds exactly these. The fields computed
// from the image are held to it elsewhere; the boot defaults a user may
// set in the file (root_flags, ram_size, vid_mode, root_dev) are the
// user's.
struct FixedField {
  const char* name;
  size_t offset;
  size_t width;
  uint64_t value;
  const char* reason;
};
#define FIXED_FIELD(field, value, reason) \
  FixedField { #field, offsetof(boot_protocol_header, field), sizeof(boot_protocol_header::field), value, reason }
constexpr FixedField fixed_fields[] = {
    FIXED_FIELD(realmode_swtch, 0, "a loader's hook: the 16-bit set-up calls any other value"),
    FIXED_FIELD(start_sys_seg, 0x1000, "the protected-mode image's segment in the boot protocol"),
    FIXED_FIELD(type_of_loader, 0, "written by the loader"),
    FIXED_FIELD(loadflags, loadflags_loaded_high,
                "the protected-mode image is loaded high; the other bits are the loader's and the decompressor's"),
    FIXED_FIELD(setup_move_size, 0x8000, "the set-up's size for loaders that move it"),
    FIXED_FIELD(code32_start, 0x100000, "where the 16-bit set-up enters the protected-mode image"),
    FIXED_FIELD(ramdisk_image, 0, "written by the loader"),
    FIXED_FIELD(ramdisk_size, 0, "written by the loader"),
    FIXED_FIELD(bootsect_kludge, 0, "unused"),
    FIXED_FIELD(heap_end_ptr, 0x5500, "the set-up's heap end"),
    FIXED_FIELD(ext_loader_ver, 0, "written by the loader"),
    FIXED_FIELD(ext_loader_type, 0, "written by the loader"),
    FIXED_FIELD(cmd_line_ptr, 0, "written by the loader"),
    FIXED_FIELD(initrd_addr_max, 0x7fffffff, "the highest initial RAM disk address the image takes"),
    FIXED_FIELD(kernel_alignment, placement_alignment, "the image places the kernel proper in 2 MiB units"),
    FIXED_FIELD(relocatable_kernel, 1, "the image runs at any 2 MiB-aligned address"),
    FIXED_FIELD(min_alignment, 21, "2 MiB as a power of two"),
    FIXED_FIELD(cmdline_size, 2047, "the image's command-line limit"),
    FIXED_FIELD(hardware_subarch, 0, "a PC; written by the loader"),
    FIXED_FIELD(hardware_subarch_data, 0, "written by the loader"),
    FIXED_FIELD(setup_data, 0, "the head of the loader's chain"),
    FIXED_FIELD(pref_address, link_physical_base, "the kernel proper's link address"),
};
#undef FIXED_FIELD

// xloadflags: the 64-bit entry, loading above 4 GiB, 5-level paging, and
// the 64-bit EFI hand-over entry with EFI kexec support, unless the
// hand-over entry is the reserved one (linked when an image has no UEFI
// stub: it begins cli; hlt where the stub's begins with cld), which no
// loader may choose.
constexpr uint16_t image_xloadflags = 0x7b;
constexpr uint16_t image_xloadflags_without_handover =
    image_xloadflags & ~(xloadflags_efi_handover_64 | xloadflags_efi_kexec);
constexpr uint8_t reserved_handover_start[] = {0xfa, 0xf4};

// The moved copy is entered at the code's start, the relocated entry. Its
// first two instructions load the bounds of the zero-initialised data it
// clears, each a lea with a 32-bit displacement from the next instruction
// (48 8d 3d into rdi, 48 8d 0d into rcx): the distances the linker
// resolved there tell where the code starts and where that data lies.
constexpr uint8_t lea_into_rdi[] = {0x48, 0x8d, 0x3d};
constexpr uint8_t lea_into_rcx[] = {0x48, 0x8d, 0x0d};
constexpr uint64_t lea_length = 7;
// The page-table area and the paging switch's top page after the
// zero-initialised data.
constexpr uint64_t page_table_bytes = 0x20000 + 0x1000;

constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// kimage build writes the proven init_size; a payload rewritten in place
// (smaller) keeps it, so the header may ask for more than this payload
// needs. It may not ask for more than the largest kernel proper the image
// can carry (below 1 GiB) could need: its output, the image and the
// alignment slack.
constexpr uint64_t most_init_size_needed(uint64_t memory_size) {
  return align_up(inflated_limit, placement_alignment) + memory_size + 2 * placement_alignment;
}

class Checker {
 public:
  Checker(std::span<const uint8_t> file, const ImageKit& kit) : file_(file), kit_(kit) {}

  ImageCheck run() {
    if (file_.size() < head_file_offset + long_mode_entry_offset + sizeof entry_start) {
      problem("the file (" + hex(file_.size()) + " bytes) is too short for an image");
      return std::move(result_);
    }
    result_.header = read_header(file_);
    image_end_ = image_bytes_end(file_);
    try {
      described_file_size(file_.first(head_file_offset));
    } catch (const ImageError& e) {
      problem(e.what());
    }
    if (!check_header()) return std::move(result_);
    check_loader_fields();
    check_entries();
    if (!check_records()) return std::move(result_);
    check_xloadflags();
    check_linked_layout();
    if (banner_inside_setup_) check_banner_in_image();
    for (std::string& p :
         pe_face_problems(file_, PeExpectations{result_.records.code_offset, result_.records.memory_size}))
      problem(p);
    std::vector<uint8_t> inflated;
    if (!inflate_payload(inflated)) return std::move(result_);
    check_kernel(inflated);
    // What is wrong so far names the damage better than the first byte
    // that differs from the rebuilt image would.
    if (result_.problems.empty()) compare_with_build();
    return std::move(result_);
  }

 private:
  void problem(const std::string& text) { result_.problems.push_back(text); }

  bool check_header() {
    const boot_protocol_header& h = result_.header;
    bool usable = true;
    if (h.boot_flag != boot_sector_flag) problem("boot_flag is " + hex(h.boot_flag) + ", not 0xaa55");
    if (h.header != boot_protocol_header_magic) {
      problem("the set-up header magic is not \"HdrS\"");
      usable = false;
    }
    if (h.version != boot_protocol_version) problem("the boot protocol version is " + hex(h.version) + ", not 0x20f");
    if (std::memcmp(file_.data() + 0x200, setup_jump, sizeof setup_jump) != 0)
      problem("the jump at 0x200 does not lead to the 16-bit entry at 0x26c");
    if ((uint64_t{h.setup_sects} + 1) * 512 != head_file_offset) {
      problem("setup_sects " + std::to_string(h.setup_sects) + " does not put _head at file offset " +
              hex(head_file_offset));
      usable = false;
    }
    if (image_end_ < head_file_offset || uint64_t{h.syssize} * 16 != image_end_ - head_file_offset) {
      problem("syssize " + hex(h.syssize) + " (x 16 = " + hex(uint64_t{h.syssize} * 16) +
              ") is not the protected-mode image's size " + hex(image_end_ - std::min(image_end_, head_file_offset)));
      usable = false;
    }
    // kimage writes the banner into the set-up's slot; nothing later reads
    // it unless kernel_version leads there and it ends inside the slot.
    const uint64_t slot_version = setup_banner_slot_offset - 0x200;
    const uint8_t* slot = file_.data() + setup_banner_slot_offset;
    banner_inside_setup_ = h.kernel_version == slot_version && std::memchr(slot, 0, setup_banner_slot_size) != nullptr;
    if (!banner_inside_setup_) {
      problem("kernel_version " + hex(h.kernel_version) +
              " does not lead to a NUL-terminated banner in the set-up's banner slot (" + hex(slot_version) + ")");
    } else if (slot[0] == 0) {
      problem("the banner kernel_version leads to is empty");
      banner_inside_setup_ = false;
    }
    return usable;
  }

  // The fields a boot loader acts on or passes on: each must hold what
  // this image is.
  void check_loader_fields() {
    const boot_protocol_header& h = result_.header;
    const uint8_t* header = file_.data() + boot_protocol_header_offset;
    for (const FixedField& f : fixed_fields) {
      uint64_t value = 0;
      std::memcpy(&value, header + f.offset, f.width);
      if (value != f.value)
        problem(std::string(f.name) + " is " + hex(value) + ", not " + hex(f.value) + " (" + f.reason + ")");
    }
    // The image moves itself to output + init_size - its memory size: its
    // page tables keep their 4 KiB alignment only when init_size does.
    if (h.init_size % page_size != 0)
      problem("init_size " + hex(h.init_size) +
              " is not a multiple of 4 KiB: the moved image's page tables would lose their alignment");
  }

  // What xloadflags announces against the hand-over entry the records
  // name (checked against handover_offset before).
  void check_xloadflags() {
    const boot_protocol_header& h = result_.header;
    const uint64_t entry = head_file_offset + result_.records.handover_entry_offset;
    const bool reserved =
        entry + sizeof reserved_handover_start <= image_end_ &&
        std::memcmp(file_.data() + entry, reserved_handover_start, sizeof reserved_handover_start) == 0;
    const uint16_t expected = reserved ? image_xloadflags_without_handover : image_xloadflags;
    if (h.xloadflags != expected)
      problem(
          "xloadflags " + hex(h.xloadflags) + " is not " + hex(expected) +
          ": the image has the 64-bit entry, may be loaded above 4 GiB and supports 5-level paging" +
          (reserved ? "; its hand-over entry only halts" : ", and it has the EFI hand-over entry and kexec support"));
  }

  // The records' offsets against the layout the image's linker script
  // makes: code 64-byte aligned after the payload, and after the
  // zero-initialised data (page aligned) the page tables and the paging
  // switch's top page end the image's memory.
  void check_linked_layout() {
    const ImageRecords& r = result_.records;
    // (A payload rewritten in place may end before the code: only the
    // alignment is fixed.)
    if (r.code_offset % 64 != 0)
      problem("the code at " + hex(r.code_offset) + " is not 64-byte aligned as the linker script places it");
    const uint64_t code = head_file_offset + r.code_offset;
    if (code + 2 * lea_length > image_end_ ||
        std::memcmp(file_.data() + code, lea_into_rdi, sizeof lea_into_rdi) != 0 ||
        std::memcmp(file_.data() + code + lea_length, lea_into_rcx, sizeof lea_into_rcx) != 0) {
      problem("code_offset " + hex(r.code_offset) +
              " does not lead to the relocated entry (which loads the zero-initialised data's bounds first)");
    } else {
      int32_t to_start = 0, to_end = 0;
      std::memcpy(&to_start, file_.data() + code + sizeof lea_into_rdi, 4);
      std::memcpy(&to_end, file_.data() + code + lea_length + sizeof lea_into_rcx, 4);
      const int64_t start = static_cast<int64_t>(r.code_offset + lea_length) + to_start;
      const int64_t end = static_cast<int64_t>(r.code_offset + 2 * lea_length) + to_end;
      if (start != r.zero_initialised_start || end != r.zero_initialised_end)
        problem("the relocated entry at code_offset " + hex(r.code_offset) + " clears [" +
                hex(static_cast<uint64_t>(start)) + ", " + hex(static_cast<uint64_t>(end)) +
                "), not the records' zero-initialised data [" + hex(r.zero_initialised_start) + ", " +
                hex(r.zero_initialised_end) + ")");
    }
    if (align_up(r.zero_initialised_end, 4096) + page_table_bytes != r.memory_size)
      problem("the zero-initialised data ends at " + hex(r.zero_initialised_end) +
              ", which does not leave the page tables up to the memory size " + hex(r.memory_size));
  }

  void check_entries() {
    if (std::memcmp(file_.data() + head_file_offset, entry_start, sizeof entry_start) != 0)
      problem("no 32-bit entry at _head (file offset " + hex(head_file_offset) + ")");
    if (std::memcmp(file_.data() + head_file_offset + long_mode_entry_offset, entry_start, sizeof entry_start) != 0)
      problem("no 64-bit entry at _head + 0x200");
  }

  bool check_records() {
    const boot_protocol_header& h = result_.header;
    try {
      image_info_record info = read_image_info(file_);
      if (std::memcmp(info.header, "TToP", 4) != 0 || info.size != sizeof info || info.size_total != sizeof info ||
          info.setup_type_max != image_info_setup_type_max) {
        problem("no image_info_record (\"TToP\", 16, 16, 0x80000009) at kernel_info_offset " +
                hex(h.kernel_info_offset));
        return false;
      }
      result_.records = read_records(file_);
      payload_bytes(file_);
    } catch (const ImageError& e) {
      problem(e.what());
      return false;
    }
    const ImageRecords& r = result_.records;
    const uint64_t file_part = image_end_ - head_file_offset;
    bool usable = true;
    if (r.constants.compressed_length != h.payload_length) {
      problem("payload_length " + hex(h.payload_length) + " differs from the build constants' compressed_length " +
              hex(r.constants.compressed_length));
      usable = false;
    }
    if (r.constants.serial_port_bases[0] != 0x3f8 || r.constants.serial_port_bases[1] != 0x2f8)
      problem("the build constants' serial ports are not 0x3f8 and 0x2f8");
    if (h.payload_offset < long_mode_entry_offset + sizeof entry_start ||
        uint64_t{h.payload_offset} + h.payload_length > r.code_offset) {
      problem("the payload [" + hex(h.payload_offset) + ", +" + hex(h.payload_length) +
              ") does not lie between the 64-bit entry and the code at " + hex(r.code_offset));
      usable = false;
    }
    if (r.code_offset >= file_part || r.copied_size < file_part || r.zero_initialised_start != r.copied_size ||
        r.zero_initialised_end < r.zero_initialised_start || r.memory_size < r.zero_initialised_end) {
      problem("the records' layout (code " + hex(r.code_offset) + ", copied " + hex(r.copied_size) +
              ", zero-initialised " + hex(r.zero_initialised_start) + "-" + hex(r.zero_initialised_end) + ", memory " +
              hex(r.memory_size) + ") does not fit a file part of " + hex(file_part) + " bytes");
      usable = false;
    }
    uint64_t handover = uint64_t{h.handover_offset} + long_mode_entry_offset;
    if (handover != r.handover_entry_offset)
      problem("handover_offset " + hex(h.handover_offset) + " leads to _head + " + hex(handover) +
              ", not to the hand-over entry at _head + " + hex(r.handover_entry_offset));
    else if (handover < r.code_offset || handover >= file_part)
      problem("the hand-over entry at _head + " + hex(handover) + " lies outside the image's code");
    return usable;
  }

  // The banner kernel_version names is also the image's own release
  // banner (the text the random value mixes): it stands once more after
  // the payload, NUL-terminated.
  void check_banner_in_image() {
    const char* banner = reinterpret_cast<const char*>(file_.data()) + 0x200 + result_.header.kernel_version;
    const size_t length = strnlen(banner, setup_banner_slot_size);
    const uint64_t from = head_file_offset + result_.records.code_offset;
    if (length == 0 || from >= image_end_) return;
    const uint8_t* end = file_.data() + image_end_;
    for (const uint8_t* at = file_.data() + from; at + length < end; ++at) {
      at = static_cast<const uint8_t*>(std::memchr(at, banner[0], static_cast<size_t>(end - at)));
      if (!at || at + length >= end) break;
      if (std::memcmp(at, banner, length) == 0 && at[length] == 0) return;
    }
    problem("the banner kernel_version names is not the image's release banner");
  }

  bool inflate_payload(std::vector<uint8_t>& inflated) {
    std::span<const uint8_t> member = payload_bytes(file_);
    const uint64_t expected = result_.records.constants.decompressed_length;
    if (member.size() < 18 || member[0] != 0x1f || member[1] != 0x8b || member[2] != 8) {
      problem("the payload is not a gzip member (deflate)");
      return false;
    }
    if (expected > inflated_limit) {
      problem("decompressed_length " + hex(expected) + " is beyond 1 GiB");
      return false;
    }
    // The inflated bytes are written into the init_size window: a length
    // beyond it is impossible, and nothing that large is allocated.
    if (expected > result_.header.init_size) {
      problem("decompressed_length " + hex(expected) + " does not fit the in-place window of init_size " +
              hex(result_.header.init_size));
      // The later proof is not reached: name a window too small for the
      // image itself here.
      if (result_.header.init_size < result_.records.memory_size)
        problem("init_size " + hex(result_.header.init_size) + " is smaller than the image's memory size " +
                hex(result_.records.memory_size));
      return false;
    }
    uint64_t start = 10;
    if (member[3] & 0x08) {
      while (start < member.size() && member[start] != 0) ++start;
      ++start;
    }
    if (start >= member.size()) {
      problem("the payload's gzip header runs to its end");
      return false;
    }
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
      problem("zlib: inflateInit2 failed");
      return false;
    }
    stream.next_in = const_cast<Bytef*>(member.data() + start);
    stream.avail_in = static_cast<uInt>(member.size() - start);
    // The buffer grows as the data arrives, up to one byte more than the
    // length claimed (which shows a payload that inflates to more): the
    // claim alone, up to 1 GiB in a damaged image, allocates nothing.
    const uint64_t most = expected + 1;
    inflated.clear();
    int ret = Z_OK;
    while (ret == Z_OK) {
      if (stream.avail_out == 0) {
        const uint64_t have = inflated.size();
        if (have == most) break;
        inflated.resize(std::min(most, std::max(2 * have, inflate_step)));
        stream.next_out = inflated.data() + have;
        stream.avail_out = static_cast<uInt>(inflated.size() - have);
      }
      // Z_OK while it makes progress; Z_BUF_ERROR once the input has run
      // out before the end of the deflate data.
      ret = inflate(&stream, Z_NO_FLUSH);
    }
    uint64_t produced = stream.total_out, consumed = stream.total_in;
    inflateEnd(&stream);
    if (ret != Z_STREAM_END) {
      problem(produced > expected ? "the payload inflates to more than decompressed_length " + hex(expected)
                                  : "the payload's deflate data is cut short or corrupt");
      return false;
    }
    inflated.resize(produced);
    result_.inflated_length = produced;
    if (produced != expected) {
      problem("the payload inflates to " + hex(produced) + " bytes, not decompressed_length " + hex(expected));
      return false;
    }
    // The member ends with its trailer right at payload_length.
    uint64_t end = start + consumed;
    if (end + 8 != member.size()) {
      problem("the gzip member ends at " + hex(end + 8) + ", not at payload_length " + hex(member.size()));
      return false;
    }
    uint32_t crc = 0, isize = 0;
    std::memcpy(&crc, member.data() + end, 4);
    std::memcpy(&isize, member.data() + end + 4, 4);
    if (crc != crc32(crc32(0, Z_NULL, 0), inflated.data(), static_cast<uInt>(inflated.size())) ||
        isize != static_cast<uint32_t>(produced))
      problem("the gzip trailer's CRC-32 or size does not match the inflated data");
    return true;
  }

  void check_kernel(const std::vector<uint8_t>& inflated) {
    const ImageRecords& r = result_.records;
    KernelLayout layout;
    try {
      layout = analyse_kernel_layout(Elf64File(inflated));
    } catch (const KernelRejected& e) {
      problem(std::string("the inflated payload is no kernel proper the image can place: ") + e.what());
      return;
    }
    if (r.constants.memory_footprint != layout.memory_footprint ||
        r.constants.protect_head_size != layout.protect_head_size ||
        r.constants.protect_tail_offset != layout.protect_tail_offset ||
        r.constants.protect_tail_size != layout.protect_tail_size || r.relocation_span != layout.relocation_span)
      problem("the build constants do not describe the kernel in the payload (footprint " +
              hex(r.constants.memory_footprint) + " vs " + hex(layout.memory_footprint) + ", span " +
              hex(r.relocation_span) + " vs " + hex(layout.relocation_span) + ")");
    check_relocation_table(inflated, layout);

    OutputNeeds needs{};
    needs.write_extent = inflated.size();
    for (const LoadSegment& s : layout.segments)
      needs.write_extent = std::max(needs.write_extent, s.offset + s.file_size);
    uint64_t needed = std::max<uint64_t>(inflated.size(), layout.memory_footprint);
    needs.output_size = (needed + placement_alignment - 1) / placement_alignment * placement_alignment;
    WindowLayout window{result_.header.payload_offset, r.code_offset, r.memory_size};
    std::span<const uint8_t> member = payload_bytes(file_);
    try {
      result_.minimal_init_size = minimal_init_size(profile_inflate(member), window, needs);
    } catch (const InplaceError& e) {
      problem(e.what());
      return;
    }
    std::string failure = check_init_size(member, window, needs, result_.header.init_size);
    if (!failure.empty())
      problem("init_size " + hex(result_.header.init_size) + " is unsafe: " + failure);
    else if (result_.header.init_size > most_init_size_needed(r.memory_size))
      problem("init_size " + hex(result_.header.init_size) + " is more than the in-place proof needs (" +
              hex(result_.minimal_init_size) + ") for any kernel proper the image can carry");
  }

  // The table after the ELF image: 0, the 64-bit list, 0, the 32-bit list,
  // up to the last byte of the inflated data; every field inside the span.
  void check_relocation_table(const std::vector<uint8_t>& inflated, const KernelLayout& layout) {
    const uint64_t span = result_.records.relocation_span;
    if (layout.image_extent > inflated.size() || (inflated.size() - layout.image_extent) % 4 != 0 ||
        inflated.size() - layout.image_extent < 8) {
      problem("the inflated payload does not end in a relocation table after the ELF image (" +
              hex(layout.image_extent) + " bytes)");
      return;
    }
    std::vector<uint32_t> words((inflated.size() - layout.image_extent) / 4);
    std::memcpy(words.data(), inflated.data() + layout.image_extent, words.size() * 4);
    auto separator = std::find(words.begin() + 1, words.end(), 0u);
    if (words[0] != 0 || separator == words.end() || std::find(separator + 1, words.end(), 0u) != words.end()) {
      problem("the relocation table is not 0, the 64-bit list, 0, the 32-bit list");
      return;
    }
    // Each entry is the low half of the field's virtual address; the
    // image starts at the link address's low half (both sign-extended).
    const int64_t image_start = static_cast<int32_t>(static_cast<uint32_t>(link_virtual_base));
    auto inside = [&](uint32_t entry, uint64_t width) {
      int64_t offset = static_cast<int64_t>(static_cast<int32_t>(entry)) - image_start;
      return offset >= 0 && static_cast<uint64_t>(offset) + width <= span;
    };
    for (auto it = words.begin() + 1; it != separator; ++it)
      if (!inside(*it, 8)) {
        problem("a 64-bit relocation (" + hex(*it) + ") lies outside the relocation span " + hex(span));
        return;
      }
    for (auto it = separator + 1; it != words.end(); ++it)
      if (!inside(*it, 4)) {
        problem("a 32-bit relocation (" + hex(*it) + ") lies outside the relocation span " + hex(span));
        return;
      }
    result_.relocations64 = static_cast<uint64_t>(separator - words.begin() - 1);
    result_.relocations32 = static_cast<uint64_t>(words.end() - separator - 1);
  }

  // The file as kimage builds it around this payload: the kit's set-up and
  // image linked again with the file's payload, in the place the file gives
  // it (a payload rewritten in place leaves the rest of its place zero),
  // the file's build constants, banner and SBAT line. What is left to
  // others is taken from the file: init_size (a payload rewritten in place
  // keeps a larger one; the proof holds it), the boot defaults a user may
  // set, and what a signing tool writes (the PE checksum and the
  // certificate table's directory entry; the table follows the image's
  // bytes). Every other byte of the image must be the one the build
  // writes: the set-up's code and data, both entries, the image's code,
  // read-only data and data, the records and the padding between them.
  void compare_with_build() {
    const boot_protocol_header& h = result_.header;
    std::vector<uint8_t> expected;
    LinkedImage image;
    try {
      std::vector<uint8_t> place(result_.records.code_offset - h.payload_offset, 0);
      const std::span<const uint8_t> member = payload_bytes(file_);
      std::copy(member.begin(), member.end(), place.begin());
      const std::span<const uint8_t> constants = file_.subspan(records_file_offset(file_), generated_records_size);
      image = read_linked_image(link_image(kit_, place, constants, first_link_base));
      BuiltImage built;
      built.payload_offset = image.offset("image_payload_start");
      built.payload_length = h.payload_length;
      built.init_size = h.init_size;
      const char* banner = reinterpret_cast<const char*>(file_.data()) + 0x200 + h.kernel_version;
      built.banner.assign(banner, strnlen(banner, setup_banner_slot_size));
      const uint64_t sbat = read_pe_headers(file_).sections[pe_sbat_section].virtual_address;
      if (sbat + sbat_section_size > image_end_) throw ImageError("the SBAT record lies outside the image's bytes");
      expected = assemble_image_file(kit_, image, sbat_image_line(file_.subspan(sbat, sbat_section_size)), built);
    } catch (const std::exception& e) {  // LinkError, ImageError
      problem(std::string("the image cannot be rebuilt to compare its bytes: ") + e.what());
      return;
    }
    keep_fields_left_to_others(expected);
    const uint64_t length = std::min<uint64_t>(expected.size(), image_end_);
    const uint64_t at = static_cast<uint64_t>(
        std::mismatch(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(length), file_.begin()).first -
        expected.begin());
    if (at < length)
      problem("the first byte that differs from the image kimage builds around this payload is at file offset " +
              hex(at) + " (" + piece_at(at, image) + "): " + hex(file_[at]) + ", not " + hex(expected[at]));
    else if (expected.size() != image_end_)
      problem("the image's bytes end at " + hex(image_end_) +
              ", where the image kimage builds around this payload ends at " + hex(expected.size()));
  }

  void keep_fields_left_to_others(std::vector<uint8_t>& expected) const {
    boot_protocol_header header = read_header(expected);
    header.root_flags = result_.header.root_flags;
    header.ram_size = result_.header.ram_size;
    header.vid_mode = result_.header.vid_mode;
    header.root_dev = result_.header.root_dev;
    write_header(expected, header);
    PeHeaders pe = read_pe_headers(expected);
    const PeHeaders signed_headers = read_pe_headers(file_);
    pe.optional.checksum = signed_headers.optional.checksum;
    pe.optional.directories[pe_certificate] = signed_headers.optional.directories[pe_certificate];
    std::memcpy(expected.data() + pe_headers_offset, &pe, sizeof pe);
  }

  // The piece of the image a file offset lies in, by the layout the kit
  // links.
  std::string piece_at(uint64_t at, const LinkedImage& image) const {
    if (at < boot_protocol_header_offset) return "PE headers";
    if (at < boot_protocol_header_offset + sizeof(boot_protocol_header)) return "set-up header";
    if (at >= setup_banner_slot_offset && at < setup_banner_slot_offset + setup_banner_slot_size)
      return "set-up banner";
    if (at < head_file_offset) return "set-up code and data";
    // From _head, each piece up to the next one's start (a kit without one
    // of these symbols leaves the piece to the one before).
    const char* const pieces[][2] = {
        {"image_payload_start", "payload"},
        {"image_code_start", "image code"},
        {"image_rodata_start", "image read-only data"},
        {"image_records", "records"},
        {"image_records_end", "padding before the SBAT record"},
        {"image_sbat_start", "SBAT record"},
        {"image_data_start", "image data"},
        {"image_initialised_end", "padding after the image data"},
    };
    const uint64_t offset = at - head_file_offset;
    const char* piece = offset < long_mode_entry_offset ? "32-bit entry" : "64-bit entry";
    for (const auto& [symbol, name] : pieces)
      if (image.has(symbol) && offset >= image.offset(symbol)) piece = name;
    // The payload's place is the file's payload and zeros after it.
    if (piece == pieces[0][1] && offset >= image.offset(pieces[0][0]) + result_.header.payload_length)
      piece = "padding after the payload";
    return piece;
  }

  std::span<const uint8_t> file_;
  const ImageKit& kit_;
  uint64_t image_end_ = 0;  // a signature may follow the image's bytes
  bool banner_inside_setup_ = false;
  ImageCheck result_;
};

}  // namespace

ImageCheck check_image(std::span<const uint8_t> file, const ImageKit& kit) { return Checker(file, kit).run(); }

uint64_t described_file_size(std::span<const uint8_t> start) {
  // A shorter file is read whole; the check names what it lacks.
  if (start.size() < head_file_offset) return head_file_offset;
  const uint32_t syssize = read_header(start).syssize;
  const uint64_t protected_part = uint64_t{syssize} * 16;
  if (protected_part > largest_protected_part)
    throw ImageError("syssize " + hex(syssize) + " describes a protected-mode image of " + hex(protected_part) +
                     " bytes, more than any image holds (" + hex(largest_protected_part) +
                     ": a kernel proper below 1 GiB and the image's code)");
  const uint64_t certificates = read_pe_headers(start).optional.directories[pe_certificate].size;
  if (certificates > largest_certificate_table)
    throw ImageError("the certificate table's size " + hex(certificates) +
                     " is more than the signatures of any image take (" + hex(largest_certificate_table) + ")");
  return head_file_offset + protected_part + certificates;
}

}  // namespace kimage
