// Intel TDX guest support: detection, the early console's port operations
// as requests to the host (TDVMCALL), and the acceptance of memory with
// the TDX module's page-accept call.
#pragma once

#include <stdint.h>

#include "hardware.h"

// Cached answer of the TDX test for memory acceptance.
extern uint8_t tdx_guest_checked;
extern uint8_t tdx_guest_present;
// Set once a TDVMCALL failed inside the TDX module: from then on the port
// operations drop writes and read 0xff, so that the fatal message that
// follows cannot fail (and recurse) again.
extern uint8_t tdx_ports_failed;

// TDCALL leaves.
enum : uint64_t { tdcall_vp_vmcall = 0, tdcall_mem_page_accept = 6 };
// The registers a TDVMCALL exposes to the host: RDX, RBX, RSI, RDI, R8-R15.
inline constexpr uint64_t tdvmcall_exposed_registers = 0xffcc;
inline constexpr uint64_t tdvmcall_port_io = 30;

// CPUID leaf 0x21 subleaf 0 names "IntelTDX    " in EBX, EDX, ECX.
bool tdx_signature_present();

// On a TDX guest replaces the port_access_table's three entries by the
// operations below. Called right after the defaults are installed.
void detect_tdx_guest();

uint8_t tdx_port_in_byte(uint16_t port);  // 0xff when the host refuses
void tdx_port_out_byte(uint8_t value, uint16_t port);
void tdx_port_out_word(uint16_t value, uint16_t port);

// TDVMCALL with the whole block (RCX set to the exposed registers); the
// host's status (R10). A failing TDCALL halts with "TDVMCALL failed. TDX
// module bug?".
uint64_t tdvmcall_checked(tdx_call_registers* registers);
[[noreturn]] void tdvmcall_failed();

// Accepts [start, end) in the largest pages that fit (1 GiB, 2 MiB,
// 4 KiB), falling back to smaller ones when the module refuses; false when
// a 4 KiB page is refused or the range does not end on a 4 KiB boundary.
bool tdx_accept_range(uint64_t start, uint64_t end);
