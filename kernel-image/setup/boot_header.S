// The first sector of the image and the set-up header that continues into
// the second: what a boot loader reads to learn how to load the image.
// Offsets are file offsets (the set-up is linked at 0). Fields that depend
// on the linked protected-mode image and on the kernel proper (syssize,
// payload, init_size, hand-over and image-info offsets) are 0 here and
// written by `kimage build`. The bytes below 0x1f1 are left for the
// PE/COFF header of the UEFI stub.

	.code16
	.section .boot_header, "a", @progbits

	.globl boot_sector
boot_sector:
	.org 0x1f1
setup_sects:		.byte setup_sector_count	// sectors after the first
root_flags:		.word 1
syssize:		.long 0				// kimage: protected-mode size / 16
ram_size:		.word 0
vid_mode:		.word 0xffff			// normal text mode
root_dev:		.word 0
boot_flag:		.word 0xaa55

	// 0x200: the loader jumps here (CS = set-up segment + 0x20, IP = 0).
	.byte 0xeb, real_mode_setup_entry - 1f
1:
header:			.ascii "HdrS"
version:		.word 0x020f			// boot protocol 2.15
realmode_swtch:		.long 0
start_sys_seg:		.word 0x1000
kernel_version:		.word setup_banner - 0x200	// kimage writes the text
type_of_loader:		.byte 0
loadflags:		.byte 0x01			// protected-mode image loaded high
setup_move_size:	.word 0x8000
code32_start:		.long 0x100000
ramdisk_image:		.long 0
ramdisk_size:		.long 0
bootsect_kludge:	.long 0
heap_end_ptr:		.word 0x5500
ext_loader_ver:		.byte 0
ext_loader_type:	.byte 0
cmd_line_ptr:		.long 0
initrd_addr_max:	.long 0x7fffffff
kernel_alignment:	.long 0x200000
relocatable_kernel:	.byte 1
min_alignment:		.byte 21			// 2 MiB as a power of two
// 64-bit entry at +0x200, loadable above 4 GiB, 64-bit EFI hand-over,
// EFI kexec, 5-level paging supported and enabled. kimage would clear the
// two EFI bits for an image linked without the UEFI stub's hand-over entry.
xloadflags:		.word 0x7b
cmdline_size:		.long 2047
hardware_subarch:	.long 0
hardware_subarch_data:	.quad 0
payload_offset:		.long 0				// kimage
payload_length:		.long 0				// kimage
setup_data:		.quad 0
pref_address:		.quad 0x1000000
init_size:		.long 0				// kimage
handover_offset:	.long 0				// kimage
kernel_info_offset:	.long 0				// kimage
	.globl boot_header_end
boot_header_end:

	.section .note.GNU-stack, "", @progbits
