// Memory from the firmware: pages, pool buffers released by scope,
// configuration-table lookup and memory-map snapshots.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi_protocols.h"

// A memory-map snapshot; published as the boot memory map configuration
// table for the kernel proper when taken for the exit.
struct boot_memory_map {
  uint64_t map_size;         // bytes of descriptors filled
  uint64_t descriptor_size;  // as the firmware reports it
  uint32_t descriptor_version;
  uint32_t unused;
  uint64_t map_key;
  uint64_t buffer_size;   // bytes available for descriptors
  uint8_t descriptors[];  // descriptor_size bytes apart
};
static_assert(offsetof(boot_memory_map, map_key) == 0x18);
static_assert(offsetof(boot_memory_map, buffer_size) == 0x20);
static_assert(offsetof(boot_memory_map, descriptors) == 0x28);

inline uint64_t descriptor_count(const boot_memory_map* map) { return map->map_size / map->descriptor_size; }
inline efi_memory_descriptor* descriptor_at(boot_memory_map* map, uint64_t index) {
  return reinterpret_cast<efi_memory_descriptor*>(map->descriptors + index * map->descriptor_size);
}

// Descriptors of room a snapshot keeps beyond the size the firmware
// reported, for the descriptors its own allocation may add.
inline constexpr uint64_t memory_map_slack_descriptors = 32;

inline constexpr uint64_t no_address_limit = ~uint64_t{0};

// Loader-data pages, ceil(size / 4 KiB) of them, wholly at or below
// highest; the firmware chooses where.
efi_status allocate_pages_below(uint64_t size, efi_physical_address* address, uint64_t highest);

// Gives back ceil(size / 4 KiB) pages at address; nothing for size 0.
void return_pages_to_firmware(uint64_t size, efi_physical_address address);

// Pool memory of type; the firmware's status is returned unchanged.
efi_status allocate_pool(efi_memory_type type, uint64_t size, void** buffer);

// Frees the pool buffer pointer holds, nothing when it holds none.
void free_pool_on_scope_exit(void* pointer);

// A local that owns a pool buffer: released when the local goes out of
// scope unless release() handed the buffer on.
template <typename T>
class pool_pointer {
 public:
  pool_pointer() = default;
  explicit pool_pointer(T* buffer) : buffer_(buffer) {}
  pool_pointer(const pool_pointer&) = delete;
  pool_pointer& operator=(const pool_pointer&) = delete;
  ~pool_pointer() { free_pool_on_scope_exit(buffer_); }

  T* get() const { return buffer_; }
  T* operator->() const { return buffer_; }
  // For allocation calls: where to store the new buffer.
  void** out() { return reinterpret_cast<void**>(&buffer_); }
  T* release() {
    T* buffer = buffer_;
    buffer_ = nullptr;
    return buffer;
  }

 private:
  T* buffer_ = nullptr;
};

// The vendor table of the first configuration table with this GUID, or null.
void* find_config_table(const efi_guid& guid);

// Takes a snapshot of the memory map into a new pool buffer (ACPI reclaim
// memory and published as the boot memory map table when install is set,
// loader data otherwise). A first GetMemoryMap that does not ask for a
// bigger buffer gives EFI_LOAD_ERROR.
efi_status fetch_memory_map(boot_memory_map** map_out, bool install);
