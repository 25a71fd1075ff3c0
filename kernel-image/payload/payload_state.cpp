// The payload road's variables (see payload_state.h), all
// zero-initialised.
#include "payload_state.h"

boot_heap_state boot_heap;

alignas(16) uint8_t boot_heap_area[boot_heap_size];
