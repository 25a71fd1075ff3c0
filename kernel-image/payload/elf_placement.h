// Moves the inflated kernel's loadable segments to their link-time
// positions inside the output buffer.
#pragma once

#include <stdint.h>

struct placed_kernel {
  uint64_t entry;  // e_entry (physical, as linked)
  // End of the ELF image's file extent inside the output buffer: the end
  // of the header tables or the largest p_offset + p_filesz of a loadable
  // segment with file contents, whichever is larger. What lies beyond it is the relocation
  // table.
  uint64_t image_extent;
};

// output holds decompressed_length inflated bytes in a buffer of
// buffer_size bytes. Checks the ELF header and every loadable segment
// against both ("Kernel is not a valid ELF file"), copies the program
// headers to the boot heap ("Failed to allocate space for phdrs"), and
// moves each PT_LOAD segment's p_filesz bytes from p_offset to p_paddr -
// 16 MiB, in table order, after checking that p_align is a multiple of
// 2 MiB ("Alignment of LOAD segment isn't multiple of 2MB"). Failures halt
// through fatal_error_halt. The zero-initialised part (p_memsz beyond
// p_filesz) is left as it is.
placed_kernel place_elf_segments(uint8_t* output, uint64_t decompressed_length, uint64_t buffer_size);
