/* The probe kernel: linked at physical 16 MiB and virtual
   0xffffffff81000000 like any kernel proper the image carries.
   Segments, each starting on a 2 MiB boundary:
     text    (R X)  entry and the code that runs at the virtual address
     rodata  (R)
     init    (R X)  code that also runs from the identity map
     data    (R W)  references, blob, then the zero-initialised data */

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(probe_entry_physical)

PROBE_VIRTUAL_BASE = 0xffffffff81000000;
PROBE_MAP_OFFSET = 0xffffffff80000000;

/* Absolute: references to it must stay as linked. */
probe_absolute_value = 0x0123456789abcdef;

PHDRS {
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  init PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS {
  . = PROBE_VIRTUAL_BASE;
  _text = .;
  .text : AT(ADDR(.text) - PROBE_MAP_OFFSET) {
    KEEP(*(.head.text))
    *(.text .text.*)
  } :text

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - PROBE_MAP_OFFSET) {
    *(.rodata .rodata.*)
  } :rodata

  . = ALIGN(0x200000);
  .init.text : AT(ADDR(.init.text) - PROBE_MAP_OFFSET) {
    *(.init.text)
  } :init

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - PROBE_MAP_OFFSET) {
    *(.data .data.*)
  } :data
  .bss : AT(ADDR(.bss) - PROBE_MAP_OFFSET) {
    . = ALIGN(64);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(64);
    __bss_end = .;
  } :data
  _end = .;

  .got : { *(.got) *(.got.plt) *(.igot.plt) }

  /DISCARD/ : {
    *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.interp) *(.dynamic)
  }
}

probe_entry_physical = probe_entry - PROBE_MAP_OFFSET;

/* Every address in the probe is reached PC-relative or through a
   relocation the image applies; the linker must not add tables of its own. */
ASSERT(SIZEOF(.got) == 0, "the probe must not use a GOT")
