// 24 MiB more zero-initialised memory for a probe kernel: linked after the
// probe's own objects, it makes the kernel's memory reach well beyond the
// bytes decompression writes (the probe clears it at entry, on the page
// tables the image hands over).
	.section .bss.zero_tail, "aw", @nobits
	.balign 4096
	.globl loader64_zero_tail
loader64_zero_tail:
	.skip 24 * 1024 * 1024

	.section .note.GNU-stack, "", @progbits
