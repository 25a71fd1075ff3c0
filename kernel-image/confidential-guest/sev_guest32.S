// Memory-encryption pieces of the 32-bit entry, in 32-bit protected mode,
// cdecl, keeping ebx, esi, edi and ebp.
//
// query_encryption_bit: the encryption bit's position, 0 without SEV; the
// decision is encryption_bit_position (sev_guest32_decisions.cpp), built
// as 32-bit code into the blob at the end of this file.
//
// verify_encryption_bit_32: with memory_encryption_status non-zero, stores
// two RDRAND values in the probe word while paging is off (every access
// encrypted), turns paging on (CR0 = 0x80000001: with EFER.LME set the
// 32-bit entry's tables become active) and reads the word back through
// the tables; a difference halts for good, else the saved CR0 comes back.
	.code32
	.text

	.globl query_encryption_bit
	.hidden query_encryption_bit
	.type query_encryption_bit, @function
query_encryption_bit:
	jmp	sev_guest32_blob + 0
	.size query_encryption_bit, . - query_encryption_bit

	.globl verify_encryption_bit_32
	.hidden verify_encryption_bit_32
	.type verify_encryption_bit_32, @function
verify_encryption_bit_32:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	1f
1:	popl	%ebx
	leal	(memory_encryption_status - 1b)(%ebx), %eax
	movl	(%eax), %ecx
	orl	4(%eax), %ecx
	jz	4f
2:	rdrand	%esi
	jnc	2b
3:	rdrand	%edi
	jnc	3b
	leal	(encryption_probe_word - 1b)(%ebx), %ecx
	movl	%esi, (%ecx)
	movl	%edi, 4(%ecx)
	movl	%cr0, %edx
	movl	$0x80000001, %eax
	movl	%eax, %cr0
	cmpl	(%ecx), %esi
	jne	5f
	cmpl	4(%ecx), %edi
	jne	5f
	movl	%edx, %cr0
4:	popl	%edi
	popl	%esi
	popl	%ebx
	ret
	// The tables do not encrypt with the bit found: nothing read through
	// them can be trusted.
5:	hlt
	jmp	5b
	.size verify_encryption_bit_32, . - verify_encryption_bit_32

	// The 32-bit blob: +0 encryption_bit_position, +5 cpuid_via_msr_32.
	.globl sev_guest32_blob
	.hidden sev_guest32_blob
	.type sev_guest32_blob, @function
sev_guest32_blob:
	.incbin "sev_guest32.bin"
	.size sev_guest32_blob, . - sev_guest32_blob

	.section .note.GNU-stack, "", @progbits
