// What the confidential-guest code needs of the identity page tables of
// the boot-protocol run-time (boot-runtime/identity_map.h, which defines
// them): adding a range, and changing one 4 KiB page's mapping. Only the
// routines that run after the image has built its tables call them (the
// GHCB page's set-up and shutdown, the SNP additions to new tables), and
// they live in files of their own: the UEFI stub links the rest of this
// layer without the run-time.
#pragma once

#include <stdint.h>

// Maps [start aligned down, end aligned up to 2 MiB); halts when the page
// pool runs out.
void add_identity_range(uint64_t start, uint64_t end);
// 0, or -12 when the page's mapping cannot be changed.
int set_page_decrypted(uint64_t address);
int set_page_encrypted(uint64_t address);
int set_page_non_present(uint64_t address);
