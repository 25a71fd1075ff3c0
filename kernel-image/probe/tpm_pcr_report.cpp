#include "tpm_pcr_report.h"

#include <stdint.h>

#include "physical_memory.h"
#include "probe_report.h"

namespace {

// The CRB registers of locality 0 (TCG PC Client Platform TPM Profile).
constexpr uint64_t crb_base = 0xfed40000;
constexpr uint64_t crb_size = 0x1000;
constexpr uint64_t loc_ctrl = 0x08;
constexpr uint64_t loc_sts = 0x0c;
constexpr uint64_t interface_id = 0x30;
constexpr uint64_t ctrl_req = 0x40;
constexpr uint64_t ctrl_start = 0x4c;
constexpr uint64_t ctrl_cmd_size = 0x58;
constexpr uint64_t ctrl_cmd_laddr = 0x5c;
constexpr uint64_t ctrl_cmd_haddr = 0x60;
constexpr uint64_t ctrl_rsp_size = 0x64;
constexpr uint64_t ctrl_rsp_addr = 0x68;
constexpr uint32_t request_access = 1, granted = 1, cmd_ready = 1, start = 1;
constexpr uint32_t interface_type_crb = 1;
constexpr unsigned poll_limit = 10000000;

// TPM2_PCR_Read of PCR 9 in the SHA-256 bank (big-endian fields): no
// sessions, size 20, command code 0x17e, one selection of three bytes.
constexpr uint8_t pcr_read_command[20] = {0x80, 0x01, 0, 0, 0, 20,   0, 0, 0x01, 0x7e,
                                          0,    0,    0, 1, 0, 0x0b, 3, 0, 0x02, 0};
// The response: header (10), update counter (4), the selection (10), the
// digest count (4), the digest's size (2) and the digest.
constexpr uint64_t digest_size_at = 28;
constexpr uint64_t digest_at = 30;
constexpr uint32_t sha256_size = 32;

uint32_t reg(uint64_t offset) { return *reinterpret_cast<volatile uint32_t*>(crb_base + offset); }
void set_reg(uint64_t offset, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(crb_base + offset) = value; }

bool wait_until(uint64_t offset, uint32_t mask, uint32_t value) {
  for (unsigned i = 0; i < poll_limit; ++i)
    if ((reg(offset) & mask) == value) return true;
  return false;
}

uint32_t be32(uint64_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | *reinterpret_cast<volatile uint8_t*>(at + i);
  return v;
}

}  // namespace

void report_tpm_pcr9() {
  map_or_fail(crb_base, crb_size);
  if ((reg(interface_id) & 0xf) != interface_type_crb || reg(interface_id) == 0xffffffff) return;
  set_reg(loc_ctrl, request_access);
  if (!wait_until(loc_sts, granted, granted)) return report_raw("pcr9_sha256", "no-locality");
  set_reg(ctrl_req, cmd_ready);
  if (!wait_until(ctrl_req, cmd_ready, 0)) return report_raw("pcr9_sha256", "not-ready");

  const uint64_t command = reg(ctrl_cmd_laddr) | uint64_t{reg(ctrl_cmd_haddr)} << 32;
  const uint64_t response = reg(ctrl_rsp_addr) | uint64_t{reg(ctrl_rsp_addr + 4)} << 32;
  if (reg(ctrl_cmd_size) < sizeof pcr_read_command || reg(ctrl_rsp_size) < digest_at + sha256_size)
    return report_raw("pcr9_sha256", "small-buffers");
  map_or_fail(command, sizeof pcr_read_command);
  map_or_fail(response, digest_at + sha256_size);
  for (unsigned i = 0; i < sizeof pcr_read_command; ++i)
    *reinterpret_cast<volatile uint8_t*>(command + i) = pcr_read_command[i];
  set_reg(ctrl_start, start);
  if (!wait_until(ctrl_start, start, 0)) return report_raw("pcr9_sha256", "no-response");

  if (be32(response + 6) != 0) return report_hex("pcr9_sha256_error", be32(response + 6));
  const auto size = static_cast<uint32_t>(be32(response + digest_size_at - 2) & 0xffff);
  if (size != sha256_size) return report_raw("pcr9_sha256", "no-sha256-bank");
  char hex[2 * sha256_size + 1];
  for (uint32_t i = 0; i < sha256_size; ++i) {
    const uint8_t b = *reinterpret_cast<volatile uint8_t*>(response + digest_at + i);
    hex[2 * i] = "0123456789abcdef"[b >> 4];
    hex[2 * i + 1] = "0123456789abcdef"[b & 15];
  }
  hex[2 * sha256_size] = 0;
  report_raw("pcr9_sha256", hex);
}
