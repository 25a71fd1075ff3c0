#include "tdx_guest.h"

#include "early_console.h"
#include "port_access.h"

namespace {

constexpr uint64_t page_4k = 0x1000, page_2m = 0x200000, page_1g = 0x40000000;

bool accept_page(uint64_t address, uint64_t level) {
  tdx_call_registers registers{};
  registers.rcx = address | level;
  return hw_tdcall(tdcall_mem_page_accept, &registers) == 0;
}

// One port access: size 1 or 2, write or read. The host status, or the
// failure status 1 once the ports have failed.
uint64_t port_request(uint16_t port, uint64_t size, bool write, uint64_t value, uint64_t* read) {
  if (tdx_ports_failed) return 1;
  tdx_call_registers registers{};
  registers.r10 = 0;  // a standard request
  registers.r11 = tdvmcall_port_io;
  registers.r12 = size;
  registers.r13 = write ? 1 : 0;
  registers.r14 = port;
  registers.r15 = value;
  const uint64_t status = tdvmcall_checked(&registers);
  if (read) *read = registers.r11;
  return status;
}

}  // namespace

bool tdx_signature_present() {
  const cpuid_result r = hw_cpuid(0x21, 0);
  // "IntelTDX    " as EBX, EDX, ECX.
  return r.ebx == 0x65746e49 && r.edx == 0x5844546c && r.ecx == 0x20202020;
}

void detect_tdx_guest() {
  if (!tdx_signature_present()) return;
  port_access.in_byte = tdx_port_in_byte;
  port_access.out_byte = tdx_port_out_byte;
  port_access.out_word = tdx_port_out_word;
}

uint64_t tdvmcall_checked(tdx_call_registers* registers) {
  registers->rcx = tdvmcall_exposed_registers;
  if (hw_tdcall_all_registers(tdcall_vp_vmcall, registers)) tdvmcall_failed();
  return registers->r10;
}

void tdvmcall_failed() {
  // The message goes out through these very port operations: make them
  // inert first, or the halt would fail and recurse without end.
  tdx_ports_failed = 1;
  fatal_error_halt("TDVMCALL failed. TDX module bug?");
}

uint8_t tdx_port_in_byte(uint16_t port) {
  uint64_t value = 0;
  if (port_request(port, 1, false, 0, &value)) return 0xff;
  return static_cast<uint8_t>(value);
}

void tdx_port_out_byte(uint8_t value, uint16_t port) { port_request(port, 1, true, value, nullptr); }

void tdx_port_out_word(uint16_t value, uint16_t port) { port_request(port, 2, true, value, nullptr); }

bool tdx_accept_range(uint64_t start, uint64_t end) {
  while (start < end) {
    const uint64_t remaining = end - start;
    uint64_t size;
    if (start % page_1g == 0 && remaining >= page_1g && accept_page(start, 2))
      size = page_1g;
    else if (start % page_2m == 0 && remaining >= page_2m && accept_page(start, 1))
      size = page_2m;
    else if (start % page_4k == 0 && remaining >= page_4k && accept_page(start, 0))
      size = page_4k;
    else
      return false;
    start += size;
  }
  return true;
}
