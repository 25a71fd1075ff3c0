#include "tdx_guest.h"

void detect_tdx_guest() {}
