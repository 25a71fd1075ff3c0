// A forward copy that refuses to smear its own source.
#pragma once

#include <stddef.h>

// Copies n bytes from src to dest. When dest lies above src by less than n
// bytes (a forward copy would read bytes it has already written), warns on
// the console ("Avoiding potentially unsafe overlapping memcpy()!") and
// moves the bytes overlap-safely instead. Returns dest.
void* copy_memory_checked(void* dest, const void* src, size_t n);
