// The four routines a compiler may call on its own even in freestanding
// code (structure copies, large initialisations). Only the image links
// this file; host builds use the C library's.
#include "memory_routines.h"

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) { return memory_copy(dest, src, n); }

void* memmove(void* dest, const void* src, size_t n) { return memory_move(dest, src, n); }

void* memset(void* dest, int byte, size_t n) { return memory_fill(dest, byte, n); }

int memcmp(const void* a, const void* b, size_t n) { return memory_compare(a, b, n); }

}  // extern "C"
