/* The probe's entry, 64-bit boot protocol: entered at its physical address
   (e_entry) in long mode with the loader's identity map, interrupts off,
   %rsi = physical address of the boot_parameter_record. It clears its own
   zero-initialised data, takes its own stack and GDT, builds its own page
   tables (probe_early_setup, from the identity map) and continues at its
   virtual address in probe_main. */

	.section .head.text, "ax"
	.code64
	.globl probe_entry
probe_entry:
	cli
	cld
	mov	%rsi, %r12			/* boot parameters */
	lea	probe_entry(%rip), %r13		/* where we were entered */

	lea	__bss_start(%rip), %rdi
	lea	__bss_end(%rip), %rcx
	sub	%rdi, %rcx
	xor	%eax, %eax
	rep stosb

	lea	probe_stack_top(%rip), %rsp

	/* Our own GDT: the loader's may not stay mapped. */
	lea	probe_gdt(%rip), %rax
	sub	$16, %rsp
	movw	$(probe_gdt_end - probe_gdt - 1), (%rsp)
	mov	%rax, 2(%rsp)
	lgdt	(%rsp)
	add	$16, %rsp
	mov	$0x18, %eax
	mov	%eax, %ds
	mov	%eax, %es
	mov	%eax, %ss
	mov	%eax, %fs
	mov	%eax, %gs
	push	$0x10
	lea	1f(%rip), %rax
	push	%rax
	lretq
1:
	mov	%r12, %rdi
	mov	%r13, %rsi
	call	probe_early_setup
	mov	%rax, %cr3

	/* The jump target is an absolute 64-bit field: relocated with the
	   kernel, it leads to probe_main at the virtual address. The stack
	   stays on its identity-mapped address. */
	mov	%r12, %rdi
	movabs	$probe_main, %rax
	jmp	*%rax

	.section .rodata, "a"
	.balign 16
probe_gdt:
	.quad 0				/* null */
	.quad 0				/* unused */
	.quad 0x00af9b000000ffff	/* 0x10: 64-bit code */
	.quad 0x00cf93000000ffff	/* 0x18: data */
probe_gdt_end:

	.globl probe_page_pool_pages
	.balign 4
probe_page_pool_pages:
	.long 64

	.section .bss, "aw", @nobits
	.balign 4096
	.globl probe_page_pool
probe_page_pool:
	.skip 64 * 4096
	.balign 16
probe_stack:
	.skip 16384
probe_stack_top:
