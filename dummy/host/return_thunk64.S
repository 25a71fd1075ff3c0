# Return trampoline for modules built with -mfunction-return=thunk-extern:
# their functions end in "jmp __x86_return_thunk" instead of "ret". On this
# host a plain return is all it needs to do.
	.text
	.globl	__x86_return_thunk
	.type	__x86_return_thunk, @function
__x86_return_thunk:
	ret
	int3
	.size	__x86_return_thunk, . - __x86_return_thunk
	.section .note.GNU-stack, "", @progbits
