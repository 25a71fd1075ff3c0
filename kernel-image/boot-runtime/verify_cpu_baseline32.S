// The processor check as 32-bit code for the 32-bit entry: the blob is
// cpu_baseline.cpp built for 32-bit protected mode, linked to run from
// any address (the build proves it by linking it at two bases).
	.code32
	.section .text.verify_cpu_baseline_32, "ax", @progbits
	.globl verify_cpu_baseline_32
	.type verify_cpu_baseline_32, @function
verify_cpu_baseline_32:
	.incbin "verify_cpu_baseline32.bin"
	.size verify_cpu_baseline_32, . - verify_cpu_baseline_32

	.section .note.GNU-stack, "", @progbits
