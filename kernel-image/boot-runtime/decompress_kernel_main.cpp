#include "decompress_kernel_main.h"

#include "acpi_root_pointer.h"
#include "boot_heap.h"
#include "boot_record.h"
#include "command_line.h"
#include "decompress_and_place.h"
#include "early_console.h"
#include "early_serial.h"
#include "identity_map.h"
#include "image_constants.h"
#include "image_payload.h"
#include "interrupt_tables.h"
#include "memory_acceptance.h"
#include "paging_mode.h"
#include "placement_state.h"
#include "port_access.h"
#include "random_placement.h"
#include "sev_guest.h"
#include "tdx_guest.h"

namespace {

constexpr uint64_t placement_alignment = 0x200000;

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

}  // namespace

void check_kernel_destination(uint64_t output, uint64_t virtual_address, uint64_t needed, uint64_t heap_address) {
  if (output % placement_alignment) fatal_error_halt("Destination physical address inappropriately aligned");
  if (virtual_address % placement_alignment) fatal_error_halt("Destination virtual address inappropriately aligned");
  if (heap_address >= decompressor_address_limit) fatal_error_halt("Destination address too large");
  if (virtual_address + needed > kernel_mapping_area_size)
    fatal_error_halt("Destination virtual address is beyond the kernel mapping area");
}

uint64_t decompress_kernel_main(boot_parameter_record* record, uint64_t output) {
  record->hdr.loadflags &= static_cast<uint8_t>(~loadflags_randomized);
  active_boot_record = record;
  uint64_t virtual_address = kernel_default_virtual_address;

  // The later of "mem_encrypt=on" and "mem_encrypt=off" wins.
  if (find_command_line_flag("mem_encrypt=on") > find_command_line_flag("mem_encrypt=off"))
    record->hdr.xloadflags |= xloadflags_memory_encryption;

  if (record->sentinel) sanitize_boot_record(record, &decompressor_preserve_table);

  configure_text_screen(record);
  install_default_port_operations();
  detect_tdx_guest();
  // Under SEV-ES every access to text memory would trap.
  if (memory_encryption_status & sev_status_es) {
    early_console.lines = 0;
    early_console.columns = 0;
  }
  configure_early_serial();

  record->acpi_rsdp_addr = find_acpi_root_pointer();

  boot_heap_reset();
  const build_constant_record& constants = image_build_constants();
  const uint64_t footprint = constants.memory_footprint;
  const uint64_t needed = align_up(
      footprint > constants.decompressed_length ? footprint : constants.decompressed_length, placement_alignment);
  placement.five_level_paging = paging_mode.level5 != 0;
  choose_random_placement(image_payload(), constants.compressed_length, &output, needed, &virtual_address);

  check_kernel_destination(output, virtual_address, needed, boot_heap.start);

  // The kernel proper is entered on these page tables and may touch any
  // of its memory before it builds its own: its zero-initialised tail
  // (beyond what decompression writes) would otherwise stay unmapped on a
  // fresh top-level table, with no fault handler left after the teardown.
  add_identity_range(output, output + needed);

  if (find_unaccepted_memory_table()) accept_memory_via_bitmap(output, needed);

  const uint64_t offset = decompress_and_place_kernel(reinterpret_cast<void*>(static_cast<uintptr_t>(output)),
                                                      virtual_address, fatal_error_halt);

  // Reported while the interrupt table is still in place: a console access
  // may fault (text memory not mapped yet) and needs the handler.
  if (early_nmi_count) {
    console_write_string("Spurious early NMIs ignored: ");
    console_write_decimal(early_nmi_count);
    console_write_string("\n");
  }
  teardown_boot_idt();
  return output + offset;
}
