// Test support: enters an exception entry stub the way the processor
// would, from user mode on the host (iretq back to the same privilege
// level is allowed there), with every general register holding a known
// pattern, and records the registers found after the stub returned.
//
// void enter_exception_entry(void (*entry)(), uint64_t error_code,
//                            uint64_t push_error_code, uint64_t rip,
//                            uint64_t *registers_after);
// rip 0 means: return here. registers_after receives 15 values in the
// order of exception_register_frame (r15 ... rdi). The patterns are
// exception_harness_pattern(i) = 0x0101010101010101 * (i + 1) for the
// same order.

	.text
	.globl enter_exception_entry
	.type enter_exception_entry, @function
enter_exception_entry:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %r8			// registers_after
	movq %rsp, %rax
	andq $-16, %rsp			// as the processor does
	movl %ss, %r9d
	pushq %r9			// ss
	pushq %rax			// rsp
	pushfq				// rflags
	movl %cs, %r9d
	pushq %r9			// cs
	testq %rcx, %rcx
	jnz 1f
	leaq back(%rip), %rcx
1:	pushq %rcx			// rip
	testq %rdx, %rdx
	jz 2f
	pushq %rsi			// error code
2:	pushq %rdi			// the stub, entered by ret below
	movabsq $0x0101010101010101, %r15
	movabsq $0x0202020202020202, %r14
	movabsq $0x0303030303030303, %r13
	movabsq $0x0404040404040404, %r12
	movabsq $0x0505050505050505, %rbp
	movabsq $0x0606060606060606, %rbx
	movabsq $0x0707070707070707, %r11
	movabsq $0x0808080808080808, %r10
	movabsq $0x0909090909090909, %r9
	movabsq $0x0a0a0a0a0a0a0a0a, %r8
	movabsq $0x0b0b0b0b0b0b0b0b, %rax
	movabsq $0x0c0c0c0c0c0c0c0c, %rcx
	movabsq $0x0d0d0d0d0d0d0d0d, %rdx
	movabsq $0x0e0e0e0e0e0e0e0e, %rsi
	movabsq $0x0f0f0f0f0f0f0f0f, %rdi
	ret

back:
	pushq %rax
	movq 8(%rsp), %rax		// registers_after
	movq %r15, 0(%rax)
	movq %r14, 8(%rax)
	movq %r13, 16(%rax)
	movq %r12, 24(%rax)
	movq %rbp, 32(%rax)
	movq %rbx, 40(%rax)
	movq %r11, 48(%rax)
	movq %r10, 56(%rax)
	movq %r9, 64(%rax)
	movq %r8, 72(%rax)
	movq (%rsp), %r9
	movq %r9, 80(%rax)		// rax
	movq %rcx, 88(%rax)
	movq %rdx, 96(%rax)
	movq %rsi, 104(%rax)
	movq %rdi, 112(%rax)
	addq $16, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size enter_exception_entry, . - enter_exception_entry

	.section .note.GNU-stack, "", @progbits
