// The test loader's words that shape the boot-parameters record it hands
// over, each a fabricated test input (record_options64.cpp):
//   loader64.el64             efi_info of a 64-bit firmware: "EL64", the
//                             system table and the final memory map
//   loader64.sentinel         a pattern in every byte of the record that a
//                             kernel keeps only from loaders that clear
//                             it, the sentinel byte included, and a junk
//                             acpi_rsdp_addr
//   loader64.acpi-tables      ACPI tables of our own: an RSDP of revision 2
//                             whose XSDT and RSDT lead to different SRATs
//                             (one memory range each, of at most 32 MiB: the
//                             bottom and the top of the largest free region
//                             where the image may place the kernel), and a
//                             revision-0 RSDP with the same RSDT
//   loader64.acpi-rsdp-cmdline       "acpi_rsdp=<revision-2 RSDP>" added to
//   loader64.acpi-rsdp0-cmdline      the command line ("<revision-0 RSDP>")
//   loader64.rsdp-in-record   acpi_rsdp_addr = the revision-2 RSDP
//   loader64.type4-array      a setup_data node of type 4 that names a copy
//                             of the firmware's configuration-table array
//                             whose ACPI 2.0 entry points at our RSDP
//   loader64.setup-chain      more setup_data nodes: one above 4 GiB and an
//                             indirect one whose block lies above 4 GiB
//   loader64.one-slot=ITEM    the handed EFI map altered so that exactly one
//                             2 MiB slot can take the kernel: one piece of
//                             conventional memory, 2 MiB larger than the
//                             kernel's room, is the only usable one (the
//                             rest marked specific-purpose), with ITEM at
//                             its bottom: initrd (a fake initial RAM disk of
//                             64 KiB), node (a setup_data node), indirect (an
//                             indirect node's block) or cmdline (the command
//                             line; with loader64.firmware-tables, which map
//                             it)
//   loader64.one-slot-room=HEX   the kernel's room in bytes (2 MiB multiple)
//   loader64.one-slot-reliable   the piece alone marked more reliable instead
// The ACPI words imply loader64.acpi-tables, loader64.type4-array implies
// it and loader64.el64, as loader64.one-slot does loader64.el64. Each
// address is written as a "LOADER64 key=value" line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi.h"

namespace loader64 {

struct record_options {
  bool el64 = false;
  bool sentinel = false;
  bool acpi_tables = false;
  bool rsdp_cmdline = false;
  bool rsdp0_cmdline = false;
  bool rsdp_in_record = false;
  bool type4_array = false;
  bool setup_chain = false;
  enum slot_item : uint8_t { no_item, initrd_item, node_item, indirect_item, cmdline_item };
  slot_item one_slot = no_item;
  bool one_slot_reliable = false;
  uint64_t one_slot_room = 0;
};

// True when word is one of the words above (then recorded in options).
bool read_record_option(const char* word, size_t length, record_options& options);

// While boot services run: the tables, arrays and nodes the options ask
// for, chained to the record's setup_data and added to the command line
// (NUL-terminated text of at most limit bytes at line).
void prepare_record_options(const record_options& options, uefi::SystemTable* system_table, uint8_t* record, char* line,
                            size_t limit);

// After ExitBootServices, with the final memory map (in a buffer of
// map_capacity bytes) and where the image was loaded: the SRAT ranges
// (where the image may place the kernel), the one-slot map, efi_info, and
// last the sentinel's pattern.
void finish_record_options(const record_options& options, uefi::SystemTable* system_table, uint8_t* record,
                           uint8_t* map, uint64_t map_size, uint64_t map_capacity, uint64_t descriptor_size,
                           uint32_t descriptor_version, uint64_t load_address, uint64_t alignment);

}  // namespace loader64
