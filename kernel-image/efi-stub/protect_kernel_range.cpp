/*
 * Prepares the pages under a range of kernel code for execution through whichever firmware
 * interface is present. The range is widened to whole pages first, since both interfaces are given
 * page-aligned bounds. The memory attribute protocol takes precedence and gets the whole range in
 * two calls; the DXE services table is consulted only when that protocol is absent, and is walked
 * descriptor by descriptor. Only the protocol path reports a firmware refusal to the caller.
 */
#include "protect_kernel_range.h"

#include "stub_console.h"
#include "stub_firmware.h"

namespace {

uint64_t page_down(uint64_t value) { return value & ~(efi_page_size - 1); }
// With start 0x1000800 and size 0x1000, page_down gives 0x1000000 and page_up(0x1001800) gives
// 0x1002000.
uint64_t page_up(uint64_t value) { return page_down(value + efi_page_size - 1); }

efi_status protect_with_memory_attributes(efi_memory_attribute_protocol* protocol, uint64_t base, uint64_t length) {
  // Read-only comes first so that these calls never turn writable pages executable; if it is
  // refused, execute-protect stays as it was.
  efi_status status = protocol->set_memory_attributes(protocol, base, length, efi_memory_ro);
  if (efi_failed(status)) {
    stub_print(STUB_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
    return status;
  }
  status = protocol->clear_memory_attributes(protocol, base, length, efi_memory_xp);
  if (efi_failed(status)) {
    stub_print(STUB_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
    return status;
  }
  return efi_success;
}

void unprotect_with_dxe_services(efi_dxe_services_table* dxe, uint64_t start, uint64_t size, uint64_t page_start,
                                 uint64_t page_end) {
  for (uint64_t address = start; address < start + size;) {
    efi_gcd_memory_space_descriptor descriptor;
    if (efi_failed(dxe->get_memory_space_descriptor(address, &descriptor))) return;
    const uint64_t next = descriptor.base_address + descriptor.length;
    // A descriptor that does not move the walk forward would hold it here.
    if (next <= address) return;
    const bool system_memory = descriptor.gcd_memory_type == efi_gcd_memory_system_memory ||
                               descriptor.gcd_memory_type == efi_gcd_memory_more_reliable;
    if (system_memory && (descriptor.attributes & (efi_memory_ro | efi_memory_xp))) {
      // The descriptor holding start may begin below the range and the last may run past it, so
      // the change is clipped to the range's pages.
      const uint64_t from = descriptor.base_address > page_start ? descriptor.base_address : page_start;
      const uint64_t to = next < page_end ? next : page_end;
      // Passing write-back alone is what drops the read-only and execute-protect bits.
      const efi_status status = dxe->set_memory_space_attributes(from, to - from, efi_memory_wb);
      if (efi_failed(status)) {
        stub_print(STUB_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", from, to, status);
        return;
      }
    }
    address = next;
  }
}

}  // namespace

efi_status protect_kernel_range(uint64_t start, uint64_t size) {
  // A kernel with one executable segment has an empty tail range; the
  // attribute protocol refuses a length of 0 (EFI_INVALID_PARAMETER).
  if (size == 0) return efi_success;
  const uint64_t page_start = page_down(start);
  const uint64_t page_end = page_up(start + size);
  if (stub_firmware.memory_attribute)
    return protect_with_memory_attributes(stub_firmware.memory_attribute, page_start, page_end - page_start);
  if (stub_firmware.dxe_services)
    unprotect_with_dxe_services(stub_firmware.dxe_services, start, size, page_start, page_end);
  return efi_success;
}
