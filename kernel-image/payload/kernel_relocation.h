// Adjusts the placed kernel for a virtual address other than the one it
// was linked for, from the relocation table at the end of the inflated
// data.
#pragma once

#include <stdint.h>

// The table (32-bit words: 0, the 64-bit list, 0, the 32-bit list) ends at
// output + decompressed_length and is read backwards from its last word:
// first the 32-bit list up to a zero word, then the 64-bit list up to the
// next. Each entry is the low 32 bits of a field's link-time virtual
// address; the field at output + 0x7f000000 + the entry sign-extended must
// lie in [output, output + relocation_span] ("32-bit relocation outside of
// kernel!\n", "64-bit relocation outside of kernel!\n"). 32-bit fields get
// the low half of delta added, 64-bit fields all of it. The walk never
// reads below output + image_extent, the end of the ELF image ("Relocation
// table overruns the kernel image!\n"). Failures halt through
// fatal_error_halt.
void relocate_kernel(uint8_t* output, uint64_t decompressed_length, uint64_t image_extent, uint64_t relocation_span,
                     uint64_t delta);
