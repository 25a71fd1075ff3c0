#include "random_placement.h"

// Both addresses stay as the caller set them: the load address and the
// linked virtual address.
void choose_random_placement(const uint8_t*, uint64_t, uint64_t*, uint64_t, uint64_t*) {}
