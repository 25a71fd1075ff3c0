/* The set-up sectors: the first sector with the set-up header, the header
   continuation with the 16-bit entry, the set-up's code and data, and the
   banner slot, padded to (setup_sector_count + 1) sectors; then the
   zero-initialised data up to the heap. Linked at 0: offsets are file
   offsets and offsets inside the set-up segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(real_mode_setup_entry)

setup_sector_count = 31;
setup_header = 0x1f1;
setup_signature = 0x3f78;
setup_bss_start = 0x3f80;
setup_heap_start = 0x5300;
setup_bss_size = setup_heap_start - setup_bss_start;

SECTIONS {
  . = 0;
  .boot_header : { KEEP(*(.boot_header)) }
  ASSERT(boot_header_end == 0x26c, "the set-up header must end at 0x26c")
  .setup_entry : { KEEP(*(.setup_entry)) }
  ASSERT(real_mode_setup_entry == 0x26c, "the jump at 0x200 leads to 0x26c")
  ASSERT(setup_entry_end <= 5 * 512, "the signature check must lie in the first five sectors")
  .setup_code : {
    *(.setup_rodata) *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*)
  }
  ASSERT(. <= setup_signature - 0x178, "set-up code and data must end below the banner slot")

  /* The banner slot and the signature that proves every set-up sector was
     loaded, at the end of the set-up's data. */
  . = setup_signature - 0x178;
  .setup_banner : {
    setup_banner = .;
    . += 0x178;
  } =0
  ASSERT(setup_banner == 0x3e00 && SIZEOF(.setup_banner) == 0x178,
         "the banner slot is where setup_layout.h tells the image tools")
  .setup_signature : { LONG(0x5a5aaa55) }
  ASSERT(. <= setup_bss_start, "the zero-initialised data begins after the signature")
  /* The file is padded with zeros to (setup_sector_count + 1) sectors when
     it is cut (objcopy --pad-to); the zero-initialised data overlays that
     padding in memory. */
  setup_file_size = (setup_sector_count + 1) * 512;

  .bss setup_bss_start (NOLOAD) : { *(.bss .bss.* COMMON) }
  ASSERT(. <= setup_heap_start, "zero-initialised data must fit below the heap")

  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.rel.*) }
}
