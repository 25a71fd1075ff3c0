// Starting an image from the fixture's own volume the way a boot manager
// does: LoadImage from a device path (the volume's path and a file node),
// exact load options in its loaded-image protocol, StartImage. Reports
// StartImage's status and the memory map's loader pages before LoadImage
// and after StartImage returned (equal when the image gave back all it took).
//   load-options-text TEXT    the rest of the line as UTF-16 with a final NUL unit
//   load-options-hex HEX      these bytes exactly (an empty word: no options)
//   start-image PATH          e.g. \kernel-image
// Lines: load_options=SIZE,HEX  load_image=0xSTATUS  start_status=0xSTATUS
//        loader_pages=BEFORE,AFTER
#include "fixture.h"

namespace fixture {

namespace {

constexpr size_t options_capacity = 16 * 1024;
uint8_t options[options_capacity];
size_t options_size;

constexpr size_t path_units = 256;
constexpr size_t path_capacity = 1024;
alignas(8) uint8_t path_buffer[path_capacity];

void report_options() {
  report.key("load_options").dec(options_size);
  report.out.put(',');
  report.bytes_hex(options, options_size);
  report.end();
}

// The volume's device path, then a file-path node with name, then the end.
uefi::DevicePath* file_device_path(const char16_t* name) {
  const uefi::DevicePath* volume = own_volume_path();
  if (!volume) report.fail("no-volume-device-path");
  const size_t volume_size = device_path_size(volume);
  size_t units = 0;
  while (name[units]) ++units;
  const size_t node_size = 4 + 2 * (units + 1);
  if (volume_size + node_size + 4 > path_capacity) report.fail("device-path-too-long");
  efi_app::copy(path_buffer, volume, volume_size);
  uint8_t* node = path_buffer + volume_size;
  node[0] = uefi::device_path_media;
  node[1] = uefi::device_path_media_file_path;
  efi_app::store<uint16_t>(node + 2, static_cast<uint16_t>(node_size));
  efi_app::copy(node + 4, name, 2 * (units + 1));
  uint8_t* end = node + node_size;
  end[0] = uefi::device_path_end;
  end[1] = uefi::device_path_end_entire;
  efi_app::store<uint16_t>(end + 2, 4);
  return reinterpret_cast<uefi::DevicePath*>(path_buffer);
}

}  // namespace

bool load_options_text(Arguments& a) {
  const char* text;
  size_t length;
  a.rest(&text, &length);
  if (2 * (length + 1) > options_capacity) return false;
  for (size_t i = 0; i < length; ++i) {
    options[2 * i] = static_cast<uint8_t>(text[i]);
    options[2 * i + 1] = 0;
  }
  options[2 * length] = options[2 * length + 1] = 0;
  options_size = 2 * (length + 1);
  report_options();
  return true;
}

bool load_options_hex(Arguments& a) {
  if (!a.hex_bytes(options, options_capacity, &options_size) || !a.done()) return false;
  report_options();
  return true;
}

bool start_image(Arguments& a) {
  char16_t name[path_units];
  if (!a.text16(name, path_units) || !a.done()) return false;
  uefi::DevicePath* path = file_device_path(name);

  // The options live in pool memory of their own, taken before the first
  // count and given back after the second.
  void* pool = nullptr;
  if (options_size) {
    const uefi::Status status = firmware.boot->allocate_pool(uefi::loader_data, options_size, &pool);
    if (status != uefi::success) report.fail("load-options-pool", status);
    efi_app::copy(pool, options, options_size);
  }
  const uint64_t before = loader_pages();
  uefi::Handle child = nullptr;
  uefi::Status status = firmware.boot->load_image(false, firmware.image, path, nullptr, 0, &child);
  report.hex("load_image", status);
  uint64_t after = before;
  if (status == uefi::success) {
    void* interface = nullptr;
    status = firmware.boot->handle_protocol(child, &uefi::loaded_image_protocol, &interface);
    if (status != uefi::success || !interface) report.fail("child-loaded-image", status);
    auto* loaded = static_cast<uefi::LoadedImage*>(interface);
    loaded->load_options = pool;
    loaded->load_options_size = static_cast<uint32_t>(options_size);
    uint64_t exit_data_size = 0;
    char16_t* exit_data = nullptr;
    status = firmware.boot->start_image(child, &exit_data_size, &exit_data);
    report.hex("start_status", status);
    if (exit_data) firmware.boot->free_pool(exit_data);
    after = loader_pages();
  }
  report.key("loader_pages").dec(before);
  report.out.put(',');
  report.out.dec(after);
  report.end();
  if (pool) firmware.boot->free_pool(pool);
  return true;
}

}  // namespace fixture
