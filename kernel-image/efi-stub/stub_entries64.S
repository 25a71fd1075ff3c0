// The two UEFI entries of the image, in 64-bit mode on the caller's
// stack. Both end in efi_stub_entry (System V convention: rdi image
// handle, rsi system table, rdx record), which never returns; the stack
// is aligned to 16 bytes for that call, and should it return anyway the
// processor stops.

	.text

// pe_entry(image handle, system table): the PE/COFF entry point, called
// by the firmware with its own convention (rcx, rdx). The firmware's
// image loader has already zeroed the uninitialised data.
	.globl pe_entry
	.hidden pe_entry
	.type pe_entry, @function
pe_entry:
	cld
	movq %rcx, %rdi
	movq %rdx, %rsi
	xorl %edx, %edx			// no record: the stub builds its own
	andq $-16, %rsp
	call efi_stub_entry
1:	hlt
	jmp 1b
	.size pe_entry, . - pe_entry

// handover_entry_64(image handle, system table, record): the 64-bit EFI
// hand-over entry, called by a boot loader running under UEFI with the
// System V convention. No image loader ran: the uninitialised data of the
// decompressor and the stub, [zero_initialised_start,
// zero_initialised_end), is cleared here first.
	.globl handover_entry_64
	.hidden handover_entry_64
	.type handover_entry_64, @function
handover_entry_64:
	cld
	movq %rdi, %r12
	movq %rsi, %r13
	movq %rdx, %r14
	leaq zero_initialised_start(%rip), %rdi
	leaq zero_initialised_end(%rip), %rcx
	subq %rdi, %rcx
	xorl %eax, %eax
	rep stosb
	movq %r12, %rdi
	movq %r13, %rsi
	movq %r14, %rdx
	andq $-16, %rsp
	call efi_stub_entry
1:	hlt
	jmp 1b
	.size handover_entry_64, . - handover_entry_64

	.section .note.GNU-stack, "", @progbits
