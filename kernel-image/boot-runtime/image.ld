/* The protected-mode image: everything from _head on. kimage links it per
   kernel proper (the payload sits between the entries and the code), at
   any base: the image is position independent, and linking it at two
   bases must give the same bytes.

   Input beside the image's own objects, made by kimage:
     kimage-payload.bin    the gzip member (raw bytes)
     kimage-constants.bin  the build_constant_record and the relocation span

   Memory from _head (the file holds it up to image_initialised_end):
     _head               32-bit entry
     _head + 0x200       64-bit entry
                         payload
     image_code_start    code (the relocated entry first)
     image_rodata_start  read-only data
     image_records       build constants, relocation span, layout facts,
                         image_info_record (at image_records + 80)
     image_sbat_start    the SBAT record, one page (filled by kimage)
     image_data_start    initialised data, 4 KiB aligned
     image_copied_end    = zero_initialised_start: boot stack (16 KiB),
                         zero-initialised data
     page_table_area     4 KiB aligned, 0x20000 bytes
     paging_switch_top_page, then image_memory_end */

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(protected_mode_entry)

SECTIONS {
  . = image_link_base;
  HIDDEN(_head = .);

  .head : {
    KEEP(*(.head.entry32))
    HIDDEN(entry32_end = .);
    . = 0x200;
    KEEP(*(.head.entry64))
  }

  .payload : {
    HIDDEN(image_payload_start = .);
    KEEP(*kimage-payload.bin(.data))
    HIDDEN(image_payload_end = .);
  }

  .text ALIGN(64) : {
    HIDDEN(image_code_start = .);
    KEEP(*(.text.relocated_entry))
    *(.text .text.*)
  }

  .rodata : {
    HIDDEN(image_rodata_start = .);
    *(.rodata .rodata.*)
  }

  /* Facts about this image at a fixed place before the image_info_record,
     for kimage check and the tools that rewrite an image's payload. */
  .records ALIGN(64) : {
    HIDDEN(image_records = .);
    HIDDEN(build_constants = .);
    HIDDEN(image_relocation_span_constant = . + 48);
    KEEP(*kimage-constants.bin(.data))
    ASSERT(. - image_records == 56, "the build constants and the span take 56 bytes");
    LONG(image_code_start - _head)
    LONG(handover_entry_64 - _head)
    LONG(image_memory_end - _head)
    LONG(image_copied_end - _head)
    LONG(zero_initialised_start - _head)
    LONG(zero_initialised_end - _head)
    . = 80;
    HIDDEN(image_info_record_start = .);
    KEEP(*(.image_info_record))
    HIDDEN(image_records_end = .);
  }

  /* The Secure Boot Advanced Targeting record of the image as a UEFI
     application: one page, filled by kimage, between the read-only part
     and the data so that each has its own PE section. */
  .sbat ALIGN(4096) : {
    HIDDEN(image_sbat_start = .);
    BYTE(0)
    . = image_sbat_start + 0x1000;
  } =0

  .data ALIGN(4096) : {
    HIDDEN(image_data_start = .);
    *(.data .data.*)
  }
  HIDDEN(image_initialised_end = .);

  . = ALIGN(4096);
  HIDDEN(image_copied_end = .);
  HIDDEN(zero_initialised_start = .);
  .bss (NOLOAD) : {
    . += 0x4000;
    HIDDEN(boot_stack_top = .);
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(64);
  }
  HIDDEN(zero_initialised_end = .);

  . = ALIGN(4096);
  HIDDEN(page_table_area = .);
  . += 0x20000;
  HIDDEN(paging_switch_top_page = .);
  . += 0x1000;
  HIDDEN(image_memory_end = .);

  /* What the linker makes for a position-independent executable, after
     the image: none of it is part of the file, and none of it may be
     needed (the image applies no relocations to itself). */
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rela.dyn : { *(.rela.*) }
  .got : { *(.got) *(.got.plt) *(.igot.plt) }

  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.interp) }
}

ASSERT(protected_mode_entry == _head, "the 32-bit entry must be at _head")
ASSERT(entry32_end - _head <= 0x200, "the 32-bit entry must end before _head + 0x200")
ASSERT(long_mode_entry == _head + 0x200, "the 64-bit entry must be at _head + 0x200")
ASSERT(boot_gdt - boot_gdt64_descriptor == 0x10, "the GDT follows its 64-bit descriptor by 16 bytes")
ASSERT(relocated_entry == image_code_start, "the relocated entry must be the first code")
ASSERT(image_info_record_start - image_records == 80, "the image_info_record follows the records")
ASSERT(image_data_start == image_sbat_start + 0x1000, "the data follows the SBAT page")
ASSERT(zero_initialised_start == image_copied_end, "zero-initialised data follows the copied part")
ASSERT(boot_stack_top - zero_initialised_start == 0x4000, "the boot stack is the first 16 KiB")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must need no run-time relocation")
ASSERT(SIZEOF(.got) == 0, "the image must not use a global offset table")

/* The memory-encryption state is set before the self-move, which copies
   the image only up to its initialised data; the moved image then clears
   its zero-initialised data. Each of these must lie in the copied part. */
ASSERT(memory_encryption_status < zero_initialised_start, "memory_encryption_status must be initialised data")
ASSERT(memory_encryption_mask < zero_initialised_start, "memory_encryption_mask must be initialised data")
ASSERT(evict_after_validate < zero_initialised_start, "evict_after_validate must be initialised data")
ASSERT(ghcb_protocol_version < zero_initialised_start, "ghcb_protocol_version must be initialised data")
ASSERT(svsm_guest_vmpl < zero_initialised_start, "svsm_guest_vmpl must be initialised data")
ASSERT(svsm_calling_area_address < zero_initialised_start, "svsm_calling_area_address must be initialised data")
ASSERT(snp_guest_detected < zero_initialised_start, "snp_guest_detected must be initialised data")
ASSERT(cpuid_table_copy + 3088 <= zero_initialised_start, "cpuid_table_copy must be initialised data")
ASSERT(cpuid_standard_max < zero_initialised_start, "cpuid_standard_max must be initialised data")
ASSERT(cpuid_hypervisor_max < zero_initialised_start, "cpuid_hypervisor_max must be initialised data")
ASSERT(cpuid_extended_max < zero_initialised_start, "cpuid_extended_max must be initialised data")
