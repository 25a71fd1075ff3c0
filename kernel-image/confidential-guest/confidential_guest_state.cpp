// The confidential-guest variables (see confidential_guest_state.h).
#include "confidential_guest_state.h"

// Kept in initialised data: the entries set them before the self-move,
// which copies only the image up to its initialised data, and the
// relocated image clears its zero-initialised data after it. The image's
// linker script checks that each lies below the zero-initialised start.
#define KEPT_ACROSS_THE_MOVE __attribute__((section(".data")))
KEPT_ACROSS_THE_MOVE uint64_t memory_encryption_status = 0;
KEPT_ACROSS_THE_MOVE uint64_t memory_encryption_mask = 0;
KEPT_ACROSS_THE_MOVE uint8_t evict_after_validate = 0;
KEPT_ACROSS_THE_MOVE uint16_t ghcb_protocol_version = 0;
KEPT_ACROSS_THE_MOVE uint8_t svsm_guest_vmpl = 0;
KEPT_ACROSS_THE_MOVE uint64_t svsm_calling_area_address = 0;
KEPT_ACROSS_THE_MOVE uint8_t snp_guest_detected = 0;
KEPT_ACROSS_THE_MOVE volatile uint64_t encryption_probe_word = 0;
KEPT_ACROSS_THE_MOVE snp_cpuid_table cpuid_table_copy = {};
KEPT_ACROSS_THE_MOVE uint32_t cpuid_standard_max = 0;
KEPT_ACROSS_THE_MOVE uint32_t cpuid_hypervisor_max = 0;
KEPT_ACROSS_THE_MOVE uint32_t cpuid_extended_max = 0;
#undef KEPT_ACROSS_THE_MOVE

// The 32-bit entry's #VC table (vc_exception32.S): 32 gates of 8 bytes,
// and its descriptor (limit, base).
uint8_t vc_idt_32[32 * 8];
uint8_t vc_idt_32_descriptor[6];

// Set up after the move, on the first #VC exception.
alignas(4096) uint8_t ghcb_page[4096];
ghcb_block* active_ghcb;

uint8_t tdx_guest_checked;
uint8_t tdx_guest_present;
uint8_t tdx_ports_failed;

unaccepted_memory_table* unaccepted_table_pointer;
char fatal_error_buffer[1024];
