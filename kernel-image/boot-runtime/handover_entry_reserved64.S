// A safeguard for the 64-bit EFI hand-over entry (header field
// handover_offset + 0x200): a weak definition that halts, in case the image
// is ever linked without the UEFI stub. The stub's strong handover_entry_64
// (kernel-image/efi-stub, part of every image this build makes) replaces
// it. kimage recognises this one by handover_entry_reserved and, were it
// in place, would leave the hand-over bits out of xloadflags, so that no
// loader chooses it.

	.code64
	.section .text.handover_entry_reserved, "ax", @progbits
	.weak handover_entry_64
	.globl handover_entry_reserved
	.type handover_entry_64, @function
	.balign 16
handover_entry_64:
handover_entry_reserved:
	cli
1:	hlt
	jmp	1b
	.size handover_entry_64, . - handover_entry_64

	.section .note.GNU-stack, "", @progbits
