// Memory-encryption queries of the 32-bit entry, in 32-bit protected mode.
// Without SEV support both find nothing to do.
	.code32
	.text

	.globl query_encryption_bit
	.type query_encryption_bit, @function
query_encryption_bit:
	xorl %eax, %eax		// no encryption bit
	ret
	.size query_encryption_bit, . - query_encryption_bit

	.globl verify_encryption_bit_32
	.type verify_encryption_bit_32, @function
verify_encryption_bit_32:
	ret
	.size verify_encryption_bit_32, . - verify_encryption_bit_32

	.section .note.GNU-stack, "", @progbits
