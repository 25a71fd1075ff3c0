// The EFI system table and its configuration tables, found through the
// efi_info of a boot_parameter_record. The firmware's tables stay in
// memory after boot services end; the ACPI root pointer, the
// confidential-computing blob and the unaccepted-memory table are looked
// up here, for 64-bit ("EL64") and 32-bit ("EL32") firmware alike. All
// tables are read through physical_reads.h.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"

// What efi_boot_kind returns.
enum efi_boot_kind_value : int {
  efi_boot_64 = 0,    // "EL64"
  efi_boot_32 = 1,    // "EL32"
  efi_boot_none = 2,  // any other signature: no EFI tables
};

// A vendor GUID as the configuration table stores it (16 bytes, compared
// byte for byte).
struct efi_table_guid {
  uint8_t bytes[16];
};

// The EFI system table's layout for each firmware width.
inline constexpr uint64_t efi_system_table64_count_offset = 0x68;  // low 32 bits used
inline constexpr uint64_t efi_system_table64_array_offset = 0x70;  // u64
inline constexpr uint64_t efi_system_table32_count_offset = 0x40;  // u32
inline constexpr uint64_t efi_system_table32_array_offset = 0x44;  // u32
inline constexpr uint64_t efi_config_entry64_size = 24;            // GUID, u64 table
inline constexpr uint64_t efi_config_entry32_size = 20;            // GUID, u32 table

// The ACPI root pointer's vendor GUIDs.
inline constexpr efi_table_guid efi_acpi20_table_guid = {
    {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
inline constexpr efi_table_guid efi_acpi10_table_guid = {
    {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Which firmware the record describes, from the first four bytes of
// efi_info.
int efi_boot_kind(const boot_parameter_record* record);

// efi_systab | efi_systab_hi << 32; 0 when there is none.
uint64_t efi_system_table_address(const boot_parameter_record* record);

// The configuration-table array and its entry count: 0, or -22 when an
// out pointer is null, there is no system table or no EFI signature.
// 64-bit firmware: a loader's setup_data node of type 4 may name another
// array (its u64 at data offset 0x10, when non-zero and the node holds
// it); the count always comes from the system table.
int efi_config_table_array(const boot_parameter_record* record, uint64_t* array_out, uint32_t* count_out);

// The table address of the first of count entries at array whose GUID is
// guid (entries of 24 or 20 bytes, by the record's signature); 0 when none
// matches or the record names no EFI firmware (nothing is read then).
uint64_t lookup_vendor_table(const boot_parameter_record* record, uint64_t array, uint32_t count,
                             const efi_table_guid& guid);
