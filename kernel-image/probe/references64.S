/* The probe's references to itself, checked at run time: every absolute
   field must equal its link value plus one common offset (the virtual
   displacement the loader chose), and the fields that must not move
   (PC-relative, absolute symbol) must be as linked.

   Each record: the absolute field, then a PC-relative word from the
   record's second field to the same target (left alone by relocation),
   from which the target's current address follows. */

	.section .data.probe_references, "aw"
	.balign 8
	.globl probe_text_reference
probe_text_reference:
	.quad _text

/* { u64 absolute (R_X86_64_64); s32 target - here (PC32); u32 0 } */
.macro reference64 target
	.quad \target
	.long \target - .
	.long 0
.endm
/* { u32 absolute (R_X86_64_32S); s32 target - here } */
.macro reference32s target
	.reloc ., R_X86_64_32S, \target
	.long 0
	.long \target - .
.endm
/* { u32 low half (R_X86_64_32 of target + 2^32); s32 target - here } */
.macro reference32 target
	.reloc ., R_X86_64_32, \target + 0x100000000
	.long 0
	.long \target - .
.endm

	.balign 8
	.globl probe_references64, probe_references64_end
probe_references64:
	reference64 _text
	reference64 probe_entry
	reference64 probe_main
	reference64 probe_early_setup
	reference64 probe_blob
	reference64 probe_blob_end
	reference64 probe_state
	reference64 probe_references64
	reference64 probe_rodata_marker
	reference64 probe_rodata_marker+8
probe_references64_end:

	.globl probe_references32s, probe_references32s_end
probe_references32s:
	reference32s _text
	reference32s probe_blob
	reference32s probe_state
	reference32s probe_rodata_marker
	reference32s probe_early_setup
probe_references32s_end:

	.globl probe_references32, probe_references32_end
probe_references32:
	reference32 _text
	reference32 probe_blob_end
	reference32 probe_references64
	reference32 probe_rodata_marker+4
probe_references32_end:

/* A field holding an absolute symbol: not relocated. */
	.balign 8
	.globl probe_absolute_reference
probe_absolute_reference:
	.quad probe_absolute_value

	.section .rodata, "a"
	.balign 8
	.globl probe_rodata_marker
probe_rodata_marker:
	.quad 0x70726f6265726f64
	.quad 0
