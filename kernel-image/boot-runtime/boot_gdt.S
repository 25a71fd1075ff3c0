// The image's global descriptor table, in initialised data (the self-move
// carries it along). Selectors: 0x08 32-bit code, 0x10 64-bit code, 0x18
// data, 0x20 the task-state descriptor (16 bytes, base 0). The paging
// trampoline relies on 0x08 and 0x10 as well.
//
// boot_gdt64_descriptor is the 10-byte descriptor the 64-bit entry loads:
// its base holds 0x10, the table's distance from the descriptor, until the
// entry adds the descriptor's own run-time address. Entry 0 of the table
// (never used as a segment) doubles as the 6-byte descriptor of the 32-bit
// entry, which writes the table's run-time address into its base.

	.section .data.boot_gdt, "aw", @progbits
	.balign 16
	.globl boot_gdt64_descriptor
	.type boot_gdt64_descriptor, @object
boot_gdt64_descriptor:
	.word boot_gdt_end - boot_gdt - 1
	.quad boot_gdt - boot_gdt64_descriptor
	.balign 16
	.size boot_gdt64_descriptor, 10

	.globl boot_gdt
	.type boot_gdt, @object
boot_gdt:
	.word boot_gdt_end - boot_gdt - 1	// 32-bit descriptor: limit,
	.long 0					// base (filled in at run time)
	.word 0
	.quad 0x00cf9a000000ffff		// 0x08: 32-bit code, 4 GiB
	.quad 0x00af9a000000ffff		// 0x10: 64-bit code
	.quad 0x00cf92000000ffff		// 0x18: data, 4 GiB
	.quad 0x0080890000000000		// 0x20: available 64-bit TSS, base 0
	.quad 0
boot_gdt_end:
	.size boot_gdt, . - boot_gdt

	.section .note.GNU-stack, "", @progbits
