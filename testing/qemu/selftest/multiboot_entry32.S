# Multiboot (version 1) header and 32-bit entry of the self-test payload.
# The loader enters in flat 32-bit protected mode, paging off, with the
# magic in %eax and the information record's address in %ebx.

	.set MAGIC, 0x1badb002
	.set FLAGS, 0x00000003          # modules page aligned, memory fields wanted

	.section .multiboot, "a"
	.balign 4
	.long MAGIC
	.long FLAGS
	.long -(MAGIC + FLAGS)

	.text
	.code32
	.globl multiboot_entry
multiboot_entry:
	cli
	cld
	movl $stack_top, %esp
	pushl %ebx
	pushl %eax
	call multiboot_main
1:	hlt
	jmp 1b

	.section .bss
	.balign 16
	.space 16384
stack_top:

	.section .note.GNU-stack, "", @progbits
