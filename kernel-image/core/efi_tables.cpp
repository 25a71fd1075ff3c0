/*
 * Finds vendor tables through the EFI system table of a boot record. The loader signature fixes
 * the firmware width, which in turn selects field offsets, pointer size and entry size. A caller
 * gets the array and count from efi_config_table_array and hands both to lookup_vendor_table with
 * the same record, since the signature is read again there to choose the entry layout.
 */
#include "efi_tables.h"

#include "memory_routines.h"
#include "number_parsing.h"
#include "physical_reads.h"
#include "setup_data.h"
#include "setup_data_walk.h"

namespace {

// The data of a type-4 node must reach the array address it carries.
constexpr uint32_t efi_setup_data_minimum = setup_data_efi_tables_offset + 8;

// The array address carried by the first type-4 setup_data node, or 0.
uint64_t setup_data_efi_array(const boot_parameter_record* record) {
  for (setup_data_walk walk = setup_data_walk_from(record->hdr.setup_data); walk.node;) {
    const auto header = physical_load<setup_data>(walk.node);
    if (header.type == setup_data_efi) {
      // The address ends at data byte 0x10 + 8 = 0x18, so a length of 0x17 is refused. A short
      // first type-4 node ends the search; later nodes are not tried.
      if (header.len < efi_setup_data_minimum) return 0;
      return physical_load<uint64_t>(walk.node + sizeof(setup_data) + setup_data_efi_tables_offset);
    }
    setup_data_walk_step(walk, header.next);
  }
  return 0;
}

}  // namespace

int efi_boot_kind(const boot_parameter_record* record) {
  const uint32_t signature = record->efi_info.efi_loader_signature;
  if (signature == efi_loader_signature_64) return efi_boot_64;
  if (signature == efi_loader_signature_32) return efi_boot_32;
  return efi_boot_none;
}

uint64_t efi_system_table_address(const boot_parameter_record* record) {
  return efi_system_table_address(record->efi_info);
}

int efi_config_table_array(const boot_parameter_record* record, uint64_t* array_out, uint32_t* count_out) {
  if (!array_out || !count_out) return error_invalid;
  const uint64_t table = efi_system_table_address(record);
  if (!table) return error_invalid;
  switch (efi_boot_kind(record)) {
    case efi_boot_64: {
      // A result of 0 covers no node, a short one and a zero address alike; each falls back to the
      // system table's own pointer.
      const uint64_t override_array = setup_data_efi_array(record);
      *array_out = override_array ? override_array : physical_load<uint64_t>(table + efi_system_table64_array_offset);
      *count_out = physical_load<uint32_t>(table + efi_system_table64_count_offset);
      return 0;
    }
    case efi_boot_32:
      *array_out = physical_load<uint32_t>(table + efi_system_table32_array_offset);
      *count_out = physical_load<uint32_t>(table + efi_system_table32_count_offset);
      return 0;
    default: return error_invalid;
  }
}

uint64_t lookup_vendor_table(const boot_parameter_record* record, uint64_t array, uint32_t count,
                             const efi_table_guid& guid) {
  const int kind = efi_boot_kind(record);
  if (kind == efi_boot_none) return 0;
  const uint64_t entry_size = kind == efi_boot_64 ? efi_config_entry64_size : efi_config_entry32_size;
  for (uint32_t i = 0; i < count; ++i) {
    // For 32-bit firmware entry 19 starts at 19 * 20 = 380, and its table address follows the
    // 16-byte GUID at 396.
    const uint64_t entry = array + i * entry_size;
    efi_table_guid found;
    physical_read(&found, entry, sizeof found);
    if (memory_compare(found.bytes, guid.bytes, sizeof guid.bytes) != 0) continue;
    if (kind == efi_boot_64) return physical_load<uint64_t>(entry + sizeof found);
    return physical_load<uint32_t>(entry + sizeof found);
  }
  return 0;
}
