#include "paging_levels.h"

#include "hardware.h"
#include "identity_map.h"
#include "memory_routines.h"
#include "paging_switch.h"
#include "protect_kernel_range.h"
#include "sev_guest.h"
#include "stub_firmware.h"
#include "stub_memory.h"
#include "stub_options.h"

const uint64_t trampoline_gdt[3] = {
    0,
    0x00cf9b000000ffff,  // 32-bit code, base 0, limit 4 GiB
    0x00af9b000000ffff,  // 64-bit code
};

namespace {

constexpr uint32_t cpuid_structured_features_leaf = 7;
constexpr uint32_t cpuid7_ecx_la57 = 1u << 16;
constexpr uint64_t page_offset_bits = 0xfff;
constexpr uint64_t four_gib = 0x100000000;

bool processor_has_la57() {
  if (hw_cpuid(0, 0).eax < cpuid_structured_features_leaf) return false;
  return (hw_cpuid(cpuid_structured_features_leaf, 0).ecx & cpuid7_ecx_la57) != 0;
}

// The address a table entry (or CR3) points to: the physical-address bits
// less the memory-encryption bit and the low 12 flag bits.
uint64_t table_address(uint64_t entry) {
  return entry & physical_address_mask & ~memory_encryption_mask & ~page_offset_bits;
}

uint64_t* page_at(uint64_t address) { return reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(address)); }

}  // namespace

efi_status efi_setup_5level_paging() {
  if (!processor_has_la57()) return efi_success;

  efi_physical_address area = 0;
  const efi_status status = allocate_pages_below(la57_trampoline_area_size, &area, la57_trampoline_highest);
  if (efi_failed(status)) return status;

  auto* code = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(area));
  memory_copy(code, paging_trampoline, la57_trampoline_code_size);
  memory_fill(code + la57_trampoline_code_size, 0x90, efi_page_size - la57_trampoline_code_size);
  // The far jump back to 64-bit code names its target absolutely: the
  // u16 after the code gives the offset of that 32-bit field.
  uint16_t field;
  memory_copy(&field, paging_trampoline + paging_trampoline_field_offset_at, sizeof field);
  uint32_t target;
  memory_copy(&target, code + field, sizeof target);
  target += static_cast<uint32_t>(area);
  memory_copy(code + field, &target, sizeof target);

  // Firmware that maps fresh allocations non-executable would fault on
  // the call; the trampoline still works where this is refused.
  protect_kernel_range(area, efi_page_size);
  stub_firmware.la57_trampoline = area;
  return efi_success;
}

void switch_paging_levels() {
  const uint64_t area = stub_firmware.la57_trampoline;
  if (!area) return;
  const bool level5_active = (hw_read_cr4() & cr4_la57) != 0;
  // Wanted: 4 levels with "no5lvl", else 5; nothing to do when that is
  // the current depth.
  if (stub_options.no5lvl != level5_active) return;

  const uint64_t current_top = table_address(hw_read_cr3());
  const uint64_t page1 = area + efi_page_size;
  uint64_t new_top;
  if (!level5_active) {
    uint64_t* table = page_at(page1);
    memory_fill(table, 0, efi_page_size);
    table[0] = current_top | la57_top_entry_flags;
    new_top = page1;
  } else {
    // The 4-level table is the 5-level top's entry 0; the trampoline
    // loads CR3 from a 32-bit register, so a table above 4 GiB is copied.
    new_top = table_address(page_at(current_top)[0]);
    if (new_top >= four_gib) {
      memory_copy(page_at(page1), page_at(new_top), efi_page_size);
      new_top = page1;
    }
  }

  // Paging goes off inside the trampoline: no interrupt may come.
  hw_save_and_clear_flags();
  const descriptor_table_register gdt{sizeof trampoline_gdt - 1, reinterpret_cast<uintptr_t>(trampoline_gdt)};
  hw_load_gdt(gdt);
  hw_call_paging_trampoline(area, new_top);
}
