// A fake TDX module for host tests: TDG.VP.VMCALL port I/O forwarded to
// the fake machine's devices with a host status, TDG.MEM.PAGE.ACCEPT by
// level with refusals the test chooses, and a failing TDCALL on demand.
// fake_tdx_attach() connects it to the fake processor and makes CPUID
// leaf 0x21 name "IntelTDX    ".
#pragma once

#include <stdint.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hardware.h"

struct fake_tdx_accept {
  uint64_t address;
  unsigned level;  // 0 4 KiB, 1 2 MiB, 2 1 GiB
  bool operator==(const fake_tdx_accept&) const = default;
  bool operator<(const fake_tdx_accept& o) const {
    return address != o.address ? address < o.address : level < o.level;
  }
};

struct fake_tdx_module {
  uint64_t tdcall_status = 0;  // non-zero: every TDCALL fails with it
  uint64_t host_status = 0;    // the host's answer to port requests (R10)
  std::set<fake_tdx_accept> refused;
  std::vector<fake_tdx_accept> tries, accepted;
  std::vector<tdx_call_registers> vmcalls;                // each block as the guest passed it
  std::vector<int> vmcall_forms;                          // the register form of each
  std::function<void(const fake_tdx_accept&)> on_accept;  // before each accept succeeds
};

fake_tdx_module& fake_tdx();
void fake_tdx_attach();
// Bytes written to port through TDVMCALL port requests.
std::string fake_tdx_port_output(uint16_t port);
