/* The 32-bit processor check as one flat blob: the routine first, so that
   the blob's start is its entry; nothing that needs an address fixed at
   link time. blob_base is set on the command line. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_Z19verify_cpu_baselinev)
SECTIONS {
  . = blob_base;
  .text : {
    *(.text._Z19verify_cpu_baselinev)
    *(.text .text.*)
    *(.rodata .rodata.*)
  }
  .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
ASSERT(SIZEOF(.data) == 0, "the 32-bit processor check must not use writable data");
