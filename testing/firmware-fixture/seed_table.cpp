// A boot loader's seed table, as one that ran before the kernel image
// leaves it: {u32 size; bytes} in pool memory under the seed table's GUID.
//   previous-seed-table SIZE      bytes 0x80, 0x81, ... (reported in hex)
#include "fixture.h"

namespace fixture {

namespace {

constexpr uefi::Guid random_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr uint64_t largest_table = 64 * 1024;

}  // namespace

bool previous_seed_table(Arguments& a) {
  uint64_t size;
  if (!a.number(&size) || !a.done() || size > largest_table) return false;
  void* table = nullptr;
  uefi::Status status = firmware.boot->allocate_pool(uefi::acpi_reclaim_memory, 4 + size, &table);
  if (status != uefi::success) report.fail("seed-table-pool", status);
  auto* bytes = static_cast<uint8_t*>(table);
  efi_app::store<uint32_t>(bytes, static_cast<uint32_t>(size));
  for (uint64_t i = 0; i < size; ++i) bytes[4 + i] = static_cast<uint8_t>(0x80 + i);
  status = firmware.boot->install_configuration_table(&random_seed_table_guid, table);
  if (status != uefi::success) report.fail("seed-table-install", status);
  report.key("previous_seed_table");
  report.out.dec(size);
  report.out.put(',');
  report.bytes_hex(bytes + 4, size);
  report.end();
  return true;
}

}  // namespace fixture
