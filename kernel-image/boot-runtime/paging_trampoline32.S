// The paging trampoline: a blob of 0xa0 bytes that the paging switch
// copies below 1 MiB and calls there. Changing CR4.LA57 requires paging to
// be off, and paging can only be turned off from 32-bit code, so the blob
// drops to 32-bit compatibility mode, turns paging off, loads the new top
// table, toggles LA57, turns paging on again and returns to 64-bit mode.
//
// Called as a near call from 64-bit code with the new CR3 (below 4 GiB) in
// rdi, on a stack the new tables also map; returns in the new mode with
// rbx, rbp, r12-r15 and rsp intact. Needs the image's GDT: selector 0x08
// 32-bit code, 0x10 64-bit code. Everything in it is relative to the copy
// except the far jump's target, which the copier patches.
//
// The layout is fixed (the copier and the UEFI stub rely on it):
//   0x00  64-bit part
//   0x1d  64-bit return part
//   0x2f  32-bit part
//   0x60  the far jump's 32-bit target, 0x1d here; the copier adds the
//         address of the copy
//   0x66  u16 0x60, the offset of that field

	.section .rodata.paging_trampoline, "a", @progbits
	.balign 16
	.globl paging_trampoline
	.type paging_trampoline, @object
paging_trampoline:

	.code64
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	// The upper half of rsp does not survive compatibility mode: keep
	// the whole pointer in a callee-saved register.
	movq %rsp, %rbx
	pushq $0x08
	leaq code32(%rip), %rax
	pushq %rax
	lretq
	.org paging_trampoline + 0x1d, 0xcc

return64:
	movq %rbx, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.org paging_trampoline + 0x2f, 0xcc

	.code32
code32:
	movl %cr0, %eax
	btrl $31, %eax			// paging off
	movl %eax, %cr0
	movl %edi, %cr3			// the new top-level table
	movl $0xc0000080, %ecx		// EFER
	rdmsr
	btsl $8, %eax			// long mode enable, if it was clear
	jc 1f
	wrmsr
1:	movl %cr4, %eax
	btcl $12, %eax			// LA57
	movl %eax, %cr4
	movl %cr0, %eax
	btsl $31, %eax			// paging on: compatibility mode again
	movl %eax, %cr0
	.org paging_trampoline + 0x5f, 0x90
	.byte 0xea			// ljmp $0x10, $return64 (+ copy address)
far_jump_target:
	.long return64 - paging_trampoline
	.word 0x10
	.org paging_trampoline + 0x66, 0
	.word far_jump_target - paging_trampoline
	.org paging_trampoline + 0xa0, 0
	.size paging_trampoline, . - paging_trampoline

	.section .note.GNU-stack, "", @progbits
