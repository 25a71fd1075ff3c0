/* One entry per processor exception vector (0-31): each pushes a zero
   where the processor pushes no error code, then its vector, and enters
   probe_exception(vector, error code, interrupted rip), which reports the
   failure and ends the run. */

	.text
	.code64

.macro exception_entry vector, has_error_code
	.balign 16
exception_entry_\vector:
	.if \has_error_code == 0
	push	$0
	.endif
	push	$\vector
	jmp	exception_common
.endm

exception_common:
	pop	%rdi			/* vector */
	pop	%rsi			/* error code */
	mov	(%rsp), %rdx		/* rip */
	and	$-16, %rsp
	call	probe_exception
1:	hlt
	jmp	1b

	.irp v, 0,1,2,3,4,5,6,7,9,15,16,18,19,20,22,23,24,25,26,27,28,31
	exception_entry \v, 0
	.endr
	.irp v, 8,10,11,12,13,14,17,21,29,30
	exception_entry \v, 1
	.endr

/* The entries' addresses, vector by vector: absolute 64-bit fields,
   relocated with the kernel. */
	.section .rodata, "a"
	.balign 8
	.globl probe_exception_entries
probe_exception_entries:
	.irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	.quad exception_entry_\v
	.endr
