/*
 * Walks from the record to a firmware configuration table: the loader signature gates the
 * system-table address, which leads to an array of GUID and pointer entries searched in order.
 * Each lookup starts again from the record, and a result of 0 covers every kind of miss.
 */
#include "efi_config_table.h"

#include "physical_memory.h"

namespace {

constexpr uint64_t bp_efi_loader_signature = 0x1c0;
constexpr uint64_t bp_efi_systab = 0x1c4;
constexpr uint64_t bp_efi_systab_hi = 0x1d8;
constexpr uint32_t efi_loader_64 = 0x34364c45;  // "EL64"
// The system table's NumberOfTableEntries and ConfigurationTable; each
// entry is a GUID and a pointer.
constexpr uint64_t systab_table_count = 0x68;
constexpr uint64_t systab_tables = 0x70;
constexpr uint64_t table_entry_size = 24;

}  // namespace

bool efi64_boot(uint64_t boot_params) {
  return read_physical<uint32_t>(boot_params + bp_efi_loader_signature) == efi_loader_64;
}

uint64_t efi64_system_table(uint64_t boot_params) {
  if (!efi64_boot(boot_params)) return 0;
  return read_physical<uint32_t>(boot_params + bp_efi_systab) |
         uint64_t{read_physical<uint32_t>(boot_params + bp_efi_systab_hi)} << 32;
}

// Maps nothing itself, so the caller must have mapped the 16 bytes.
bool guid_is(uint64_t at, const uint8_t (&guid)[16]) {
  for (unsigned b = 0; b < 16; ++b)
    if (read_physical<uint8_t>(at + b) != guid[b]) return false;
  return true;
}

uint64_t find_config_table(uint64_t boot_params, const uint8_t (&guid)[16]) {
  const uint64_t system_table = efi64_system_table(boot_params);
  if (!system_table) return 0;
  // 0x78 bytes, just enough to reach the end of the array pointer.
  map_or_fail(system_table, systab_tables + 8);
  const uint64_t count = read_physical<uint32_t>(system_table + systab_table_count);
  const uint64_t tables = read_physical<uint64_t>(system_table + systab_tables);
  map_or_fail(tables, count * table_entry_size);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = tables + i * table_entry_size;
    // The first match wins. Only the entry is mapped here; the caller maps the table it points to.
    if (guid_is(entry, guid)) return read_physical<uint64_t>(entry + 16);
  }
  return 0;
}
