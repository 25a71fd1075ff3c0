// What the exception entry stubs save on the interrupted stack: the
// general registers pushed by the stub, the error code, and what the
// processor pushed. Handlers read and change the interrupted code's
// registers through it.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct exception_register_frame {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
  uint64_t rax, rcx, rdx, rsi, rdi;
  uint64_t error_code;
  uint64_t rip, cs, rflags, rsp, ss;
};

static_assert(offsetof(exception_register_frame, r15) == 0);
static_assert(offsetof(exception_register_frame, rdi) == 14 * 8);
static_assert(offsetof(exception_register_frame, error_code) == 15 * 8);
static_assert(offsetof(exception_register_frame, rip) == 16 * 8);
static_assert(sizeof(exception_register_frame) == 21 * 8);
