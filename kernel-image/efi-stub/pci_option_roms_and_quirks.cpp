/*
 * Gathers firmware data for the kernel into the boot record's setup_data chain, names the
 * operating system to Apple firmware on listed models, and quiets PCI DMA before the kernel takes
 * over. Both kinds of chain entry are built in a pool_pointer and released to append_setup_data
 * only when complete, so an early return frees them and leaves the chain untouched. The two PCI
 * walks share pci_handle_list, whose status must be checked before its handles are used. The
 * product name comes from the SMBIOS protocol or, failing that, from a bounded walk of the SMBIOS
 * table, whose end limits the string lookup too. All of it needs boot services, so it has to run
 * before they are exited.
 */
#include "pci_option_roms_and_quirks.h"

#include "apple_firmware_protocols.h"
#include "efi_pci_io_protocol.h"
#include "hardware.h"
#include "memory_routines.h"
#include "setup_data_chain.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_memory.h"

// Each name is 14 characters, so with its NUL it exactly fills a 15-byte slot; a longer model name
// needs a larger set_os_model_slot.
const char set_os_model_table[set_os_model_count][set_os_model_slot] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

namespace {

// The handles carrying PCI I/O, in the firmware's order.
struct pci_handle_list {
  // The firmware allocates this buffer from pool and leaves freeing it to the caller, which
  // happens when the list goes out of scope.
  pool_pointer<efi_handle> handles;
  uint64_t count = 0;
  efi_status status = efi_success;
  pci_handle_list() {
    // A constructor cannot return the status, so it is kept for the caller.
    status = boot_services()->locate_handle_buffer(efi_by_protocol, &efi_pci_io_protocol_guid, nullptr, &count,
                                                   reinterpret_cast<efi_handle**>(handles.out()));
  }
};

// Null means the handle has no usable PCI I/O interface, and callers skip it. The interface still
// belongs to the firmware and is not freed.
efi_pci_io_protocol* open_pci_io(efi_handle handle) {
  void* interface = nullptr;
  if (efi_failed(boot_services()->handle_protocol(handle, &efi_pci_io_protocol_guid, &interface))) return nullptr;
  return static_cast<efi_pci_io_protocol*>(interface);
}

// A failed read may leave *value unwritten, so callers test the status before using it.
efi_status read_config16(efi_pci_io_protocol* pci, uint32_t offset, uint16_t* value) {
  return pci->pci.read(pci, efi_pci_io_width_uint16, offset, 1, value);
}

void copy_one_rom(boot_parameter_record* record, efi_pci_io_protocol* pci) {
  const uint64_t size = pci->rom_size;
  // The limit also keeps the sums below in range: at 16 MiB or less, adding the header cannot
  // overflow and len fits in 32 bits.
  if (!pci->rom_image || size == 0 || size > pci_rom_size_limit) return;

  pool_pointer<pci_rom_record> rom;
  if (efi_failed(allocate_pool(efi_loader_data, sizeof(pci_rom_record) + size, rom.out()))) {
    stub_print(STUB_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
    return;
  }
  // Pool memory arrives uncleared. Zeroing the header covers next and reserved, which nothing
  // below sets; the bytes after it are all overwritten by the ROM.
  memory_fill(rom.get(), 0, sizeof(pci_rom_record));
  rom->type = setup_data_pci_rom;
  // len leaves out the 16-byte setup_data header but counts the PCI fields: a 0x600-byte ROM gives
  // 0x600 + 0x40 - 0x10 = 0x630.
  rom->len = static_cast<uint32_t>(size + sizeof(pci_rom_record) - sizeof(setup_data));
  rom->rom_size = size;
  if (efi_failed(read_config16(pci, pci_vendor_id_offset, &rom->vendor))) {
    stub_print(STUB_ERROR "ERROR: Failed to read rom->vendor\n");
    return;
  }
  if (efi_failed(read_config16(pci, pci_device_id_offset, &rom->devid))) {
    stub_print(STUB_ERROR "ERROR: Failed to read rom->devid\n");
    return;
  }
  if (efi_failed(pci->get_location(pci, &rom->segment, &rom->bus, &rom->device, &rom->function))) return;
  memory_copy(rom->rom, pci->rom_image, size);
  // From here the chain owns the memory, which has to outlive this function for the kernel to read
  // it.
  append_setup_data(record, reinterpret_cast<setup_data*>(rom.release()));
}

// The system-information structure through the 32-bit entry point of the
// SMBIOS configuration table; *end gets the end of its structure (its
// strings included), inside the table.
const smbios_structure_header* system_information_from_entry_point(const uint8_t** end) {
  const auto* entry = static_cast<const smbios_entry_point32*>(find_config_table(smbios_table_guid));
  if (!entry) return nullptr;
  // The anchors have no terminating NUL, so they are compared by length.
  if (memory_compare(entry->anchor, "_SM_", 4) != 0 || memory_compare(entry->intermediate_anchor, "_DMI_", 5) != 0)
    return nullptr;
  const auto* bytes = reinterpret_cast<const uint8_t*>(entry);
  // The entry point is valid when its bytes add up to 0 modulo 256.
  uint8_t sum = 0;
  for (unsigned i = 0; i < entry->entry_point_length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  if (sum != 0) return nullptr;
  // The second sum starts at the intermediate anchor and covers the table's length and address,
  // which are used next.
  sum = 0;
  for (unsigned i = 0; i < smbios_intermediate_length; ++i)
    sum = static_cast<uint8_t>(sum + bytes[offsetof(smbios_entry_point32, intermediate_anchor) + i]);
  if (sum != 0) return nullptr;

  const uint32_t length = entry->structure_table_length;
  const auto* table =
      static_cast<const uint8_t*>(const_cast<const void*>(hw_fixed_memory(entry->structure_table_address, length)));
  const uint8_t* const table_end = table + length;
  const uint8_t* at = table;
  // Comparing the bytes left, not a pointer moved forward, avoids forming an address beyond the
  // table.
  while (table_end - at >= static_cast<ptrdiff_t>(sizeof(smbios_structure_header))) {
    const auto* header = reinterpret_cast<const smbios_structure_header*>(at);
    // A formatted part shorter than its own header, or running past the
    // table, leaves nothing to walk on.
    if (header->length < sizeof(smbios_structure_header) || header->length > table_end - at) return nullptr;
    if (header->type == smbios_type_end_of_table) return nullptr;
    // The strings end with an empty string: two NULs in a row (the
    // first ends the last string, or is the empty set's own).
    const uint8_t* strings = at + header->length;
    while (strings + 1 < table_end && (strings[0] != 0 || strings[1] != 0)) ++strings;
    // The loop ran out of table before it found the two NULs, so the structure has no proper end.
    if (strings + 1 >= table_end) return nullptr;
    const uint8_t* next = strings + 2;
    if (header->type == smbios_type_system_information) {
      *end = next;
      return header;
    }
    // Each step moves at least a header and two bytes forward, so the walk ends.
    at = next;
  }
  return nullptr;
}

// The match is exact, so a trailing space or a shorter model name is not a listed model.
bool in_set_os_table(const char* product) {
  for (const auto& model : set_os_model_table)
    if (string_compare(product, model) == 0) return true;
  return false;
}

}  // namespace

void copy_pci_option_roms(boot_parameter_record* record) {
  pci_handle_list list;
  if (efi_failed(list.status)) return;
  for (uint64_t i = 0; i < list.count; ++i) {
    efi_pci_io_protocol* pci = open_pci_io(list.handles.get()[i]);
    // A failure inside concerns one device alone, and the loop goes on to the next.
    if (pci) copy_one_rom(record, pci);
  }
}

void retrieve_apple_device_properties(boot_parameter_record* record) {
  void* interface = nullptr;
  if (efi_failed(boot_services()->locate_protocol(&apple_properties_protocol_guid, nullptr, &interface))) return;
  auto* properties = static_cast<apple_properties_protocol*>(interface);
  if (properties->version != apple_properties_version) {
    stub_print(STUB_ERROR "ERROR: Unsupported properties proto version\n");
    return;
  }

  uint32_t size = 0;
  // The status is ignored because a query without a buffer is expected to fail as too small; the
  // answer is the size.
  properties->get_all(properties, nullptr, &size);
  if (size == 0) return;
  // The properties may grow between the size query and the copy: retry
  // with the size the firmware reports, a bounded number of times.
  for (unsigned attempt = 0; attempt < device_properties_attempts; ++attempt) {
    // Declared inside the loop, so a buffer that proved too small is freed before the next
    // attempt.
    pool_pointer<setup_data> node;
    // Keeps data plus header within 32 bits: the largest size accepted is 0xffffffef, so
    // 0xfffffff8 is refused before anything is allocated.
    if (size > UINT32_MAX - sizeof(setup_data) ||
        efi_failed(allocate_pool(efi_loader_data, uint64_t{size} + sizeof(setup_data), node.out()))) {
      stub_print(STUB_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    // The call takes the capacity in filled and returns the size there, so a separate variable
    // lets size keep the real capacity.
    uint32_t filled = size;
    const efi_status status = properties->get_all(properties, node->data, &filled);
    if (status == efi_buffer_too_small) {
      size = filled;
      continue;
    }
    // Any other failure leaves bytes the firmware did not vouch for:
    // the record is dropped.
    if (efi_failed(status)) {
      stub_print(STUB_ERROR "ERROR: Failed to get device properties\n");
      return;
    }
    node->type = setup_data_device_properties;
    // The length is capped at what the buffer holds, even if the firmware reports more on success.
    node->len = filled <= size ? filled : size;
    append_setup_data(record, node.release());
    return;
  }
  // Reached only when every attempt found the properties larger than the buffer.
  stub_print(STUB_ERROR "ERROR: Failed to get device properties\n");
}

// Passing the type's address makes the firmware return only structures of that type. The record
// stays the firmware's own.
const smbios_structure_header* smbios_record_by_type(uint8_t type) {
  void* interface = nullptr;
  if (efi_failed(boot_services()->locate_protocol(&efi_smbios_protocol_guid, nullptr, &interface))) return nullptr;
  auto* smbios = static_cast<efi_smbios_protocol*>(interface);
  uint16_t handle = smbios_handle_start;
  smbios_structure_header* record = nullptr;
  if (efi_failed(smbios->get_next(smbios, &handle, &type, &record, nullptr))) return nullptr;
  return record;
}

// The strings start right after the formatted part. For number 2 in "first", "second", one skip
// passes "first" and its NUL and lands on the "s" of "second".
const char* smbios_string_at(const smbios_structure_header* record, const uint8_t* string_number, const uint8_t* end) {
  const auto* at = reinterpret_cast<const uint8_t*>(record) + record->length;
  // Past the end: nothing. With end null the firmware's own terminator is
  // trusted.
  auto inside = [end](const uint8_t* p) { return !end || p < end; };
  for (unsigned skip = *string_number > 1 ? *string_number - 1u : 0; skip > 0; --skip) {
    // An empty string ends the set; going on would read into the next structure.
    if (!inside(at) || *at == 0) return nullptr;
    while (inside(at) && *at != 0) ++at;
    if (!inside(at)) return nullptr;
    ++at;
  }
  // An empty string here is the set's end: there is no such string.
  if (!inside(at) || *at == 0) return nullptr;
  const uint8_t* terminator = at;
  while (inside(terminator) && *terminator != 0) ++terminator;
  if (!inside(terminator)) return nullptr;
  return reinterpret_cast<const char*>(at);
}

void apple_set_os() {
  // Stays null when the protocol supplies the record; only the table walk sets a bound.
  const uint8_t* end = nullptr;
  const smbios_structure_header* record = smbios_record_by_type(smbios_type_system_information);
  if (!record) record = system_information_from_entry_point(&end);
  if (!record) return;
  // The product name's string number lies in the formatted part or not at all.
  if (record->length <= smbios_system_product_name_offset) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  const char* product = smbios_string_at(record, bytes + smbios_system_product_name_offset, end);
  if (!product || !in_set_os_table(product)) return;

  void* interface = nullptr;
  if (efi_failed(boot_services()->locate_protocol(&apple_set_os_protocol_guid, nullptr, &interface))) return;
  auto* set_os = static_cast<apple_set_os_protocol*>(interface);
  // The vendor call needs version 2 and the version call version 1. A refused vendor does not stop
  // the version call.
  if (set_os->version > 1 && efi_failed(set_os->set_os_vendor("Apple Inc.")))
    stub_print(STUB_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
  if (set_os->version > 0 && efi_failed(set_os->set_os_version("Mac OS X 10.9")))
    stub_print(STUB_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

void disable_pci_busmastering() {
  pci_handle_list list;
  if (efi_failed(list.status)) {
    stub_print(STUB_ERROR "ERROR: Failed to locate PCI I/O handles\n");
    return;
  }
  const efi_handle* handles = list.handles.get();
  // Drivers first, so none starts DMA again behind a bridge closed below;
  // nothing on bus 0 (the root complex's own functions) and no display,
  // whose framebuffer the kernel proper takes over.
  for (uint64_t i = 0; i < list.count; ++i) {
    efi_pci_io_protocol* pci = open_pci_io(handles[i]);
    if (!pci) continue;
    uint64_t segment, bus, device, function;
    // A function whose location or class cannot be read is left connected.
    if (efi_failed(pci->get_location(pci, &segment, &bus, &device, &function)) || bus == 0) continue;
    uint16_t class_code;
    if (efi_failed(read_config16(pci, pci_class_code_offset, &class_code)) || class_code == pci_class_vga_display)
      continue;
    // Two nulls mean every driver and every child of the handle. The status is ignored, as the
    // second pass runs either way.
    boot_services()->disconnect_controller(handles[i], nullptr, nullptr);
  }
  for (uint64_t i = 0; i < list.count; ++i) {
    // Looked up again, since disconnecting drivers may have removed interfaces; such a handle is
    // skipped.
    efi_pci_io_protocol* pci = open_pci_io(handles[i]);
    if (!pci) continue;
    uint16_t class_code, command;
    // Unlike the first pass, this one has no bus check, so bridges on bus 0 are included.
    if (efi_failed(read_config16(pci, pci_class_code_offset, &class_code)) || class_code != pci_class_pci_bridge)
      continue;
    if (efi_failed(read_config16(pci, pci_command_offset, &command)) || !(command & pci_command_bus_master)) continue;
    // Clears one bit and keeps the rest: 0x0007 becomes 0x0003.
    command &= static_cast<uint16_t>(~pci_command_bus_master);
    if (efi_failed(pci->pci.write(pci, efi_pci_io_width_uint16, pci_command_offset, 1, &command)))
      stub_print(STUB_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}
