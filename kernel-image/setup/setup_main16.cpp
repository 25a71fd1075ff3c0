/*
 * Runs the real-mode boot sequence: gathers machine facts into setup_record, picks the video mode
 * and switches to protected mode without returning. The loader's header is copied first, because
 * the later steps work on that copy. Console set-up precedes the processor check so that its
 * failure message can reach the serial port.
 */
#include "setup_main16.h"

#include "bios_call.h"
#include "cpu_check16.h"
#include "cpu_features.h"
#include "disk_data16.h"
#include "early_serial.h"
#include "hardware.h"
#include "memory_map16.h"
#include "memory_routines.h"
#include "port_access.h"
#include "protected_mode16.h"
#include "setup_console16.h"
#include "setup_hardware16.h"
#include "setup_options16.h"
#include "setup_state16.h"
#include "video16.h"

namespace {

constexpr uint16_t old_command_line_magic = 0xa33f;
constexpr uint16_t old_command_line_magic_offset = 0x20, old_command_line_offset = 0x22;
constexpr uint16_t old_command_line_high_segment = 0x9000;

// A loader of the old protocol leaves a magic word and the command line's
// offset at a fixed place of the set-up segment.
void take_old_command_line() {
  boot_protocol_header& hdr = setup_record.hdr;
  const uint16_t segment = hw16_data_segment();
  // A pointer already in the header wins over the old protocol.
  if (hdr.cmd_line_ptr != 0 || hw16_far_read16(segment, old_command_line_magic_offset) != old_command_line_magic)
    return;
  const uint16_t offset = hw16_far_read16(segment, old_command_line_offset);
  // With setup_move_size 0x8000, offset 0x9800 lies past the moved set-up, so segment 0x9000
  // applies and the linear address is 0x99800.
  const uint16_t line_segment = offset < hdr.setup_move_size ? segment : old_command_line_high_segment;
  hdr.cmd_line_ptr = uint32_t{line_segment} * 16 + offset;
}

void init_heap() {
  const boot_protocol_header& hdr = setup_record.hdr;
  if (!(hdr.loadflags & loadflags_can_use_heap)) {
    setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    // The heap stays unusable, so the video step saves no screen and lists no VESA modes.
    return;
  }
  uint32_t end = uint32_t{hdr.heap_end_ptr} + 0x200;
  // Heap and stack share one segment; this keeps 1024 bytes for the stack to grow down.
  const uint32_t stack_limit = hw16_stack_pointer() - 1024;
  if (end > stack_limit) end = stack_limit;
  setup_heap.end = end;
  setup_heap.next = setup_heap_start;
  // A heap_end_ptr of 0x5100 gives end 0x5300, an empty heap.
  setup_heap.usable = end > setup_heap_start;
}

void tell_bios_target_mode() {
  bios_int(0x15, 0xec00, 2);  // long mode only
}

void query_keyboard() {
  setup_record.kbd_status = low8(bios_int(0x16, 0x0200).eax);
  bios_int(0x16, 0x0305);  // fastest repeat rate, shortest delay
}

// Intel SpeedStep data, from processors that may have it.
void query_speedstep() {
  if (cpu_features.level <= 5) return;
  const bios_registers out = bios_int(0x15, 0xe980, 0, 0, 0x47534943);  // "GSIC"
  const uint32_t info[4] = {out.eax, out.ebx, out.ecx, out.edx};
  memory_copy(setup_record.ist_info, info, sizeof info);
}

}  // namespace

void collect_setup_facts() {
  install_default_port_operations();
  memory_copy(&setup_record.hdr, &setup_header, sizeof setup_header);
  active_boot_record = &setup_record;
  // Must precede the option lookups below, which need the line's address.
  take_old_command_line();
  configure_early_serial();  // finds no value on a line it cannot read
  if (setup_flag("debug")) setup_puts("early console in setup code\n");
  init_heap();
  if (!check_processor()) setup_die("Unable to boot - please use a kernel appropriate for your CPU.\n");
  tell_bios_target_mode();
  detect_memory();
  query_keyboard();
  query_speedstep();
}

void real_mode_setup_main() {
  collect_setup_facts();
  query_disk_data();
  // Rewinds the heap to its start, so earlier allocations do not survive this call.
  select_video_mode();
  go_to_protected_mode();
}
