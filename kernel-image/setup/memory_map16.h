// The BIOS memory map: E820 entries, E801's memory size and function
// 0x88's extended-memory size, into the set-up's record.
#pragma once

void detect_memory();
