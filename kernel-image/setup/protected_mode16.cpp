#include "protected_mode16.h"

#include "a20_gate16.h"
#include "hardware.h"
#include "setup_console16.h"
#include "setup_hardware16.h"
#include "setup_state16.h"

namespace {

void out_with_delay(uint8_t value, uint16_t port) {
  hw_port_out_byte(value, port);
  io_delay();
}

}  // namespace

void prepare_protected_mode(const a20_timing& timing) {
  // The loader may want to do this itself (old loaders switch on their own
  // terms); otherwise interrupts off and the NMI masked through the CMOS
  // index port.
  if (setup_header.realmode_swtch) {
    hw16_far_call(setup_header.realmode_swtch);
  } else {
    hw16_interrupts_off();
    out_with_delay(0x80, 0x70);
  }
  if (!enable_a20(timing)) setup_die("A20 gate not responding, unable to boot...\n");

  out_with_delay(0, 0xf0);     // coprocessor: clear busy
  out_with_delay(0, 0xf1);     // coprocessor: reset
  out_with_delay(0xff, 0xa1);  // second controller: everything masked
  out_with_delay(0xfb, 0x21);  // first controller: all but the cascade
}

void go_to_protected_mode() {
  prepare_protected_mode();
  const uint32_t record = uint32_t{hw16_data_segment()} * 16 + hw16_data_offset(&setup_record);
  hw16_enter_protected_mode(setup_header.code32_start, record);
}
