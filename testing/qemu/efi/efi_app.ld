/* UEFI applications of the test machinery: a position-independent ELF64
   whose sections objcopy turns into PE32+ sections. Code and data are
   reached RIP-relative only, so the image needs no base relocations; the
   empty .reloc section tells the firmware's loader that it may place the
   image anywhere. */
ENTRY(efi_main)

SECTIONS
{
  . = 0x1000;
  .text : ALIGN(0x1000) { *(.text .text.*) }
  .rodata : ALIGN(0x1000) { *(.rodata .rodata.*) }
  .data : ALIGN(0x1000) {
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
  }
  .reloc : ALIGN(0x1000) { LONG(0) LONG(8) }
  .rela.dyn : { *(.rela.*) }
  ASSERT(SIZEOF(.rela.dyn) == 0, "UEFI test applications must not need run-time relocations")
  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame*) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.interp) }
}
