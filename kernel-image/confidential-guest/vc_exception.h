// Handlers of the #VC exception (vector 29) of SEV-ES guests. This image
// does not run as an SEV-ES guest yet, so a #VC can only mean that it runs
// where it cannot: the handlers stop the processor.
#pragma once

#include <stdint.h>

#include "exception_frame.h"

extern "C" {
// Entered through vc_entry_early (before the self-move) and vc_entry.
void handle_vc_exception_early(exception_register_frame* frame, uint64_t exit_code);
void handle_vc_exception(exception_register_frame* frame, uint64_t exit_code);

// 32-bit code for the 32-bit entry (vc_exception32.S): loads a table with
// the #VC gate for CPUID under SEV-ES. cdecl, keeps ebx, esi, edi, ebp.
__attribute__((visibility("hidden"))) void load_vc_idt_32();
}
