/*
 * Reads and writes fixed-layout records in an image file held in memory. Each access checks its
 * range and then copies bytes, and a range that doesn't fit is reported as an ImageError. The
 * set-up header comes first, because its fields locate the records block, the image_info_record
 * and the payload. Nothing is cached, so changing the header's offsets changes where later calls
 * look.
 */
#include "image_file.h"

#include <cstdio>
#include <cstring>

#include "hex_text.h"

namespace kimage {
namespace {

// Subtracting after the first test can't wrap, whereas offset + size could. In a file of 0x100
// bytes, offset 0xf0 with size 0x20 fails, as only 0x10 bytes remain. A zero size at the very end
// passes.
void require_inside(std::span<const uint8_t> file, uint64_t offset, uint64_t size, const char* what) {
  if (offset > file.size() || size > file.size() - offset)
    throw ImageError(std::string(what) + " at file offset " + hex(offset) + " (" + hex(size) +
                     " bytes) lies outside the file of " + hex(file.size()) + " bytes");
}

template <typename T>
T read(std::span<const uint8_t> file, uint64_t offset, const char* what) {
  require_inside(file, offset, sizeof(T), what);
  T value;
  // Copied rather than cast, since an offset such as 0x1f1 need not be aligned for T.
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

template <typename T>
void write(std::span<uint8_t> file, uint64_t offset, const T& value, const char* what) {
  require_inside(file, offset, sizeof(T), what);
  std::memcpy(file.data() + offset, &value, sizeof value);
}

}  // namespace

boot_protocol_header read_header(std::span<const uint8_t> file) {
  return read<boot_protocol_header>(file, boot_protocol_header_offset, "the set-up header");
}

void write_header(std::span<uint8_t> file, const boot_protocol_header& header) {
  write(file, boot_protocol_header_offset, header, "the set-up header");
}

uint64_t records_file_offset(std::span<const uint8_t> file) {
  uint64_t info = read_header(file).kernel_info_offset;
  if (info < records_before_info_record)
    throw ImageError("kernel_info_offset " + hex(info) + " leaves no room for the records before it");
  // With info 0x1000 this gives 0x4000 + 0x1000 - 0x50 = 0x4fb0.
  return head_file_offset + info - records_before_info_record;
}

ImageRecords read_records(std::span<const uint8_t> file) {
  return read<ImageRecords>(file, records_file_offset(file), "the records block");
}

void write_records(std::span<uint8_t> file, const ImageRecords& records) {
  write(file, records_file_offset(file), records, "the records block");
}

image_info_record read_image_info(std::span<const uint8_t> file) {
  return read<image_info_record>(file, head_file_offset + read_header(file).kernel_info_offset,
                                 "the image_info_record");
}

std::span<const uint8_t> payload_bytes(std::span<const uint8_t> file) {
  boot_protocol_header header = read_header(file);
  uint64_t offset = head_file_offset + header.payload_offset;
  require_inside(file, offset, header.payload_length, "the payload");
  // A view into the caller's bytes, valid only as long as they are.
  return file.subspan(offset, header.payload_length);
}

}  // namespace kimage
