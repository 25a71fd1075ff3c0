// The 32-bit entry's #VC table, in 32-bit protected mode. Without SEV-ES
// support no #VC can be handled, so no table is loaded.
	.code32
	.text

	.globl load_vc_idt_32
	.type load_vc_idt_32, @function
load_vc_idt_32:
	ret
	.size load_vc_idt_32, . - load_vc_idt_32

	.section .note.GNU-stack, "", @progbits
