/* The Multiboot self-test payload: one ELF32 executable at 1 MiB, the
   Multiboot header first so that it lies within the first 8 KiB. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(multiboot_entry)

SECTIONS
{
  . = 0x100000;
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame*) }
}
