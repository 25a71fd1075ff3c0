// The fixed places of a built image file: the set-up header at 0x1f1, the
// protected-mode image from _head (file offset 0x4000), the payload, and
// the records block that the image's linker script puts right before the
// image_info_record. Readers check that each place lies inside the file.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "boot_protocol_header.h"
#include "build_constant_record.h"
#include "image_info_record.h"
#include "setup_layout.h"

namespace kimage {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// File offset of _head: the first sector and the set-up sectors before it.
inline constexpr uint64_t head_file_offset = setup_size;
// The 64-bit entry's distance from _head; handover_offset counts from there too.
inline constexpr uint64_t long_mode_entry_offset = 0x200;

// The records block (image.ld, section .records): the build constants
// kimage generates, then facts the linker fills in, then the
// image_info_record.
struct __attribute__((packed)) ImageRecords {
  build_constant_record constants;
  uint64_t relocation_span;        // decompressor: relocated fields lie in [0, span]
  uint32_t code_offset;            // first code after the payload (the relocated entry)
  uint32_t handover_entry_offset;  // handover_entry_64
  uint32_t memory_size;            // the image's memory, from _head to its end
  uint32_t copied_size;            // what the self-move copies
  uint32_t zero_initialised_start;
  uint32_t zero_initialised_end;
};
static_assert(sizeof(ImageRecords) == 80);
inline constexpr uint64_t records_before_info_record = sizeof(ImageRecords);
// What the generated part of the block holds: the constants and the span.
inline constexpr uint64_t generated_records_size = sizeof(build_constant_record) + sizeof(uint64_t);

inline constexpr uint32_t image_info_setup_type_max = 0x80000009;

boot_protocol_header read_header(std::span<const uint8_t> file);
void write_header(std::span<uint8_t> file, const boot_protocol_header& header);

// File offset of the records block, from the header's kernel_info_offset.
uint64_t records_file_offset(std::span<const uint8_t> file);
ImageRecords read_records(std::span<const uint8_t> file);
void write_records(std::span<uint8_t> file, const ImageRecords& records);
image_info_record read_image_info(std::span<const uint8_t> file);

// The payload_length bytes at _head + payload_offset.
std::span<const uint8_t> payload_bytes(std::span<const uint8_t> file);

}  // namespace kimage
