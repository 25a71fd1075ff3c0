/*
 * Walks the final EFI memory map once, turning each descriptor into an e820 type and either
 * growing the last entry or opening a new one. New entries fill the boot record's table first and
 * then the reserved extension. The extension joins the setup_data chain only after the whole map
 * has been converted, so a failure leaves the chain and e820_entries as they were, although table
 * slots may already be overwritten.
 */
#include "e820_conversion.h"

#include "setup_data_chain.h"
#include "stub_options.h"
#include "unaccepted_memory_recording.h"

namespace {

constexpr uint32_t alt_mem_k_under_efi = 0x8000;

// The e820 type of an EFI memory type; 0 for types beyond the known ones.
uint32_t e820_type_of(const efi_memory_descriptor& d) {
  switch (d.type) {
    case efi_reserved_memory_type:
    case efi_runtime_services_code:
    case efi_runtime_services_data:
    case efi_memory_mapped_io:
    case efi_memory_mapped_io_port_space:
    case efi_pal_code: return e820_type_reserved;
    case efi_loader_code:
    case efi_loader_data:
    case efi_boot_services_code:
    case efi_boot_services_data:
    case efi_conventional_memory:
      if (soft_reserved_honoured() && (d.attribute & efi_memory_specific_purpose)) return e820_type_soft_reserved;
      return e820_type_ram;
    case efi_unusable_memory: return e820_type_unusable;
    case efi_acpi_reclaim_memory: return e820_type_acpi;
    case efi_acpi_memory_nvs: return e820_type_nvs;
    case efi_persistent_memory: return e820_type_persistent;
    case efi_unaccepted_memory: return e820_type_ram;
    default: return 0;
  }
}

}  // namespace

efi_status convert_memory_map_to_e820(boot_parameter_record* record, const e820_extension& extension) {
  record->alt_mem_k = alt_mem_k_under_efi;
  const efi_info_record& info = record->efi_info;
  const uint64_t map = efi_memory_map_address(info);
  const uint64_t descriptor_size = info.efi_memdesc_size;
  // A descriptor size of zero yields an empty map instead of a division by zero.
  const uint64_t count = descriptor_size ? info.efi_memmap_size / descriptor_size : 0;

  auto* extra = extension.node ? reinterpret_cast<e820_entry*>(extension.node->data) : nullptr;
  uint64_t entries = 0;
  e820_entry* last = nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    const auto& d = *reinterpret_cast<const efi_memory_descriptor*>(static_cast<uintptr_t>(map + i * descriptor_size));
    const uint32_t type = e820_type_of(d);
    // last stays as it is, so ranges on both sides of a skipped descriptor can still merge if they
    // touch.
    if (type == 0) continue;
    const uint64_t start = d.physical_start, size = d.number_of_pages * efi_page_size;
    // Done before merging, because the entry that results no longer tells unaccepted memory from
    // other RAM.
    if (d.type == efi_unaccepted_memory) record_unaccepted_range(start, start + size);

    // Only the last entry is compared, so descriptors merge only when they come in ascending
    // order.
    if (last && last->type == type && last->addr + last->size == start) {
      last->size += size;
      continue;
    }
    e820_entry* entry;
    if (entries < boot_record_e820_capacity) {
      entry = &record->e820_table[entries];
    } else {
      // Room is checked for each entry actually written.
      const uint64_t index = entries - boot_record_e820_capacity;
      if (!extra || index >= extension.capacity) return efi_buffer_too_small;
      entry = &extra[index];
    }
    entry->addr = start;
    entry->size = size;
    entry->type = type;
    last = entry;
    ++entries;
  }

  if (entries > boot_record_e820_capacity) {
    const uint64_t beyond = entries - boot_record_e820_capacity;
    extension.node->type = setup_data_e820_extension;
    // len leaves out the setup_data header: two entries of 20 bytes give 40.
    extension.node->len = static_cast<uint32_t>(beyond * sizeof(e820_entry));
    append_setup_data(record, extension.node);
    record->e820_entries = boot_record_e820_capacity;
  } else {
    record->e820_entries = static_cast<uint8_t>(entries);
  }
  return efi_success;
}
