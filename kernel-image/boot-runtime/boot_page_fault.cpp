#include "boot_page_fault.h"

#include "early_console.h"
#include "ghcb_protocol.h"
#include "hardware.h"
#include "identity_map.h"
#include "image_layout.h"

namespace {

uint64_t* loaded_top_table() {
  return reinterpret_cast<uint64_t*>(
      static_cast<uintptr_t>(hw_read_cr3() & physical_address_mask & ~(page_size_4k - 1)));
}

void map_region(uint64_t* top, uint64_t region) {
  if (kernel_ident_mapping_init(&identity_map, top, region, region + page_size_2m) != 0)
    fatal_error_halt("Error: kernel_ident_mapping_init() failed\n");
}

}  // namespace

void handle_boot_page_fault(exception_register_frame* frame, uint64_t error_code) {
  const uint64_t address = hw_read_cr2();
  const uint64_t region = address & ~(page_size_2m - 1);
  const bool ghcb = is_ghcb_page(address);

  if (error_code & (page_fault_protection | page_fault_user | page_fault_reserved_bit))
    report_page_fault_and_stop("Unexpected page-fault:", error_code, region, frame->rip);
  if (ghcb) report_page_fault_and_stop("Page-fault on GHCB page:", error_code, region, frame->rip);
  // The topmost 2 MiB cannot be described as [region, region + 2 MiB):
  // mapping nothing would retry the instruction for ever.
  if (region + page_size_2m == 0) report_page_fault_and_stop("Unexpected page-fault:", error_code, region, frame->rip);

  map_region(top_level_table, region);
  // Until the initial map loads its fresh table, the loader's is in use:
  // the retried access goes through that one.
  uint64_t* loaded = loaded_top_table();
  if (loaded != top_level_table) map_region(loaded, region);
}

void report_page_fault_and_stop(const char* reason, uint64_t error_code, uint64_t address, uint64_t rip) {
  console_write_string(reason);
  console_write_string("\nError Code: ");
  console_write_hex(error_code);
  console_write_string("\nCR2: 0x");
  console_write_hex(address);
  console_write_string("\nRIP relative to _head: 0x");
  console_write_hex(rip - reinterpret_cast<uintptr_t>(_head));
  console_write_string("\n");
  fatal_error_halt("Stopping.\n");
}
