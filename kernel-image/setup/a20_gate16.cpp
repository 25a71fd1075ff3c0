#include "a20_gate16.h"

#include "bios_call.h"
#include "hardware.h"
#include "setup_hardware16.h"

namespace {

constexpr uint16_t kbc_data = 0x60, kbc_status = 0x64, fast_a20_port = 0x92;

// Waits until the keyboard controller takes input, draining its output.
// False when no controller answers (32 reads of 0xff).
bool kbc_wait() {
  unsigned absent = 0;
  for (uint32_t i = 0; i < 100000; ++i) {
    io_delay();
    const uint8_t status = hw_port_in_byte(kbc_status);
    if (status == 0xff) {
      if (++absent == 32) return false;
      continue;
    }
    if (status & 1) {
      io_delay();
      hw_port_in_byte(kbc_data);
    } else if (!(status & 2)) {
      return true;
    }
  }
  return false;  // never ready: treat it as not answering
}

void enable_through_bios() { bios_int(0x15, 0x2401); }

void enable_through_kbc() {
  kbc_wait();
  hw_port_out_byte(0xd1, kbc_status);  // write the output port
  kbc_wait();
  hw_port_out_byte(0xdf, kbc_data);  // A20 on
  kbc_wait();
  hw_port_out_byte(0xff, kbc_status);  // null command, for some controllers
  kbc_wait();
}

void enable_through_port92() {
  uint8_t value = hw_port_in_byte(fast_a20_port);
  value = static_cast<uint8_t>((value | 2) & ~1);  // A20 on, no reset
  hw_port_out_byte(value, fast_a20_port);
}

}  // namespace

void io_delay() { hw_port_out_byte(0, 0x80); }

bool a20_test(uint32_t loops) {
  const uint32_t saved = hw16_far_read32(0, 0x200);
  uint32_t counter = saved;
  bool open = false;
  for (uint32_t i = 0; i < loops && !open; ++i) {
    hw16_far_write32(0, 0x200, ++counter);
    io_delay();
    open = hw16_far_read32(0xffff, 0x210) != counter;
  }
  hw16_far_write32(0, 0x200, saved);
  return open;
}

bool enable_a20(const a20_timing& timing) {
  for (uint32_t attempt = 0; attempt < timing.attempts; ++attempt) {
    if (a20_test(timing.short_test_loops)) return true;
    enable_through_bios();
    if (a20_test(timing.short_test_loops)) return true;
    const bool controller = kbc_wait();
    if (a20_test(timing.short_test_loops)) return true;
    if (controller) {
      enable_through_kbc();
      if (a20_test(timing.long_test_loops)) return true;
    }
    enable_through_port92();
    if (a20_test(timing.long_test_loops)) return true;
  }
  return false;
}
