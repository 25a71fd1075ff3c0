// The 32-bit boot-protocol entry, at _head (the start of the protected-mode
// image). A loader (or the 16-bit set-up) enters in 32-bit protected mode
// with paging off, flat segments, interrupts off and esi = the physical
// address of the boot_parameter_record, wherever it loaded the image.
//
// It learns where it runs, checks the processor, builds a first identity
// map of the low 4 GiB in the page-table area of the place the image will
// move to (target), turns long mode on and continues at the 64-bit entry,
// _head + 0x200. Nothing here holds an absolute address: every address is
// the run-time _head (ebp) plus a link-time distance.

#include "entry_constants.h"

	.code32
	.section .head.entry32, "ax", @progbits
	.globl protected_mode_entry
	.type protected_mode_entry, @function
protected_mode_entry:
	cld
	cli

	// Where are we? The record's scratch word serves as a one-word
	// stack for the call that pushes our address.
	leal	(RECORD_SCRATCH + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - protected_mode_entry), %ebp	// ebp = run-time _head

	// Our GDT: entry 0 is its 32-bit descriptor; fill in the base.
	leal	(boot_gdt - protected_mode_entry)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$BOOT_DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	(boot_stack_top - protected_mode_entry)(%ebp), %esp
	pushl	$BOOT_CODE32_SELECTOR
	leal	(2f - protected_mode_entry)(%ebp), %eax
	pushl	%eax
	lretl
2:
	call	load_vc_idt_32
	call	verify_cpu_baseline_32
	testl	%eax, %eax
	jnz	.Lunfit_processor

	// output = max(_head aligned up to kernel_alignment, 16 MiB);
	// target = output + init_size - the image's memory size. Both
	// alignment and size come from the loader's copy of the header.
	movl	HDR_KERNEL_ALIGNMENT(%esi), %eax
	decl	%eax
	leal	(%ebp, %eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$MINIMUM_OUTPUT, %ebx
	jae	3f
	movl	$MINIMUM_OUTPUT, %ebx
3:	addl	HDR_INIT_SIZE(%esi), %ebx
	leal	(image_memory_end - protected_mode_entry)(%ebp), %eax
	subl	%ebp, %eax
	subl	%eax, %ebx				// ebx = target

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	// A memory-encryption bit goes into every entry we write. Its
	// position is 32 or more (it lies in an entry's upper half).
	call	query_encryption_bit
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	4f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	leal	(memory_encryption_mask - protected_mode_entry)(%ebp), %eax
	movl	$0, (%eax)
	movl	%edx, 4(%eax)
	leal	(memory_encryption_status - protected_mode_entry)(%ebp), %eax
	movl	$1, (%eax)
	movl	$0, 4(%eax)
4:
	// Six pages at the target's page-table area: PML4, PDPT and four
	// page directories of 2 MiB pages covering the low 4 GiB.
	leal	(page_table_area - protected_mode_entry)(%ebx), %edi
	pushl	%edi
	pushl	%edx
	xorl	%eax, %eax
	movl	$(ENTRY32_TABLE_PAGES * 4096 / 4), %ecx
	rep stosl
	popl	%edx
	popl	%edi

	leal	(0x1000 + TABLE_FLAGS)(%edi), %eax	// PML4[0] -> PDPT
	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)

	pushl	%esi				// the record; esi counts below
	leal	0x1000(%edi), %ecx			// PDPT[0..3] -> directories
	leal	(0x2000 + TABLE_FLAGS)(%edi), %eax
	movl	$4, %esi
5:	movl	%eax, (%ecx)
	movl	%edx, 4(%ecx)
	addl	$0x1000, %eax
	addl	$8, %ecx
	decl	%esi
	jnz	5b

	leal	0x2000(%edi), %ecx			// 2048 x 2 MiB
	movl	$LEAF_FLAGS, %eax
	movl	$2048, %esi
6:	movl	%eax, (%ecx)
	movl	%edx, 4(%ecx)
	addl	$0x200000, %eax
	addl	$8, %ecx
	decl	%esi
	jnz	6b
	popl	%esi

	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$BOOT_TSS_SELECTOR, %eax
	ltr	%ax

	call	verify_encryption_bit_32

	// Paging on while returning to the 64-bit code segment: long mode
	// becomes active and execution goes on at the 64-bit entry.
	pushl	$BOOT_CODE64_SELECTOR
	leal	(long_mode_entry - protected_mode_entry)(%ebp), %eax
	pushl	%eax
	movl	$CR0_LONG_MODE_VALUE, %eax
	movl	%eax, %cr0
	lretl

	// This processor cannot run the kernel proper (the 16-bit set-up
	// says why before it gets here; a loader that enters directly gets
	// a silent halt).
.Lunfit_processor:
	hlt
	jmp	.Lunfit_processor
	.size protected_mode_entry, . - protected_mode_entry

	.section .note.GNU-stack, "", @progbits
