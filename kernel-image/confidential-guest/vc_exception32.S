// The 32-bit entry's #VC handling, in 32-bit protected mode.
//
// load_vc_idt_32 (cdecl, keeps ebx, esi, edi, ebp): a table of 32 8-byte
// gates with one gate, vector 29 -> handle_vc_exception_32 (selector 0x08,
// type 0x8e00: present, ring 0, 32-bit interrupt gate), limit 0xff,
// loaded. The table and its descriptor are vc_idt_32 and
// vc_idt_32_descriptor (confidential_guest_state.cpp).
//
// handle_vc_exception_32: CPUID only, answered through the GHCB MSR
// protocol by cpuid_via_msr_32 (sev_guest32_decisions.cpp, in the 32-bit
// blob at +5); anything else, or an answer that cannot be trusted, ends
// the guest with reason (0, 0).
	.code32
	.text

	.globl load_vc_idt_32
	.hidden load_vc_idt_32
	.type load_vc_idt_32, @function
load_vc_idt_32:
	pushl	%ebx
	pushl	%edi
	call	1f
1:	popl	%ebx
	leal	(vc_idt_32 - 1b)(%ebx), %edi
	pushl	%edi
	xorl	%eax, %eax
	movl	$(32 * 8 / 4), %ecx
	rep stosl
	popl	%edi
	leal	(handle_vc_exception_32 - 1b)(%ebx), %eax
	movw	%ax, (29 * 8)(%edi)
	movw	$0x08, (29 * 8 + 2)(%edi)
	movw	$0x8e00, (29 * 8 + 4)(%edi)
	shrl	$16, %eax
	movw	%ax, (29 * 8 + 6)(%edi)
	leal	(vc_idt_32_descriptor - 1b)(%ebx), %eax
	movw	$0xff, (%eax)
	movl	%edi, 2(%eax)
	lidt	(%eax)
	popl	%edi
	popl	%ebx
	ret
	.size load_vc_idt_32, . - load_vc_idt_32

	.type handle_vc_exception_32, @function
handle_vc_exception_32:
	// The processor pushed eflags, cs, eip and the exit code.
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	cmpl	$0x72, 16(%esp)
	jne	.Lterminate
	subl	$16, %esp		// the four results
	movl	%esp, %ecx
	pushl	%ecx
	pushl	32(%esp)		// the leaf: the saved eax
	call	sev_guest32_blob + 5
	addl	$8, %esp
	testb	%al, %al
	jz	.Lterminate
	popl	%eax
	popl	%ebx
	popl	%ecx
	popl	%edx
	addl	$20, %esp		// the saved registers and the exit code
	addl	$2, (%esp)		// past CPUID (0F A2)
	iretl
.Lterminate:
	movl	$0xc0010130, %ecx
	movl	$0x100, %eax		// termination, reason (0, 0)
	xorl	%edx, %edx
	wrmsr
	.byte	0xf3, 0x0f, 0x01, 0xd9	// VMGEXIT
	hlt
	jmp	.Lterminate
	.size handle_vc_exception_32, . - handle_vc_exception_32

	.section .note.GNU-stack, "", @progbits
