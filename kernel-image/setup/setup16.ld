/* The set-up sectors: the first sector with the set-up header, the header
   continuation with the 16-bit entry, and the banner slot, padded to
   (setup_sector_count + 1) sectors. Linked at 0: offsets are file offsets
   and offsets inside the set-up segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(real_mode_setup_entry)

setup_sector_count = 31;

SECTIONS {
  . = 0;
  .boot_header : { KEEP(*(.boot_header)) }
  ASSERT(boot_header_end == 0x26c, "the set-up header must end at 0x26c")
  .setup_entry : { KEEP(*(.setup_entry)) }
  ASSERT(real_mode_setup_entry == 0x26c, "the jump at 0x200 leads to 0x26c")
  .setup_rodata : { *(.setup_rodata) *(.rodata .rodata.*) }

  /* The banner slot and the signature that proves every set-up sector was
     loaded, at the end of the set-up's data. */
  . = 0x3f78 - 0x178;
  .setup_banner : {
    setup_banner = .;
    . += 0x178;
  } =0
  .setup_signature : {
    LONG(0x5a5aaa55)
    . = 0x4000 - 0x3f78;
  } =0
  ASSERT(. == (setup_sector_count + 1) * 512, "the set-up must fill its sectors exactly")

  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
  .text : { *(.text) *(.data) *(.bss) }
  ASSERT(SIZEOF(.text) == 0, "set-up code belongs in its own sections")
}
