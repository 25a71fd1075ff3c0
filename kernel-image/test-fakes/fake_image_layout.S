// Host stand-in for the image's linker script: the layout symbols of
// image_layout.h at their offsets from _head, in a zero-filled area of the
// test program. Only the page-table area and the top page are ever
// written by the code under test; the rest just gives addresses.
	.section .bss.fake_image_layout, "aw", @nobits
	.balign 4096
	.globl _head, image_copied_end, zero_initialised_start, zero_initialised_end
	.globl boot_stack_top, page_table_area, paging_switch_top_page, image_memory_end
_head:
	.skip 0xffe000
image_copied_end:
zero_initialised_start:
	.skip 0x4000
boot_stack_top:
	.skip 0x1fc0
zero_initialised_end:
	.skip 0x1022000 - 0x1005fc0
page_table_area:
	.skip 0x20000
paging_switch_top_page:
	.skip 0x1000
image_memory_end:

	.section .note.GNU-stack, "", @progbits
