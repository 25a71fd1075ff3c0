// One entry of the firmware's physical memory map as the boot protocol
// carries it: 128 of them sit in the boot_parameter_record.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) e820_entry {
  uint64_t addr;
  uint64_t size;
  uint32_t type;
};

// Memory types of the map. Only usable RAM is used by the decompressor.
enum : uint32_t {
  e820_type_ram = 1,
  e820_type_reserved = 2,
  e820_type_acpi = 3,
  e820_type_nvs = 4,
  e820_type_unusable = 5,
  e820_type_persistent = 7,
  e820_type_soft_reserved = 0xefffffff,
};

static_assert(offsetof(e820_entry, addr) == 0);
static_assert(offsetof(e820_entry, size) == 8);
static_assert(offsetof(e820_entry, type) == 16);
static_assert(sizeof(e820_entry) == 20);
