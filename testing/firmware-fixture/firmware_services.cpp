// Firmware services the fixture's features share: files of its own
// volume, that volume's device path, the memory map's loader pages, new
// protocols and table checksums.
#include "fixture.h"

namespace fixture {

namespace {

constexpr uefi::Guid file_info_guid = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// EFI_FILE_INFO begins with its own 64-bit size, and the file's size follows it at byte 8.
constexpr uint64_t file_info_size_offset = 8;

using GetInfo = uefi::Status(UEFIAPI*)(uefi::FileProtocol* self, const uefi::Guid* type, uint64_t* size,
                                       void* buffer);

// On success the caller owns the returned root and must close it. On null, status tells which step
// failed.
uefi::FileProtocol* open_own_root(uefi::Status* status) {
  void* interface = nullptr;
  *status = firmware.boot->handle_protocol(firmware.loaded_image->device_handle, &uefi::simple_file_system_protocol,
                                           &interface);
  if (*status != uefi::success) return nullptr;
  auto* file_system = static_cast<uefi::SimpleFileSystem*>(interface);
  uefi::FileProtocol* root = nullptr;
  *status = file_system->open_volume(file_system, &root);
  return *status == uefi::success ? root : nullptr;
}

// The memory map's buffer: part of the fixture's image, so that reading
// the map allocates nothing.
constexpr size_t map_capacity = 64 * 1024;
// The alignment suits the 64-bit fields of the descriptors that are read in place.
alignas(8) uint8_t map_buffer[map_capacity];

}  // namespace

// Opens the file, asks for its size, then reads until that many bytes have arrived. The outputs
// are set only at the very end, so any failure leaves null and 0 and the caller has nothing to
// free.
uefi::Status read_own_file(const char16_t* path, uint8_t** data, uint64_t* size) {
  *data = nullptr;
  *size = 0;
  uefi::Status status;
  uefi::FileProtocol* root = open_own_root(&status);
  if (!root) return status;
  uefi::FileProtocol* file = nullptr;
  status = root->open(root, &file, path, uefi::file_mode_read, 0);
  // The root is closed before the status is tested, so it is released whether or not the open
  // succeeded.
  root->close(root);
  if (status != uefi::success) return status;

  alignas(8) uint8_t info[512];
  uint64_t info_size = sizeof info;
  status = reinterpret_cast<GetInfo>(file->get_info)(file, &file_info_guid, &info_size, info);
  const uint64_t file_size = efi_app::load<uint64_t>(info + file_info_size_offset);
  void* buffer = nullptr;
  // An empty file still gets one byte, so success always comes with a pool buffer to free.
  if (status == uefi::success)
    status = firmware.boot->allocate_pool(uefi::loader_data, file_size ? file_size : 1, &buffer);
  uint64_t done = 0;
  while (status == uefi::success && done < file_size) {
    // chunk goes in as the room left and comes back as the bytes read. If 4096 of 10000 bytes
    // arrive, the next round asks for 5904.
    uint64_t chunk = file_size - done;
    status = file->read(file, &chunk, static_cast<uint8_t*>(buffer) + done);
    // Zero bytes before the expected end would repeat this loop forever, and a count above the
    // request would push done past the size; both become a load error.
    if (status == uefi::success && (chunk == 0 || chunk > file_size - done)) status = uefi::load_error;
    done += chunk;
  }
  file->close(file);
  if (status != uefi::success) {
    if (buffer) firmware.boot->free_pool(buffer);
    return status;
  }
  *data = static_cast<uint8_t*>(buffer);
  *size = file_size;
  return uefi::success;
}

const uefi::DevicePath* own_volume_path() {
  void* interface = nullptr;
  if (firmware.boot->handle_protocol(firmware.loaded_image->device_handle, &uefi::device_path_protocol, &interface) !=
      uefi::success)
    return nullptr;
  return static_cast<const uefi::DevicePath*>(interface);
}

size_t device_path_size(const uefi::DevicePath* path) {
  size_t size = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(path);
  for (;;) {
    const auto* node = reinterpret_cast<const uefi::DevicePath*>(bytes + size);
    const uint16_t length = uefi::device_path_node_length(node);
    // A node's length includes its 4-byte header. A smaller value cannot be valid, and 0 would
    // never advance, so the walk stops there as at an end node. Nodes of 12 and 8 bytes before the
    // end give 20.
    if (node->type == uefi::device_path_end || length < 4) return size;
    size += length;
  }
}

uint64_t loader_pages() {
  uint64_t map_size = map_capacity, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  const uefi::Status status =
      firmware.boot->get_memory_map(&map_size, map_buffer, &key, &descriptor_size, &version);
  if (status != uefi::success || descriptor_size < sizeof(uefi::MemoryDescriptor)) report.fail("get-memory-map", status);
  uint64_t pages = 0;
  // The step is the firmware's descriptor size, which may exceed the structure declared here;
  // stepping by sizeof would then misread every entry after the first.
  for (uint64_t offset = 0; offset + descriptor_size <= map_size; offset += descriptor_size) {
    const auto* d = reinterpret_cast<const uefi::MemoryDescriptor*>(map_buffer + offset);
    if (d->type == uefi::loader_code || d->type == uefi::loader_data) pages += d->number_of_pages;
  }
  return pages;
}

// The null handle makes the firmware create a new one. The firmware keeps the interface pointer,
// so the object must outlive this call; the measurement fake passes a static one.
void install_protocol(const uefi::Guid& guid, void* interface, const char* what) {
  uefi::Handle handle = nullptr;
  const uefi::Status status =
      firmware.boot->install_protocol_interface(&handle, &guid, uefi::native_interface, interface);
  if (status != uefi::success) report.fail(what, status);
}

void refresh_table_crc(uefi::TableHeader* header) {
  // The checksum covers its own field, which must count as zero during the calculation.
  header->crc32 = 0;
  uint32_t crc = 0;
  firmware.boot->calculate_crc32(header, header->header_size, &crc);
  header->crc32 = crc;
}

}  // namespace fixture
