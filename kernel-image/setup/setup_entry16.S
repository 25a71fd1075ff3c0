// The 16-bit entry of the set-up, reached through the jump at 0x200. The
// 16-bit set-up itself (memory map, video, disk data, the switch to
// protected mode) is not built yet: say so through the BIOS teletype and
// halt, so that a loader that enters here (SeaBIOS -kernel, for one) stops
// with a message instead of running into whatever follows.

	.code16
	.section .setup_entry, "ax", @progbits
	.globl real_mode_setup_entry
real_mode_setup_entry:
	cli
	cld
	// The loader enters with CS = set-up segment + 0x20; our offsets
	// count from the set-up segment.
	movw	%cs, %ax
	subw	$0x20, %ax
	movw	%ax, %ds
	// Keep the loader's stack (the protocol gives us one below the heap).
	sti
	movw	$setup_not_built_message, %si
1:	lodsb
	testb	%al, %al
	jz	2f
	movb	$0x0e, %ah		// teletype output
	movw	$0x0007, %bx		// page 0, colour 7
	pushw	%si
	int	$0x10
	popw	%si
	jmp	1b
2:	cli
3:	hlt
	jmp	3b

	.section .setup_rodata, "a", @progbits
setup_not_built_message:
	.ascii "kernel-image: the 16-bit set-up is not built into this image.\r\n"
	.ascii "Start it through its 32-bit entry (GRUB's 32-bit kernel command) or\r\n"
	.asciz "its 64-bit entry.\r\n -- System halted\r\n"
