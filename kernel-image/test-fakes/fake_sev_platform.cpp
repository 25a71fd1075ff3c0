/*
 * Answers a guest's hypervisor requests inside a host test, through hooks that fake_sev_attach
 * installs in fake_cpu(). A VMGEXIT goes either to the MSR protocol or to the GHCB block,
 * depending on the GHCB MSR; SVSM calls, PVALIDATE and RMPADJUST have hooks of their own. They
 * share one fake_sev_platform, which holds the test's settings, the log of requests and the page
 * states that later validations consult.
 */
#include "fake_sev_platform.h"

#include <stdio.h>
#include <unistd.h>

#include "fake_hardware.h"
#include "ghcb_protocol.h"
#include "hardware.h"

namespace {

fake_sev_platform& platform() {
  static fake_sev_platform p;
  return p;
}

[[noreturn]] void terminate(unsigned set, unsigned code, const char* more = "") {
  const std::string& t = fake_console_transcript();
  fwrite(t.data(), 1, t.size(), stderr);
  fprintf(stderr, "fake hypervisor: terminated, reason set %u code %u%s\n", set, code, more);
  fflush(stderr);
  _exit(fake_termination_exit_status);
}

uint64_t msr_protocol(uint64_t request) {
  fake_sev_platform& p = platform();
  p.msr_requests.push_back(request);
  const uint64_t code = request & 0xfff;
  uint64_t response = 0;
  switch (code) {
    case 0x002: response = uint64_t{p.highest_version} << 48 | uint64_t{p.lowest_version} << 32 | 0x001; break;
    case 0x004: {
      const cpuid_result r = fake_device_cpuid(static_cast<uint32_t>(request >> 32), 0);
      // Bits 30 and 31 of the request pick the one register returned in the upper half: 2 there
      // gives ecx.
      const uint32_t values[4] = {r.eax, r.ebx, r.ecx, r.edx};
      response = uint64_t{values[(request >> 30) & 3]} << 32 | p.cpuid_answer_extra_bits | 0x005;
      break;
    }
    case 0x012: {
      const uint64_t frame = request >> 12;
      response = (p.registration_wrong_frame ? frame + 1 : frame) << 12 | 0x013;
      break;
    }
    case 0x014: {
      // Request 0x0010000000200014 splits into address 0x200000 and operation 1, which makes the
      // page private.
      const uint64_t address = request & 0x000ffffffffff000, operation = (request >> 52) & 0xf;
      p.page_state_changes.emplace_back(address, operation);
      fake_rmp_page& page = p.rmp[address];
      page.private_page = operation == 1;
      // A state change in either direction drops the validation, so the guest has to validate the
      // page again. The page changes even when the answer reports a failure.
      page.validated = false;
      response = p.page_state_change_fails ? (uint64_t{1} << 32 | 0x015) : 0x015;
      break;
    }
    case 0x016: response = 0x017; break;
    case 0x080: response = p.features << 12 | 0x081; break;
    case 0x100: terminate((request >> 12) & 0xf, (request >> 16) & 0xff);
    default: break;
  }
  // A wrong answer: the right fields under another code.
  if (p.wrong_code_for.count(code)) response = (response & ~uint64_t{0xfff}) | 0xfff;
  return response;
}

void answer(ghcb_block* g, uint32_t offset, uint64_t value) {
  // A withheld field gets its bytes stored directly, bypassing ghcb_set, so that a test can see
  // whether the guest checks the valid bits before it uses a value.
  if (platform().withheld_fields.count(offset)) {
    *reinterpret_cast<uint64_t*>(g->bytes + offset) = value;
    return;
  }
  ghcb_set(g, offset, value);
}

void ghcb_exit(ghcb_block* g) {
  fake_sev_platform& p = platform();
  // The request is copied out first because ghcb_clear_request below wipes it; the switch then
  // works from this copy alone.
  fake_sev_exit e{};
  e.exit_code = ghcb_get(g, ghcb_exit_code);
  e.info1 = ghcb_get(g, ghcb_exit_info_1);
  e.info2 = ghcb_get(g, ghcb_exit_info_2);
  e.rax = ghcb_get(g, ghcb_rax);
  e.rbx = ghcb_get(g, ghcb_rbx);
  e.rcx = ghcb_get(g, ghcb_rcx);
  e.rdx = ghcb_get(g, ghcb_rdx);
  e.scratch = ghcb_get(g, ghcb_scratch);
  e.xcr0 = ghcb_get(g, ghcb_xcr0);
  e.xss = ghcb_get(g, ghcb_xss);
  e.valid[0] = ghcb_get(g, ghcb_valid_bitmap);
  e.valid[1] = ghcb_get(g, ghcb_valid_bitmap + 8);
  e.version = *reinterpret_cast<uint16_t*>(g->bytes + ghcb_version_field);
  e.usage = *reinterpret_cast<uint32_t*>(g->bytes + ghcb_usage_field);
  p.exits.push_back(e);
  if (p.on_exit) p.on_exit(e);
  if (e.exit_code == 0x8000fffe) {
    char more[64];
    snprintf(more, sizeof more, ", unsupported features %#llx", static_cast<unsigned long long>(e.info2));
    terminate(e.info1 & 0xf, (e.info1 >> 4) & 0xff, more);
  }
  // The hypervisor's answer replaces the request's valid bits.
  ghcb_clear_request(g);
  // The exit is already logged and on_exit has run; the guest finds 1 in exit info 1 and no result
  // fields.
  if (p.failing_exits.count(e.exit_code)) {
    ghcb_set(g, ghcb_exit_info_1, 1);
    return;
  }
  bool known = true;
  switch (e.exit_code) {
    case 0x72: {
      const cpuid_result r = fake_device_cpuid(static_cast<uint32_t>(e.rax), static_cast<uint32_t>(e.rcx));
      answer(g, ghcb_rax, r.eax);
      answer(g, ghcb_rbx, r.ebx);
      answer(g, ghcb_rcx, r.ecx);
      answer(g, ghcb_rdx, r.edx);
      break;
    }
    case 0x7b: {
      // Info 0x03f80011 means port 0x3f8, direction in, size 1; with bit 2 also set it would be a
      // string transfer.
      const uint16_t port = static_cast<uint16_t>(e.info1 >> 16);
      const bool in = e.info1 & 1;
      const unsigned size = (e.info1 >> 4) & 7;
      if (e.info1 & 4) {
        // The scratch field is used as a host address. The buffer there must hold info2 elements
        // of size bytes each, lowest byte first; every element is logged as its own exchange.
        auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.scratch));
        for (uint64_t i = 0; i < e.info2; ++i) {
          uint32_t value = 0;
          if (in) {
            value = fake_device_port_in(port, size);
            for (unsigned b = 0; b < size; ++b) buffer[i * size + b] = static_cast<uint8_t>(value >> 8 * b);
          } else {
            for (unsigned b = 0; b < size; ++b) value |= uint32_t{buffer[i * size + b]} << 8 * b;
            fake_device_port_out(port, value, size);
          }
          p.ports.push_back({port, in, size, value});
        }
      } else if (in) {
        const uint32_t value = fake_device_port_in(port, size);
        p.ports.push_back({port, true, size, value});
        answer(g, ghcb_rax, value);
      } else {
        const uint32_t value = static_cast<uint32_t>(e.rax);
        fake_device_port_out(port, value, size);
        p.ports.push_back({port, false, size, value});
      }
      break;
    }
    case 0x6e:
    case 0x87:
      answer(g, ghcb_rax, p.tsc & 0xffffffff);
      answer(g, ghcb_rdx, p.tsc >> 32);
      if (e.exit_code == 0x87) answer(g, ghcb_rcx, p.tsc_aux);
      break;
    default: known = false; break;
  }
  ghcb_set(g, ghcb_exit_info_1, known ? 0 : 1);
}

void vmgexit() {
  // Nonzero low 12 bits mark a protocol request, whose response overwrites the MSR. Otherwise the
  // value is the address of the block, which therefore has to be 4 KiB aligned.
  const uint64_t msr = hw_read_msr(msr_ghcb);
  if (msr & 0xfff)
    hw_write_msr(msr_ghcb, msr_protocol(msr));
  else
    ghcb_exit(reinterpret_cast<ghcb_block*>(static_cast<uintptr_t>(msr)));
}

// Returns true when the page already was in the requested state, so validating the same page twice
// reports true the second time.
bool change_validation(uint64_t address, bool validate) {
  fake_rmp_page& page = platform().rmp[address & ~uint64_t{0xfff}];
  const bool unchanged = page.validated == validate;
  page.validated = validate;
  return unchanged;
}

void svsm_call(uint64_t registers[5]) {
  fake_sev_platform& p = platform();
  if ((hw_read_msr(msr_ghcb) & 0xfff) != 0x016) {
    fprintf(stderr, "fake hypervisor: SVSM call without a VMPL request\n");
    abort();
  }
  // The second register points 8 bytes into the area: the pending byte lies at offset 0, a 16-bit
  // field at 8 and the page entry at 16.
  const uint64_t area = registers[1] - 8;
  auto* bytes = static_cast<volatile uint8_t*>(hw_fixed_memory(area, 24));
  fake_svsm_call call{registers[0], registers[1], *reinterpret_cast<volatile uint64_t*>(bytes + 16),
                      *reinterpret_cast<volatile uint16_t*>(bytes + 8)};
  p.svsm_calls.push_back(call);
  // Results queued by the test are used up in order; an empty queue means success.
  uint64_t result = 0;
  if (!p.svsm_results.empty()) {
    result = p.svsm_results.front();
    p.svsm_results.pop_front();
  }
  // Only a successful call touches the page state. Entry 0x200004 has bit 2 set and so validates
  // page 0x200000.
  if (result == 0) change_validation(call.entry & ~uint64_t{0xfff}, (call.entry >> 2) & 1);
  registers[0] = result;
  if (!p.svsm_leaves_pending) bytes[0] = 0;
  // The response code replaces the request in the MSR, so the check above makes the guest write a
  // new request before each call.
  hw_write_msr(msr_ghcb, p.wrong_code_for.count(0x016) ? 0xfff : 0x017);
}

}  // namespace

fake_sev_platform& fake_sev() { return platform(); }

void fake_sev_attach() {
  // Attaching discards earlier settings and logs, so a test configures fake_sev() afterwards. The
  // object is assigned in place, which keeps references to it usable.
  platform() = fake_sev_platform{};
  fake_processor& cpu = fake_cpu();
  cpu.on_vmgexit = vmgexit;
  cpu.on_vmgexit_with_registers = svsm_call;
  cpu.on_pvalidate = [](uint64_t address, bool, bool validate) -> pvalidate_result {
    fake_sev_platform& p = platform();
    p.pvalidates.emplace_back(address, validate);
    // A page that no state change made private is refused with 1, though the attempt is logged.
    // The size flag is ignored: one call covers one 4 KiB page.
    if (!p.rmp[address & ~uint64_t{0xfff}].private_page) return {1, false};  // not assigned to the guest
    return {0, change_validation(address, validate)};
  };
  cpu.on_rmpadjust = [](uint64_t, bool, uint64_t) -> uint32_t { return platform().vmpl == 0 ? 0 : 1; };
}

std::string fake_sev_port_output(uint16_t port) {
  std::string out;
  // Reads and wider writes are skipped; single bytes from string writes count too, in the order
  // they were sent.
  for (const fake_port_exchange& e : platform().ports)
    if (e.port == port && !e.in && e.size == 1) out.push_back(static_cast<char>(e.value));
  return out;
}
