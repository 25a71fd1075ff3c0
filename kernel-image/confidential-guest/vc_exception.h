// Handlers of the #VC exception (vector 29) of SEV-ES and SEV-SNP guests,
// which emulate intercepted instructions by asking the hypervisor: CPUID
// (from the SNP CPUID table where there is one), and after the self-move
// also RDTSC, RDTSCP and port I/O. Anything else, and every failure, ends
// the guest with reason (0, 0).
#pragma once

#include <stdint.h>

#include "exception_frame.h"
#include "instruction_decoder.h"

// One CPUID question and its answer.
struct cpuid_leaf_request {
  uint32_t function, subleaf;
  uint32_t eax, ebx, ecx, edx;
};

// Fills a request with the hypervisor's answer.
using cpuid_hypervisor_callback = void (*)(void* context, cpuid_leaf_request* request);

// What one #VC exception works on.
struct emulation_context {
  exception_register_frame* frame;
  decoded_instruction instruction;
};

// SVM exit codes the handlers meet.
enum : uint64_t {
  exit_code_rdtsc = 0x6e,
  exit_code_cpuid = 0x72,
  exit_code_ioio = 0x7b,
  exit_code_msr = 0x7c,
  exit_code_rdtscp = 0x87,
};

// Whether CPUID leaf's results depend on the subleaf.
bool cpuid_leaf_is_indexed(uint32_t leaf);

// The four registers through GHCB MSR requests: 0, -5 (a response with the
// wrong code) or -22 (an indexed leaf with a subleaf other than 0).
int ghcb_msr_cpuid(cpuid_leaf_request* request);

// The answer from cpuid_table_copy: 0, -95 (no table: ask the hypervisor)
// or -22; callback fills in what only the hypervisor knows.
int lookup_cpuid_table(cpuid_hypervisor_callback callback, void* context, cpuid_leaf_request* request);

// The callbacks of the two 64-bit handlers.
void cpuid_via_msr_or_terminate(void* context, cpuid_leaf_request* request);
void cpuid_via_ghcb(void* context, cpuid_leaf_request* request);

// Decodes the 15 bytes at the saved RIP as 64-bit code: 0, or 3 when the
// instruction cannot be decoded whole.
int decode_faulting_instruction(emulation_context* context);

// The IOIO exit information of a decoded port instruction (port from the
// immediate or the frame's RDX).
uint64_t ioio_exit_information(const emulation_context* context);

extern "C" {
// Entered through vc_entry_early (before the self-move) and vc_entry.
void handle_vc_exception_early(exception_register_frame* frame, uint64_t exit_code);
void handle_vc_exception(exception_register_frame* frame, uint64_t exit_code);

// 32-bit code for the 32-bit entry (vc_exception32.S): loads a table with
// the #VC gate for CPUID under SEV-ES. cdecl, keeps ebx, esi, edi, ebp.
__attribute__((visibility("hidden"))) void load_vc_idt_32();
}
