/* Forced into every zlib source the image compiles (with Z_SOLO and
   HAVE_MEMCPY): zlib then copies and clears through these, which the image
   provides itself and host builds take from the C library. */
#ifndef MALVEN_ZLIB_FREESTANDING_H
#define MALVEN_ZLIB_FREESTANDING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void* memcpy(void* dest, const void* src, size_t n);
void* memset(void* dest, int byte, size_t n);
int memcmp(const void* a, const void* b, size_t n);
#ifdef __cplusplus
}
#endif

#endif
