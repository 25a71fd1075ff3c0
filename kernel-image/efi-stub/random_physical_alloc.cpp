/*
 * Turns a seed into the address of a free, aligned slot and asks the firmware for the pages there.
 * One pass over a snapshot of the memory map counts the slots, the seed is scaled to a slot
 * number, and a second pass walks the same snapshot to find that slot. Both passes must apply the
 * same filters and the same slot_rule, or the number would name a different slot from the one
 * counted.
 */
#include "random_physical_alloc.h"

#include "stub_firmware.h"
#include "stub_memory.h"
#include "stub_options.h"

namespace {

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }
uint64_t align_down(uint64_t value, uint64_t alignment) { return value / alignment * alignment; }

// The limits a slot must meet, in bytes; highest is inclusive, the last address a slot may occupy.
struct slot_rule {
  uint64_t size, alignment, lowest, highest;
};

bool eligible(const efi_memory_descriptor& d) {
  if (d.type != efi_conventional_memory) return false;
  if (d.attribute & efi_memory_hot_pluggable) return false;
  if ((d.attribute & efi_memory_specific_purpose) && soft_reserved_honoured()) return false;
  return true;
}

// The slots of one descriptor and the first of them.
uint64_t slots_in(const efi_memory_descriptor& d, const slot_rule& rule, uint64_t* first_out) {
  // Without this, the length less one would wrap for an empty descriptor.
  if (d.number_of_pages == 0) return 0;
  // A descriptor reaching past the top of the address space ends there.
  const uint64_t room = ~uint64_t{0} - d.physical_start;
  // Keeping the length less one lets a region that ends at the very top of the address space be
  // expressed without overflow.
  const uint64_t length_less_one =
      d.number_of_pages > room / efi_page_size ? room : d.number_of_pages * efi_page_size - 1;
  uint64_t region_end = d.physical_start + length_less_one;
  if (region_end > rule.highest) region_end = rule.highest;
  // Keeps the subtraction of size - 1 below from wrapping.
  if (region_end < rule.size) return 0;

  const uint64_t start = d.physical_start > rule.lowest ? d.physical_start : rule.lowest;
  if (start > ~uint64_t{0} - (rule.alignment - 1)) return 0;
  const uint64_t first = align_up(start, rule.alignment);
  // For 6 MiB at 16 MiB, size 4 MiB and alignment 2 MiB, last is 18 MiB and first is 16 MiB, which
  // makes two slots.
  const uint64_t last = align_down(region_end - (rule.size - 1), rule.alignment);
  if (last < first) return 0;
  *first_out = first;
  return (last - first) / rule.alignment + 1;
}

}  // namespace

efi_status random_physical_alloc(uint64_t size, uint64_t alignment, efi_physical_address* address, uint32_t seed,
                                 efi_memory_type memory_type, uint64_t lowest, uint64_t highest) {
  boot_memory_map* snapshot = nullptr;
  efi_status status = fetch_memory_map(&snapshot, false);
  if (efi_failed(status)) return status;
  pool_pointer<boot_memory_map> map(snapshot);

  slot_rule rule;
  rule.alignment = alignment > efi_page_size ? alignment : efi_page_size;
  rule.lowest = lowest ? lowest : rule.alignment;
  rule.highest = highest;
  rule.size = align_up(size, efi_page_size);
  // Catches a size of 0 and also one so large that rounding it up wrapped to 0.
  if (rule.size == 0) return efi_invalid_parameter;

  const uint64_t count = descriptor_count(map.get());
  uint64_t total = 0, reliable_total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const efi_memory_descriptor& d = *descriptor_at(map.get(), i);
    if (!eligible(d)) continue;
    uint64_t first;
    const uint64_t slots = slots_in(d, rule, &first);
    total += slots;
    if (d.attribute & efi_memory_more_reliable) reliable_total += slots;
  }
  const bool reliable_only = reliable_total != 0;
  if (reliable_only) total = reliable_total;

  // The product can exceed 64 bits. As seed is below 2^32, the result is below total; with a total
  // of 0 the loop finds no slot and falls through.
  uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(total) * seed) >> 32);
  for (uint64_t i = 0; i < count; ++i) {
    const efi_memory_descriptor& d = *descriptor_at(map.get(), i);
    if (!eligible(d)) continue;
    if (reliable_only && !(d.attribute & efi_memory_more_reliable)) continue;
    uint64_t first;
    const uint64_t slots = slots_in(d, rule, &first);
    if (target >= slots) {
      target -= slots;
      continue;
    }
    efi_physical_address chosen = first + target * rule.alignment;
    status = boot_services()->allocate_pages(efi_allocate_address, memory_type, rule.size / efi_page_size, &chosen);
    if (!efi_failed(status)) *address = chosen;
    return status;
  }
  return efi_out_of_resources;
}
