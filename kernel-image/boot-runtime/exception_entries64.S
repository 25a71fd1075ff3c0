// Exception entry stubs of the decompressor, in 64-bit mode. Each saves the
// fifteen general registers below the processor's error code so that they
// form an exception_register_frame (exception_frame.h), calls its handler
// with (frame, error code) on a 16-byte aligned stack with the direction
// flag clear, restores the registers, drops the error code and returns
// from the exception.

	.code64
	.text

.macro exception_entry name, handler, push_error_code
	.globl \name
	.type \name, @function
	.balign 16
\name:
	.if \push_error_code
	pushq $0			// no error code from the processor
	.endif
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, %rdi			// frame
	movq 15*8(%rsp), %rsi		// error code
	movq %rsp, %rbp
	andq $-16, %rsp
	cld
	call \handler
	movq %rbp, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rax
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	addq $8, %rsp			// error code
	iretq
	.size \name, . - \name
.endm

	exception_entry page_fault_entry, handle_boot_page_fault, 0
	exception_entry nmi_entry, count_early_nmi, 1
	exception_entry vc_entry_early, handle_vc_exception_early, 0
	exception_entry vc_entry, handle_vc_exception, 0

	.section .note.GNU-stack, "", @progbits
