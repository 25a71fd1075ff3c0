// The entries of the 32-bit SEV blob, first in it: one five-byte relative
// jump per routine, so that the 32-bit entry reaches each at a fixed
// offset from the blob's start (sev_guest32.S) wherever the blob lies.
	.code32
	.section .text.sev_guest32_entries, "ax", @progbits
	jmp	encryption_bit_position		// +0
	jmp	cpuid_via_msr_32		// +5

	.section .note.GNU-stack, "", @progbits
