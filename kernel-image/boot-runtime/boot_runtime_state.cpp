// The boot-protocol run-time's variables (see boot_runtime_state.h).
#include "boot_runtime_state.h"

// Initialised data with the 4-level values, so the self-move carries them
// along.
paging_mode_variables paging_mode = paging_mode_4_level;

uint64_t trampoline_address;
uint8_t trampoline_save_area[trampoline_area_size];

identity_map_info identity_map;
page_table_pool identity_map_pool;
uint64_t* top_level_table;
uint64_t physical_address_mask = physical_address_mask_at_start;

// Initialised data: the table lives in the part of the image the self-move
// copies; the gates are rewritten after the move in any case.
__attribute__((section(".data"), aligned(16))) interrupt_gate boot_interrupt_table[boot_interrupt_gate_count] = {};

uint32_t early_nmi_count;
