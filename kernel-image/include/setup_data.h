// The loader's chain of extra boot data, headed by the set-up header field
// setup_data: each node names the physical address of the next (0 ends).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) setup_data {
  uint64_t next;
  uint32_t type;
  uint32_t len;
  uint8_t data[];  // len bytes
};

// Data of a node whose type is setup_data_indirect: it describes a block
// [addr, addr + len) elsewhere in memory, of the inner type.
struct __attribute__((packed)) setup_indirect {
  uint32_t type;
  uint32_t reserved;
  uint64_t len;
  uint64_t addr;
};

enum : uint32_t {
  setup_data_e820_extension = 1,
  setup_data_pci_rom = 3,
  setup_data_efi = 4,
  setup_data_device_properties = 5,
  setup_data_cc_blob = 7,
  setup_data_indirect = 0x80000000,
  // The highest type this image understands, the indirect flag included.
  setup_data_type_max = 0x80000009,
};

// In a setup_data_efi node, the u64 at this data offset is the address of
// the EFI configuration-table array.
inline constexpr uint32_t setup_data_efi_tables_offset = 0x10;

static_assert(offsetof(setup_data, next) == 0);
static_assert(offsetof(setup_data, type) == 8);
static_assert(offsetof(setup_data, len) == 12);
static_assert(offsetof(setup_data, data) == 16);
static_assert(sizeof(setup_data) == 16);
static_assert(offsetof(setup_indirect, type) == 0);
static_assert(offsetof(setup_indirect, reserved) == 4);
static_assert(offsetof(setup_indirect, len) == 8);
static_assert(offsetof(setup_indirect, addr) == 16);
static_assert(sizeof(setup_indirect) == 24);
