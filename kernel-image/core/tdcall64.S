// TDCALL with the whole register block of a TDVMCALL, in 64-bit mode.
//
// uint64_t hw_tdcall_all_registers(uint64_t leaf, tdx_call_registers* block)
// rdi = leaf, rsi = block: rcx, rdx, r8-r15, rbx, rdi, rsi at offsets 0 to
// 96. Loads all thirteen, TDCALL (66 0F 01 CC), stores all thirteen back,
// then clears every one of them, so that no value the host chose stays in
// a register. Returns the TDX module's status (rax). Keeps rbx, rbp and
// r12-r15 as the calling convention wants.
	.code64
	.text
	.globl hw_tdcall_all_registers
	.hidden hw_tdcall_all_registers
	.type hw_tdcall_all_registers, @function
hw_tdcall_all_registers:
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi			// the block, for after the call
	movq	%rdi, %rax
	movq	0(%rsi), %rcx
	movq	8(%rsi), %rdx
	movq	16(%rsi), %r8
	movq	24(%rsi), %r9
	movq	32(%rsi), %r10
	movq	40(%rsi), %r11
	movq	48(%rsi), %r12
	movq	56(%rsi), %r13
	movq	64(%rsi), %r14
	movq	72(%rsi), %r15
	movq	80(%rsi), %rbx
	movq	88(%rsi), %rdi
	movq	96(%rsi), %rsi
	.byte	0x66, 0x0f, 0x01, 0xcc
	xchgq	%rsi, (%rsp)		// rsi = the block; the returned rsi on the stack
	movq	%rcx, 0(%rsi)
	movq	%rdx, 8(%rsi)
	movq	%r8, 16(%rsi)
	movq	%r9, 24(%rsi)
	movq	%r10, 32(%rsi)
	movq	%r11, 40(%rsi)
	movq	%r12, 48(%rsi)
	movq	%r13, 56(%rsi)
	movq	%r14, 64(%rsi)
	movq	%r15, 72(%rsi)
	movq	%rbx, 80(%rsi)
	movq	%rdi, 88(%rsi)
	popq	96(%rsi)
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%edi, %edi
	xorl	%esi, %esi
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	ret
	.size hw_tdcall_all_registers, . - hw_tdcall_all_registers

	.section .note.GNU-stack, "", @progbits
