/* The 32-bit SEV blob: its entry jumps first, then the code; nothing that
   needs an address fixed at link time, no writable data. blob_base is set
   on the command line. The jumps are kept by name: the link drops what
   nothing reaches, and only the 32-bit entry, outside the blob, calls
   them. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(encryption_bit_position)
SECTIONS {
  . = blob_base;
  .text : {
    KEEP(*(.text.sev_guest32_entries))
    *(.text .text.*)
    *(.rodata .rodata.*)
  }
  .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
ASSERT(SIZEOF(.data) == 0, "the 32-bit SEV blob must not use writable data")
