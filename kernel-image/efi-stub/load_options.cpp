#include "load_options.h"

#include "bounded_formatter.h"
#include "command_line.h"
#include "memory_routines.h"
#include "stub_console.h"
#include "stub_memory.h"
#include "stub_options.h"
#include "tagged_event_measurement.h"

namespace {

// Attribute bits a boot option may carry: active, force reconnect,
// hidden, the category bits.
constexpr uint32_t load_option_attribute_bits = 0x00001f09;
constexpr uint8_t end_of_path_type_a = 0x7f;
constexpr uint8_t end_of_path_type_b = 0xff;
constexpr uint8_t end_entire_path_subtype = 0xff;

uint16_t unit_at(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// The UTF-8 length of the command line made from units (at most count of
// them): up to a NUL or line feed, cut at the last blank outside quotes
// when it would pass the limit.
uint32_t command_line_length(const uint8_t* units, uint32_t count) {
  uint32_t n = 0, cut = 0;
  bool in_quotes = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t u = unit_at(units + 2 * i);
    if (u < 0x80) {
      if (u == 0 || u == '\n') break;
      if (u == '"')
        in_quotes = !in_quotes;
      else if (is_white_space(static_cast<char>(u)) && !in_quotes)
        cut = n;
      n += 1;
    } else if (u < 0x800) {
      n += 2;
    } else {
      n += 3;
      if (is_high_surrogate(u)) {
        if (i + 1 == count) {
          n -= 3;  // a pair's first half at the very end is dropped
          break;
        }
        if (is_low_surrogate(unit_at(units + 2 * (i + 1)))) {
          n += 1;
          ++i;
        }
      }
    }
    if (n > stub_command_line_limit) {
      stub_print(STUB_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", static_cast<int>(cut));
      return cut;
    }
  }
  return n;
}

}  // namespace

void skip_load_option_descriptor(const void** options, uint32_t* size) {
  const auto* bytes = static_cast<const uint8_t*>(*options);
  const uint32_t total = *size;
  if (!bytes || total < 6) return;

  uint32_t attributes;
  memory_copy(&attributes, bytes, 4);
  if (attributes & ~load_option_attribute_bits) return;
  const uint16_t path_list_length = unit_at(bytes + 4);

  // The description: UTF-16 up to a NUL unit inside the buffer.
  uint32_t at = 6;
  for (;;) {
    if (total - at < 2) return;
    const uint16_t u = unit_at(bytes + at);
    at += 2;
    if (u == 0) break;
  }
  const uint32_t description_end = at;

  // The device path: nodes up to the end of the entire path.
  for (;;) {
    if (total - at < 4) return;
    const efi_device_path* node = reinterpret_cast<const efi_device_path*>(bytes + at);
    const uint16_t length = unit_at(bytes + at + 2);
    if (length < 4 || length > total - at) return;
    at += length;
    if ((node->type == end_of_path_type_a || node->type == end_of_path_type_b) &&
        node->subtype == end_entire_path_subtype)
      break;
  }
  if (at - description_end != path_list_length) return;

  *options = at < total ? bytes + at : nullptr;
  *size = total - at;
  if (!load_option_descriptor_warned) {
    load_option_descriptor_warned = true;
    stub_print(STUB_WARNING "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    stub_print(STUB_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
}

char* convert_load_options_to_cmdline(const efi_loaded_image_protocol* loaded_image) {
  const void* options = loaded_image->load_options;
  uint32_t size = options ? loaded_image->load_options_size : 0;
  if (size != 0) measure_tagged_event(options, size, tagged_event_load_options);

  skip_load_option_descriptor(&options, &size);
  const uint32_t count = options ? size / 2 : 0;
  const auto* units = static_cast<const uint8_t*>(options);
  const uint32_t length = count ? command_line_length(units, count) : 0;

  char* line = nullptr;
  if (efi_failed(allocate_pool(efi_loader_data, uint64_t{length} + 1, reinterpret_cast<void**>(&line)))) return nullptr;

  // The formatter reads UTF-16 up to a NUL unit: give it a terminated copy
  // of the units the line can come from (each unit makes at least one
  // byte, and the formatter looks at most two units past the last it
  // writes), so that it never reads beyond the options.
  constexpr uint32_t copy_capacity = stub_command_line_limit + 3;
  char16 copy[copy_capacity + 1];
  const uint32_t copied = count < copy_capacity ? count : copy_capacity;
  if (copied) memory_copy(copy, units, copied * 2);
  copy[copied] = 0;
  stub_snprintf(line, uint64_t{length} + 1, "%.*ls", static_cast<int>(length), copy);
  return line;
}
