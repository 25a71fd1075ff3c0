/*
 * Answers the guest's TDCALLs from one process-wide state object: a test scripts its fields,
 * tdcall() reads them and appends to its logs, and the port output is rebuilt from the VMCALL log;
 * attaching replaces the whole state, so scripting comes after fake_tdx_attach().
 */
#include "fake_tdx_module.h"

#include "fake_hardware.h"

namespace {

fake_tdx_module& module() {
  static fake_tdx_module m;
  return m;
}

constexpr uint64_t page_accept_refused = 0xc000000000000001;

uint64_t tdcall(uint64_t leaf, tdx_call_registers* r, int form) {
  fake_tdx_module& m = module();
  if (leaf == 0) {
    // Copied before any answer is written: a port read overwrites R11, and the log must still show
    // the request.
    m.vmcalls.push_back(*r);
    m.vmcall_forms.push_back(form);
  }
  if (m.tdcall_status) return m.tdcall_status;
  if (leaf == 6) {
    // RCX carries the level in its low three bits: 0x200001 is address 0x200000 at level 1.
    const fake_tdx_accept a{r->rcx & ~uint64_t{0xfff}, static_cast<unsigned>(r->rcx & 7)};
    m.tries.push_back(a);
    if (m.refused.count(a)) return page_accept_refused;
    if (m.on_accept) m.on_accept(a);
    m.accepted.push_back(a);
    return 0;
  }
  if (leaf == 0 && r->r11 == 30) {
    if (m.host_status) {
      r->r10 = m.host_status;
      return 0;
    }
    const uint16_t port = static_cast<uint16_t>(r->r14);
    const unsigned size = static_cast<unsigned>(r->r12);
    if (r->r13)
      fake_device_port_out(port, static_cast<uint32_t>(r->r15), size);
    else
      r->r11 = fake_device_port_in(port, size);
    r->r10 = 0;
    return 0;
  }
  r->r10 = 1;  // a request the fake host does not know
  return 0;
}

}  // namespace

fake_tdx_module& fake_tdx() { return module(); }

void fake_tdx_attach() {
  module() = fake_tdx_module{};
  fake_cpu().on_tdcall = tdcall;
  // "IntelTDX    " in EBX, EDX, ECX.
  fake_cpuid_set(0x21, 0, {0, 0x65746e49, 0x20202020, 0x5844546c});
}

std::string fake_tdx_port_output(uint16_t port) {
  std::string out;
  for (size_t i = 0; i < module().vmcalls.size(); ++i) {
    const tdx_call_registers& r = module().vmcalls[i];
    if (r.r11 == 30 && r.r13 == 1 && r.r14 == port && r.r12 == 1) out.push_back(static_cast<char>(r.r15));
  }
  return out;
}
