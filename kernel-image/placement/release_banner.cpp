/*
 * Defines the build's banner text; the header's extern gives this const array external linkage.
 */
#include "release_banner.h"

const char release_banner[release_banner_size] =
    "Tevra kernel-image (malven boot chain): UEFI stub and x86 boot-protocol image "
    "around the kernel proper\n";

// A smaller array would let the fixed-length read overrun.
static_assert(release_banner_size >= release_banner_mixed_bytes);
