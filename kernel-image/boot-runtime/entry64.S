// The 64-bit boot-protocol entry, at _head + 0x200, and the relocated entry
// that continues in the moved copy.
//
// long_mode_entry: a loader enters in long mode with an identity map of
// the image, its init_size window, the record and the command line,
// interrupts off, rsi = the record's address; the 32-bit entry arrives
// here the same way. It computes the window (output) and where the image
// moves to (target, the top of the window), loads the image's GDT, sets up
// memory-encryption guest support and the paging mode, copies the image up
// to target and jumps into the copy.
//
// relocated_entry: runs in the copy, on the copy's boot stack; clears the
// copy's zero-initialised data, loads the interrupt table, maps what it
// needs, decompresses and places the kernel proper and jumps to it with
// rsi = the record.
//
// Registers kept from one to the other (callee-saved in every call):
// r12 = record, r13 = output, r14 = target, rbp = run-time _head.

#include "entry_constants.h"

	.code64
	.section .head.entry64, "ax", @progbits
	.globl long_mode_entry
	.type long_mode_entry, @function
long_mode_entry:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movq	%rsi, %r12

	// output = max(_head aligned up to kernel_alignment, 16 MiB)
	leaq	protected_mode_entry(%rip), %rbp
	movl	HDR_KERNEL_ALIGNMENT(%r12), %eax
	leaq	-1(%rax), %rcx
	leaq	(%rbp, %rcx), %r13
	notq	%rcx
	andq	%rcx, %r13
	movl	$MINIMUM_OUTPUT, %eax
	cmpq	%rax, %r13
	cmovbq	%rax, %r13

	// target = output + init_size - the image's memory size
	movl	HDR_INIT_SIZE(%r12), %eax
	leaq	(%r13, %rax), %r14
	leaq	image_memory_end(%rip), %rax
	subq	%rbp, %rax
	subq	%rax, %r14

	// The boot stack of the copy (its zero-initialised data is not part
	// of what is copied).
	leaq	boot_stack_top(%rip), %rsp
	subq	%rbp, %rsp
	addq	%r14, %rsp

	// Our GDT, then our 64-bit code segment.
	leaq	boot_gdt64_descriptor(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$BOOT_CODE64_SELECTOR
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	call	load_early_vc_idt
	movq	%r12, %rdi
	call	enable_memory_encryption_guest

	movq	%cr4, %rax
	andl	$CR4_KEPT_BITS, %eax
	movq	%rax, %cr4

	movq	%r12, %rdi
	leaq	paging_switch_top_page(%rip), %rsi
	subq	%rbp, %rsi
	addq	%r14, %rsi
	call	switch_paging_mode

	// Copy everything up to the end of the initialised data to target,
	// from the highest quadword down: target lies above _head, so a byte
	// is read before the copy overwrites it.
	pushq	$0
	popfq
	leaq	image_copied_end(%rip), %rcx
	subq	%rbp, %rcx
	leaq	-8(%rbp, %rcx), %rsi
	leaq	-8(%r14, %rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	// The copy's GDT descriptor points at the copy's table.
	leaq	boot_gdt64_descriptor(%rip), %rax
	subq	%rbp, %rax
	addq	%r14, %rax
	leaq	BOOT_GDT_FROM_DESCRIPTOR(%rax), %rcx
	movq	%rcx, 2(%rax)
	lgdt	(%rax)

	leaq	relocated_entry(%rip), %rax
	subq	%rbp, %rax
	addq	%r14, %rax
	jmp	*%rax
	.size long_mode_entry, . - long_mode_entry

	// The first code after the payload: the moved copy is entered here.
	// kimage check reads the displacements of the first two instructions
	// (lea into rdi, then into rcx) to hold the records' code_offset and
	// zero-initialised bounds to the linked code: keep them first.
	.section .text.relocated_entry, "ax", @progbits
	.globl relocated_entry
	.type relocated_entry, @function
relocated_entry:
	leaq	zero_initialised_start(%rip), %rdi
	leaq	zero_initialised_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	leaq	boot_stack_top(%rip), %rsp

	call	load_boot_idt
	movq	%r12, %rdi
	call	build_initial_identity_map
	movq	%r12, %rdi
	movq	%r13, %rsi
	call	decompress_kernel_main
	movq	%r12, %rsi
	jmp	*%rax
	.size relocated_entry, . - relocated_entry

	.section .note.GNU-stack, "", @progbits
