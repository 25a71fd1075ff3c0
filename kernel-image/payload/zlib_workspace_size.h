/* Bytes zlib's raw inflate allocates for its state (and nothing else, as
   long as the whole stream is inflated in one call with Z_FINISH). */
#ifndef MALVEN_ZLIB_WORKSPACE_SIZE_H
#define MALVEN_ZLIB_WORKSPACE_SIZE_H

#ifdef __cplusplus
extern "C" {
#endif
unsigned long zlib_inflate_state_size(void);
#ifdef __cplusplus
}
#endif

#endif
