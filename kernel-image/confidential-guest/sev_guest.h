// Memory-encryption (AMD SEV, SEV-ES, SEV-SNP) guest detection, status and
// set-up: which grade of SEV is active, the page-table encryption bit, the
// confidential-computing blob the firmware hands over with the SNP CPUID
// table and secrets page, an SVSM above the guest, the protocol version
// and features the hypervisor offers, the check that the encryption bit
// really encrypts, and the GHCB MSR protocol with the termination request
// that ends the guest when it cannot go on.
#pragma once

#include <stdint.h>

#include "boot_parameter_record.h"
#include "efi_tables.h"

// SEV status word: bit 0 SEV, bit 1 SEV-ES, bit 2 SNP, bit 11 secure TSC.
// The 32-bit entry stores 1 when it found an encryption bit.
extern uint64_t memory_encryption_status;
// The page-table encryption bit (1 << position), 0 without SEV.
extern uint64_t memory_encryption_mask;
// 1 when every page validated afterwards must have its first and last byte
// read (CPUID 0x8000001f EBX bit 31 clear).
extern uint8_t evict_after_validate;
// The negotiated GHCB protocol version, 1 or 2 (0 before negotiation).
extern uint16_t ghcb_protocol_version;
// VMPL of the guest under an SVSM; 0: no SVSM; 255 when known only from
// the calling-area MSR.
extern uint8_t svsm_guest_vmpl;
extern uint64_t svsm_calling_area_address;
// detect_snp_guest's cached answer.
extern uint8_t snp_guest_detected;
// The encryption-bit check's scratch word.
extern volatile uint64_t encryption_probe_word;

// The SNP CPUID table as the firmware lays it out: count, then 64 entries
// of 48 bytes. The image always copies all 3088 bytes.
struct __attribute__((packed)) snp_cpuid_entry {
  uint32_t function;
  uint32_t subleaf;
  uint64_t xcr0_in;
  uint64_t xss_in;
  uint32_t eax, ebx, ecx, edx;
  uint64_t reserved;
};
struct __attribute__((packed)) snp_cpuid_table {
  uint32_t count;
  uint32_t reserved;
  uint64_t reserved2;
  snp_cpuid_entry entries[64];
};
static_assert(sizeof(snp_cpuid_entry) == 48);
static_assert(sizeof(snp_cpuid_table) == 3088);
inline constexpr uint32_t snp_cpuid_table_entries = 64;

extern snp_cpuid_table cpuid_table_copy;
// EAX of the table's entries for functions 0, 0x40000000 and 0x80000000.
extern uint32_t cpuid_standard_max, cpuid_hypervisor_max, cpuid_extended_max;

// The confidential-computing blob (40 bytes, little-endian).
struct __attribute__((packed)) cc_blob {
  uint32_t magic;  // "AMDE"
  uint16_t version;
  uint16_t reserved;
  uint64_t secrets_address;
  uint32_t secrets_length;
  uint32_t reserved2;
  uint64_t cpuid_table_address;
  uint32_t cpuid_table_length;
  uint32_t reserved3;
};
static_assert(sizeof(cc_blob) == 40);
inline constexpr uint32_t cc_blob_magic = 0x45444d41;
// The blob's EFI configuration-table GUID, 067b1f5f-cf26-44c5-8554-93d777912d42.
inline constexpr efi_table_guid cc_blob_guid = {
    {0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

// Fields of the SNP secrets page.
inline constexpr uint64_t secrets_svsm_size_offset = 0x148;
inline constexpr uint64_t secrets_svsm_calling_area_offset = 0x150;
inline constexpr uint64_t secrets_svsm_guest_vmpl_offset = 0x15c;

inline constexpr uint64_t sev_status_enabled = 1u << 0;
inline constexpr uint64_t sev_status_es = 1u << 1;
inline constexpr uint64_t sev_status_snp = 1u << 2;
inline constexpr uint64_t sev_status_secure_tsc = 1u << 11;
inline constexpr uint32_t msr_sev_status = 0xc0010131;

// GHCB MSR protocol codes (bits 11:0 of a request or response).
enum : uint64_t {
  ghcb_msr_sev_info_response = 0x001,
  ghcb_msr_sev_info_request = 0x002,
  ghcb_msr_cpuid_request = 0x004,
  ghcb_msr_cpuid_response = 0x005,
  ghcb_msr_register_request = 0x012,
  ghcb_msr_register_response = 0x013,
  ghcb_msr_page_state_request = 0x014,
  ghcb_msr_page_state_response = 0x015,
  ghcb_msr_vmpl_request = 0x016,
  ghcb_msr_vmpl_response = 0x017,
  ghcb_msr_features_request = 0x080,
  ghcb_msr_features_response = 0x081,
  ghcb_msr_termination_request = 0x100,
  ghcb_msr_code_mask = 0xfff,
};

// Termination reasons: (set, code).
enum : uint8_t { termination_set_general = 0, termination_set_boot = 1 };
enum : uint8_t {
  termination_general_unhandled_vc = 0,
  termination_general_protocol = 1,
  termination_general_snp_unsupported = 2,
};
enum : uint8_t {
  termination_ghcb_registration = 0,
  termination_page_state_change = 1,
  termination_validation = 2,
  termination_no_multiple_vmpls = 3,
  termination_cpuid_table = 4,
  termination_cpuid_request = 5,
  termination_secrets_page = 6,
  termination_no_svsm = 7,
  termination_svsm_vmpl0 = 8,
  termination_svsm_calling_area = 9,
};

// The SEV status MSR (0xc0010131), or 0 when the processor reports no SEV
// (no CPUID leaf 0x8000001f, or its SEV bit clear). Sets
// evict_after_validate. The UEFI stub asks first thing.
uint64_t read_encryption_status();

// The SNP features enabled in status that this image does not support:
// status & 0xffffffffff7db478 when status has the SNP bit, else 0.
uint64_t unsupported_snp_features(uint64_t status);

// The blob's address: the EFI configuration table first, then the first
// node of type 7 in the record's setup_data chain (whose u32 payload 0
// counts as no blob); 0 when there is none. The chain is walked with
// core/setup_data_walk.h, so a looping or endless chain ends the search.
uint64_t find_cc_blob(const boot_parameter_record* record);

// The set-up proper, with the record in use (the 64-bit entry's, right
// after the early #VC table is loaded; the UEFI stub's after it left boot
// services). Clears the record's cc_blob_address and sets it to the
// blob's address on an SNP guest. Ends the guest, or halts, when the
// platform is inconsistent.
extern "C" void enable_memory_encryption_guest(boot_parameter_record* record);

// Whether this is an SNP guest; for callers that run before or without
// the set-up (memory acceptance, the UEFI stub). Learns an SVSM from the
// calling-area MSR when the set-up did not.
bool detect_snp_guest();

// One GHCB MSR protocol exchange: writes request, VMGEXIT, returns the
// response.
uint64_t ghcb_msr_exchange(uint64_t request);
// Request 0x002; true with ghcb_protocol_version set when the hypervisor
// offers a version in 1..2.
bool negotiate_ghcb_protocol();
// The hypervisor's feature bitmap (bit 0 SNP, bit 5 multiple VMPLs); 0 with
// a protocol version below 2 or a wrong response.
uint64_t query_hypervisor_features();
// Asks the hypervisor to end the guest; halts if it comes back.
[[noreturn]] void request_guest_termination(uint8_t reason_set, uint8_t reason_code);
// The MSR word of that request.
uint64_t termination_request_word(uint8_t reason_set, uint8_t reason_code);

// Called with a new top-level table before it is loaded: does nothing
// unless both the mask and the status are set; otherwise stores a random
// value through the current tables and reads it back through the new
// ones, and halts without a stack when the two differ. Returns top.
uint64_t* verify_encryption_bit(uint64_t* top);

// Maps the blob and the CPUID table on an SNP guest, then
// verify_encryption_bit. Returns top.
uint64_t* prepare_identity_map_for_snp(uint64_t* top);

// 32-bit code for the 32-bit entry (sev_guest32.S), cdecl, keeping ebx,
// esi, edi and ebp:
// query_encryption_bit returns the encryption bit's position in eax (0: no
// SEV); verify_encryption_bit_32 runs after the 32-bit entry has loaded
// its page tables and set EFER.LME, before paging is on.
extern "C" __attribute__((visibility("hidden"))) void query_encryption_bit();
extern "C" __attribute__((visibility("hidden"))) void verify_encryption_bit_32();
