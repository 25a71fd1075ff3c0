/* Size of zlib's inflate state, the one block its inflateInit2 asks the
   allocation hook for. Compiled against the zlib sources in use. */
#include "zutil.h"
#include "inftrees.h"
#include "inflate.h"

#include "zlib_workspace_size.h"

unsigned long zlib_inflate_state_size(void) { return sizeof(struct inflate_state); }
