// The 16-bit entry of the set-up, reached through the jump at 0x200, the
// BIOS interrupt call, and the switch to protected mode. Everything up to
// the signature check and its message lies in the first five sectors, so
// that a loader that loaded only the old default of four set-up sectors
// still gets the message.

	.code16
	.section .setup_entry, "ax", @progbits
	.globl real_mode_setup_entry
real_mode_setup_entry:
	// The loader enters with cs = set-up segment + 0x20 and ds = the
	// set-up segment.
	movw	%ds, %ax
	movw	%ax, %es
	cld

	// A stack in our segment: the loader's when ss is ours already,
	// otherwise 1 KiB above the heap's end (or above our data without a
	// heap).
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$setup_heap_start, %dx
	testb	$0x80, 0x211			// loadflags: heap usable
	jz	1f
	movw	0x224, %dx			// heap_end_ptr
1:	addw	$1024, %dx
	jnc	1f
	xorw	%dx, %dx
1:	andw	$~3, %dx
	jnz	2f
	movw	$0xfffc, %dx
2:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	// cs = our segment, so that code and data offsets agree.
	pushw	%ds
	pushw	$3f
	lretw
3:
	cmpl	$0x5a5aaa55, setup_signature
	jne	.Lno_signature

	// Clear the zero-initialised data, then run the set-up.
	movw	$setup_bss_start, %di
	movw	$setup_bss_size, %cx
	xorb	%al, %al
	rep stosb
	calll	real_mode_setup_main

.Lno_signature:
	movw	$setup_signature_message, %si
1:	lodsb
	testb	%al, %al
	jz	2f
	movb	$0x0e, %ah		// teletype output
	movw	$0x0007, %bx		// page 0, colour 7
	pushw	%si
	int	$0x10
	popw	%si
	jmp	1b
2:	cli
3:	hlt
	jmp	3b

setup_signature_message:
	.asciz "\007No setup signature found...\r\n"
	.globl setup_entry_end
setup_entry_end:

// bios_call(number, in, out): cdecl, called with calll from 16-bit C++.
// Saves everything, loads the registers from in, performs the interrupt,
// stores the registers to out (when out is not null) and restores.
	.section .text.bios_call, "ax", @progbits
	.globl bios_call
bios_call:
	pushfl
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	// 44 bytes saved, the return address above them, then the arguments.
	movb	48(%esp), %al
	movb	%al, .Lint_number
	jmp	1f				// do not run a stale prefetch
1:	movl	52(%esp), %esi
	subw	$44, %sp
	movw	%sp, %di
	movw	$11, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl
	.byte	0xcd				// int imm8
.Lint_number:
	.byte	0
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	movw	%ss, %ax
	movw	%ax, %ds
	movw	%ax, %es
	cld
	movl	100(%esp), %edi
	testl	%edi, %edi
	jz	2f
	movzwl	%sp, %esi
	movw	$11, %cx
	rep movsl
2:	addw	$44, %sp
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	popfl
	retl

// hw16_enter_protected_mode(entry, record): loads the null interrupt table
// and the descriptor table, sets CR0.PE and continues in 32-bit code,
// which loads the data segments, moves the stack to its linear address,
// loads the task register, clears the other registers and jumps to entry
// with esi = record.
	.section .text.enter_protected_mode, "ax", @progbits
	.globl hw16_enter_protected_mode
hw16_enter_protected_mode:
	movl	4(%esp), %eax			// entry
	movl	8(%esp), %esi			// record
	xorl	%ebx, %ebx
	movw	%ds, %bx
	shll	$4, %ebx			// our segment's linear base
	leal	setup_gdt(%ebx), %ecx
	movl	%ecx, setup_gdt_descriptor + 2
	lidtl	setup_null_idt
	lgdtl	setup_gdt_descriptor
	leal	.Lprotected32(%ebx), %ecx
	pushl	$0x10
	pushl	%ecx
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	lretl

	.code32
.Lprotected32:
	movl	$0x18, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp
	movl	$0x20, %ecx
	ltr	%cx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmp	*%eax

	.section .data.setup_gdt, "aw", @progbits
	.balign 8
// The processor never reads descriptor 0 (selector 0 is the null selector
// whatever the slot holds), and descriptor 1 is all zeros: their bytes
// double as the operands of lgdt (limit and base, from byte 2 of slot 0)
// and lidt (limit 0, base 0, slot 1).
setup_gdt:
	.word	0
setup_gdt_descriptor:
	.word	0x27
	.long	0				// the table's linear base, filled in
setup_null_idt:
	.quad	0
	.quad	0x00cf9b000000ffff		// 0x10: 32-bit code, flat
	.quad	0x00cf93000000ffff		// 0x18: data, flat
	.quad	0x0000890010000067		// 0x20: task state, base 4096, limit 103

	.section .note.GNU-stack, "", @progbits
