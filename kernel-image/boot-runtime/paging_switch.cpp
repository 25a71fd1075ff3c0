/*
 * Chooses 4-level or 5-level paging and, if the processor is in the other mode, switches through a
 * trampoline in low memory. The area's first page becomes the temporary top table and the code
 * follows one page later. Its old contents are saved before use and put back after the final top
 * table is loaded.
 */
#include "paging_switch.h"

#include "boot_record.h"
#include "boot_runtime_state.h"
#include "command_line.h"
#include "cpu_features.h"
#include "hardware.h"
#include "identity_map.h"
#include "memory_routines.h"
#include "paging_mode.h"
#include "sev_guest.h"

namespace {

constexpr uint64_t page_mask = ~(page_size_4k - 1);
constexpr uint64_t low_memory_floor = 128 * 1024;
constexpr uint64_t trampoline_entry_flags = 0x67;  // present, writable, user, accessed, dirty
constexpr uint64_t table_address_bits = 0x000ffffffffff000;

uint16_t read_bios_word(uint64_t physical) {
  const auto* bytes = static_cast<const volatile uint8_t*>(hw_fixed_memory(physical, 2));
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

bool efi_boot(const boot_parameter_record* record) {
  const uint32_t signature = record->efi_info.efi_loader_signature;
  return signature == efi_loader_signature_64 || signature == efi_loader_signature_32;
}

bool processor_has_la57() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_query(0, 0, &eax, &ebx, &ecx, &edx);
  // Leaf 7 may be queried only if the highest basic leaf, returned in EAX, reaches it.
  if (eax < 7) return false;
  cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
  return (ecx >> 16) & 1;
}

}  // namespace

uint64_t trampoline_upper_bound(const boot_parameter_record* record) {
  if (efi_boot(record)) return trampoline_default_bound;
  // The BIOS stores a real-mode segment, so 0x9fc0 means address 0x9fc00, which rounds down to
  // 0x9f000.
  const uint64_t ebda = uint64_t{read_bios_word(bios_ebda_segment_address)} * 16;
  uint64_t low = uint64_t{read_bios_word(bios_low_memory_kib_address)} * 1024;
  if (low < low_memory_floor || low > trampoline_default_bound) low = trampoline_default_bound;
  if (ebda > low_memory_floor && ebda < low) return ebda & page_mask;
  return low & page_mask;
}

uint64_t place_trampoline(const boot_parameter_record* record, uint64_t bound) {
  unsigned count = record->e820_entries;
  if (count > boot_record_e820_capacity) count = boot_record_e820_capacity;
  // Goes from the last entry down and takes the first RAM entry with room; without one, the area
  // lies directly below the bound.
  for (unsigned i = count; i-- > 0;) {
    const e820_entry& e = record->e820_table[i];
    if (e.addr >= bound || e.type != e820_type_ram) continue;
    // Compares sizes instead of adding first, so a huge entry cannot overflow the sum.
    const uint64_t end = e.size > bound - e.addr ? bound : e.addr + e.size;
    const uint64_t aligned_end = end & page_mask;
    // The area must fit between the entry's start and its aligned end.
    if (aligned_end < e.addr || aligned_end - e.addr < trampoline_area_size) continue;
    return aligned_end - trampoline_area_size;
  }
  return bound - trampoline_area_size;
}

void switch_paging_mode(boot_parameter_record* record, uint64_t* new_top_page) {
  if (record->sentinel) sanitize_boot_record(record, &paging_switch_preserve_table);
  active_boot_record = record;

  const bool want_5_level = find_command_line_flag("no5lvl") == 0 && processor_has_la57();
  paging_mode = want_5_level ? paging_mode_5_level : paging_mode_4_level;
  // paging_mode is already set here, so it is right even when no switch is needed.
  if (((hw_read_cr4() & cr4_la57) != 0) == want_5_level) return;

  trampoline_address = place_trampoline(record, trampoline_upper_bound(record));
  auto* area = static_cast<uint8_t*>(const_cast<void*>(hw_fixed_memory(trampoline_address, trampoline_area_size)));
  memory_copy(trampoline_save_area, area, trampoline_area_size);
  memory_fill(area, 0, trampoline_area_size);

  uint8_t* code = area + page_size_4k;
  memory_copy(code, paging_trampoline, paging_trampoline_size);
  uint16_t field_offset;
  memory_copy(&field_offset, code + paging_trampoline_field_offset_at, sizeof field_offset);
  uint32_t target;
  memory_copy(&target, code + field_offset, sizeof target);
  // Turns an offset within the code into an absolute address: 0x40 with the area at 0x90000
  // becomes 0x91040.
  target += static_cast<uint32_t>(trampoline_address + page_size_4k);
  memory_copy(code + field_offset, &target, sizeof target);

  auto* table = reinterpret_cast<uint64_t*>(area);
  const uint64_t cr3 = hw_read_cr3();
  if (want_5_level) {
    // The current PML4 becomes the first one under a new PML5.
    table[0] = (cr3 & table_address_bits) | memory_encryption_mask | trampoline_entry_flags;
  } else {
    // The PML4 under the first PML5 entry becomes the top.
    const auto* pml5 = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(cr3 & table_address_bits));
    // The encryption bit is removed because the value is used as a pointer.
    const uint64_t pml4 = pml5[0] & table_address_bits & ~memory_encryption_mask;
    memory_copy(table, reinterpret_cast<const void*>(static_cast<uintptr_t>(pml4)), page_size_4k);
  }

  hw_call_paging_trampoline(trampoline_address + page_size_4k, trampoline_address);

  // The processor still runs on the table in the low area, so the copy must be loaded before the
  // old contents return there.
  memory_copy(new_top_page, table, page_size_4k);
  hw_write_cr3(reinterpret_cast<uintptr_t>(new_top_page));
  memory_copy(area, trampoline_save_area, trampoline_area_size);
}
