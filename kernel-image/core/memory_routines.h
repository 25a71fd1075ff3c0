// The freestanding byte and text routines of the image. The image links no
// C library; compiler_memory_symbols.cpp gives it the memcpy, memmove,
// memset and memcmp symbols the compiler may emit, on top of these. Host
// builds link the C library's and never compile that file.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes.
void* memory_copy(void* dest, const void* src, size_t n);  // forward; no overlap
void* memory_move(void* dest, const void* src, size_t n);  // overlap-safe
void* memory_fill(void* dest, int byte, size_t n);
int memory_compare(const void* a, const void* b, size_t n);

// NUL-terminated texts.
size_t string_length(const char* text);
size_t string_length_bounded(const char* text, size_t max);
int string_compare(const char* a, const char* b);
int string_compare_bounded(const char* a, const char* b, size_t n);
// First occurrence of needle in haystack, or null; an empty needle matches at once.
const char* string_find(const char* haystack, const char* needle);
// First occurrence of c (converted to char) in text, the terminating NUL included; or null.
const char* string_find_char(const char* text, int c);
