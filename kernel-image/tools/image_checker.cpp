#include "image_checker.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "elf64_file.h"
#include "hex_text.h"
#include "image_builder.h"
#include "inplace_decompression.h"
#include "kernel_conventions.h"
#include "kernel_layout.h"
#include "pe_header.h"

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
// What the set-up header of every image built here holds.
constexpr uint16_t image_xloadflags = 0x7b;
constexpr uint32_t command_line_size = 2047;
constexpr uint32_t initrd_address_limit = 0x7fffffff;
constexpr uint64_t kernel_load_address = 0x1000000;
constexpr uint8_t placement_alignment_log2 = 21;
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
  explicit Checker(std::span<const uint8_t> file) : file_(file) {}

  ImageCheck run() {
    if (file_.size() < head_file_offset + long_mode_entry_offset + sizeof entry_start) {
      problem("the file (" + hex(file_.size()) + " bytes) is too short for an image");
      return std::move(result_);
    }
    result_.header = read_header(file_);
    image_end_ = image_bytes_end(file_);
    if (!check_header()) return std::move(result_);
    check_loader_fields();
    check_entries();
    if (!check_records()) return std::move(result_);
    check_linked_layout();
    if (banner_inside_setup_) check_banner_in_image();
    for (std::string& p :
         pe_face_problems(file_, PeExpectations{result_.records.code_offset, result_.records.memory_size}))
      problem(p);
    std::vector<uint8_t> inflated;
    if (!inflate_payload(inflated)) return std::move(result_);
    check_kernel(inflated);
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
    if (!(h.xloadflags & xloadflags_kernel_64)) problem("xloadflags does not announce the 64-bit entry");
    if (h.kernel_alignment == 0 || (h.kernel_alignment & (h.kernel_alignment - 1)) ||
        h.kernel_alignment < placement_alignment)
      problem("kernel_alignment " + hex(h.kernel_alignment) + " is not a power of two of at least 2 MiB");
    // Nothing later reads the banner unless it lies inside the set-up.
    uint64_t banner = 0x200 + uint64_t{h.kernel_version};
    banner_inside_setup_ = banner + setup_banner_slot_size <= head_file_offset &&
                           std::memchr(file_.data() + banner, 0, setup_banner_slot_size) != nullptr;
    if (!banner_inside_setup_) problem("kernel_version does not lead to a NUL-terminated banner inside the set-up");
    return usable;
  }

  // The fields a boot loader acts on: each must hold what this image is.
  void check_loader_fields() {
    const boot_protocol_header& h = result_.header;
    if (!(h.loadflags & loadflags_loaded_high))
      problem("loadflags " + hex(h.loadflags) + " does not say the protected-mode image is loaded high");
    if (h.xloadflags & ~image_xloadflags)
      problem("xloadflags " + hex(h.xloadflags) + " announces entries the image does not have (it has " +
              hex(image_xloadflags) + " at most)");
    if (h.cmdline_size != command_line_size)
      problem("cmdline_size " + hex(h.cmdline_size) + " is not the image's command-line limit " +
              hex(command_line_size));
    if (h.initrd_addr_max != initrd_address_limit)
      problem("initrd_addr_max " + hex(h.initrd_addr_max) + " is not " + hex(initrd_address_limit));
    if (h.pref_address != kernel_load_address)
      problem("pref_address " + hex(h.pref_address) + " is not the link address " + hex(kernel_load_address));
    if (h.relocatable_kernel != 1) problem("relocatable_kernel is " + hex(h.relocatable_kernel) + ", not 1");
    if (h.min_alignment != placement_alignment_log2)
      problem("min_alignment " + std::to_string(h.min_alignment) + " is not 2 MiB (" +
              std::to_string(placement_alignment_log2) + ")");
    if (h.setup_data != 0) problem("setup_data is " + hex(h.setup_data) + " in the file, not 0");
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

  std::span<const uint8_t> file_;
  uint64_t image_end_ = 0;  // a signature may follow the image's bytes
  bool banner_inside_setup_ = false;
  ImageCheck result_;
};

}  // namespace

ImageCheck check_image(std::span<const uint8_t> file) { return Checker(file).run(); }

}  // namespace kimage
