// A fake SEV-SNP platform for host tests: the hypervisor (the GHCB MSR
// protocol and the GHCB exits the image uses), the reverse map of page
// states behind PVALIDATE and RMPADJUST, and an SVSM. fake_sev_attach()
// connects it to the fake processor (fake_hardware.h). Scripted faults:
// wrong response codes, missing valid bits, failing exits and calls.
//
// A termination request ends the process with fake_termination_exit_status
// after writing the console transcript and "fake hypervisor: terminated,
// reason set S code C" to standard error.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

inline constexpr int fake_termination_exit_status = 88;

struct fake_sev_exit {
  uint64_t exit_code, info1, info2;
  uint64_t rax, rbx, rcx, rdx, scratch, xcr0, xss;
  uint64_t valid[2];
  uint16_t version;
  uint32_t usage;
};

struct fake_port_exchange {
  uint16_t port;
  bool in;
  unsigned size;
  uint32_t value;
  bool operator==(const fake_port_exchange&) const = default;
};

struct fake_rmp_page {
  bool private_page = false;  // assigned to the guest
  bool validated = false;
};

struct fake_svsm_call {
  uint64_t rax, rcx;
  uint64_t entry;  // the request's one entry
  uint16_t entry_count;
};

struct fake_sev_platform {
  // The MSR protocol.
  uint16_t highest_version = 2, lowest_version = 1;
  uint64_t features = 1u << 0;        // bit 0 SNP, bit 5 multiple VMPLs
  std::set<uint64_t> wrong_code_for;  // request codes answered with a wrong code
  uint64_t cpuid_answer_extra_bits = 0;  // or'ed into every CPUID answer (0x005)
  bool registration_wrong_frame = false;
  bool page_state_change_fails = false;
  std::vector<uint64_t> msr_requests;  // every request word, in order

  // The GHCB exits.
  std::vector<fake_sev_exit> exits;
  std::set<uint64_t> failing_exits;    // exit codes answered with exit information 1 = 1
  std::set<uint32_t> withheld_fields;  // field offsets returned without their valid bit
  uint64_t tsc = 0, tsc_aux = 0;
  std::vector<fake_port_exchange> ports;  // every port access the hypervisor performed
  // Called at each GHCB exit before the hypervisor answers it.
  std::function<void(const fake_sev_exit&)> on_exit;

  // The reverse map, by 4 KiB page address.
  std::map<uint64_t, fake_rmp_page> rmp;
  std::vector<std::pair<uint64_t, uint64_t>> page_state_changes;  // (address, operation)
  std::vector<std::pair<uint64_t, bool>> pvalidates;              // (address, validate)
  unsigned vmpl = 0;                                              // RMPADJUST succeeds only at VMPL 0

  // The SVSM: the RAX of its answers, in order (0 once they run out).
  std::deque<uint64_t> svsm_results;
  bool svsm_leaves_pending = false;
  std::vector<fake_svsm_call> svsm_calls;
};

fake_sev_platform& fake_sev();
// Forgets every script and log and connects the platform to fake_cpu().
void fake_sev_attach();
// Bytes written to port as OUT (byte) exchanges.
std::string fake_sev_port_output(uint16_t port);
