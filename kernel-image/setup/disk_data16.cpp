#include "disk_data16.h"

#include "bios_call.h"
#include "memory_routines.h"
#include "setup_console16.h"
#include "setup_hardware16.h"
#include "setup_options16.h"
#include "setup_state16.h"

namespace {

constexpr uint8_t first_drive = 0x80, last_drive = 0x8f;
constexpr uint16_t drive_parameters_length = 74;
constexpr uint32_t offset_bytes_per_sector = 24;  // in the drive parameters

bool read_edd_record(uint8_t drive, edd_record* record) {
  memory_fill(record, 0, sizeof *record);
  bios_registers out = bios_int(0x13, 0x4100, 0x55aa, 0, drive), in;
  if ((out.eflags & flags_carry) || low16(out.ebx) != 0xaa55) return false;
  record->device = drive;
  record->version = high8(out.eax);
  record->interface_support = low16(out.ecx);

  record->drive_parameters[0] = drive_parameters_length;
  in = fresh_bios_registers();
  in.eax = 0x4800;
  in.edx = drive;
  in.esi = hw16_data_offset(record->drive_parameters);
  bios_call(0x13, &in, nullptr);

  in = fresh_bios_registers();
  in.eax = 0x0800;
  in.edx = drive;
  in.es = 0;
  in.edi = 0;
  bios_call(0x13, &in, &out);
  if (!(out.eflags & flags_carry)) {
    const uint8_t cl = low8(out.ecx);
    record->legacy_max_cylinder = static_cast<uint16_t>(high8(out.ecx) + ((cl & 0xc0) << 2));
    record->legacy_max_head = high8(out.edx);
    record->legacy_sectors_per_track = cl & 0x3f;
  }
  return true;
}

// The boot sector's signature of drive, read into a heap buffer aligned to
// the sector size. The buffer's end is compared as an offset of the data
// segment with the heap's end; sectors are taken as at least 512 bytes, so
// that the signature word at 0x1fe always lies inside the buffer.
void read_mbr_signature(uint8_t drive, const edd_record& record) {
  if (!setup_heap.usable) return;
  uint32_t sector = uint32_t{record.drive_parameters[offset_bytes_per_sector]} |
                    uint32_t{record.drive_parameters[offset_bytes_per_sector + 1]} << 8;
  if (sector < 512) sector = 512;
  const uint32_t base = uint32_t{hw16_data_segment()} * 16;
  const uint32_t start = (base + setup_heap_start + sector - 1) / sector * sector - base;
  if (start + sector > setup_record.hdr.heap_end_ptr) return;

  auto* buffer = static_cast<uint8_t*>(hw16_data_pointer(static_cast<uint16_t>(start)));
  memory_fill(buffer, 0, sector);
  // One sector at cylinder 0, head 0, sector 1.
  if (bios_int(0x13, 0x0201, start, 0x0001, drive).eflags & flags_carry) return;
  uint32_t signature;
  memory_copy(&signature, buffer + 0x1b8, sizeof signature);
  setup_record.edd_mbr_sig_buffer[drive - first_drive] = signature;
  if (buffer[0x1fe] == 0x55 && buffer[0x1ff] == 0xaa)
    setup_record.edd_mbr_sig_buf_entries = static_cast<uint8_t>(drive - first_drive + 1);
}

}  // namespace

void query_disk_data() {
  bool records = true, signatures = true;
  const bool quiet = setup_flag("quiet");
  char value[8];
  // No value (-1) on a line the set-up cannot read: both stay on.
  if (find_command_line_value("edd", value, sizeof value) > 0) {
    if (!memory_compare(value, "skipmbr", 8) || !memory_compare(value, "skip", 5)) {
      signatures = false;
    } else if (!memory_compare(value, "off", 4)) {
      records = signatures = false;
    }
  }
  if (!records) return;
  if (!quiet) setup_puts("Probing EDD (edd=off to disable)... ");
  edd_record record;
  for (unsigned drive = first_drive; drive <= last_drive; ++drive) {
    const bool found = read_edd_record(static_cast<uint8_t>(drive), &record);
    if (found && setup_record.eddbuf_entries < boot_record_edd_capacity)
      setup_record.eddbuf[setup_record.eddbuf_entries++] = record;
    if (signatures) read_mbr_signature(static_cast<uint8_t>(drive), record);
  }
  if (!quiet) setup_puts("ok\n");
}
