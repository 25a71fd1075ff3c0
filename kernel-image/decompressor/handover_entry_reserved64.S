// The 64-bit EFI hand-over entry (header field handover_offset + 0x200)
// until the UEFI stub provides it: a weak definition that halts. A strong
// handover_entry_64 linked into the image replaces it. kimage recognises
// this one by handover_entry_reserved and leaves the hand-over bits out of
// xloadflags while it is in place, so that no loader chooses it.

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
