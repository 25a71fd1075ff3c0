#pragma once
// General services of the kernel that modules call.
#include <stddef.h>

// Fills the buffer with cryptographically strong random bytes.
extern "C" void get_random_bytes(void* buffer, size_t length);

// Voluntary preemption point: lets other work run during long loops.
extern "C" int cond_resched(void);
