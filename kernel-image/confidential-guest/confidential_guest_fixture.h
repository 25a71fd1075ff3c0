// Test support for the confidential-guest tests: a fresh fake machine with
// the fake SEV platform (or TDX module) attached, CPUID leaves of an SEV
// processor, and memory for the blob, the CPUID table and the secrets
// page at fixed fake physical addresses.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot_runtime_state.h"
#include "confidential_guest_state.h"
#include "fake_hardware.h"
#include "fake_sev_platform.h"
#include "fake_tdx_module.h"
#include "identity_map.h"
#include "setup_data.h"
#include "sev_guest.h"

inline constexpr uint64_t fixture_blob_address = 0x90000;
inline constexpr uint64_t fixture_cpuid_table_address = 0xa0000;
inline constexpr uint64_t fixture_secrets_address = 0xb0000;
inline constexpr uint64_t fixture_setup_data_address = 0xc0000;
inline constexpr uint64_t fixture_calling_area_address = 0xd0000;
inline constexpr uint32_t fixture_encryption_bit = 51;

// An SEV processor: leaf 0x8000001f with SEV, the encryption bit at 51,
// and the status MSR as given.
inline void fake_sev_processor(uint64_t status, uint32_t leaf_eax = 0x2, uint32_t leaf_ebx = fixture_encryption_bit) {
  fake_cpuid_set(0x80000000, 0, {0x8000001f, 0, 0, 0});
  fake_cpuid_set(0x8000001f, 0, {leaf_eax, leaf_ebx, 0, 0});
  fake_cpu().msrs[msr_sev_status] = status;
}

// The blob, a CPUID table of count entries, and a secrets page, in fake
// memory, with a setup_data node of type 7 naming the blob.
struct sev_firmware_fixture {
  cc_blob blob{cc_blob_magic, 1, 0, fixture_secrets_address, 4096, 0, fixture_cpuid_table_address, 4096, 0};
  std::vector<snp_cpuid_entry> entries;
  uint32_t count_override = 0xffffffff;
  uint64_t svsm_size = 0x100000;
  uint8_t guest_vmpl = 2;
  uint64_t calling_area = fixture_calling_area_address;

  void install(boot_parameter_record* record) {
    fake_memory_region(fixture_blob_address, sizeof(cc_blob));
    memcpy(fake_memory(fixture_blob_address), &blob, sizeof blob);
    fake_memory_region(fixture_cpuid_table_address, 4096);
    snp_cpuid_table table{};
    table.count = count_override != 0xffffffff ? count_override : static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size() && i < 64; ++i) table.entries[i] = entries[i];
    memcpy(fake_memory(fixture_cpuid_table_address), &table, sizeof table);
    fake_memory_region(fixture_secrets_address, 4096);
    memcpy(fake_memory(fixture_secrets_address) + secrets_svsm_size_offset, &svsm_size, 8);
    memcpy(fake_memory(fixture_secrets_address) + secrets_svsm_calling_area_offset, &calling_area, 8);
    fake_memory(fixture_secrets_address)[secrets_svsm_guest_vmpl_offset] = guest_vmpl;
    fake_memory_region(fixture_calling_area_address, 4096);
    fake_memory_region(fixture_setup_data_address, sizeof(setup_data) + 4);
    const setup_data node{0, setup_data_cc_blob, 4};
    memcpy(fake_memory(fixture_setup_data_address), &node, sizeof node);
    const uint32_t address = fixture_blob_address;
    memcpy(fake_memory(fixture_setup_data_address) + sizeof node, &address, 4);
    record->hdr.setup_data = fixture_setup_data_address;
  }
};

inline snp_cpuid_entry cpuid_entry(uint32_t function, uint32_t subleaf, uint32_t eax, uint32_t ebx = 0,
                                   uint32_t ecx = 0, uint32_t edx = 0, uint64_t xcr0 = 0, uint64_t xss = 0) {
  return snp_cpuid_entry{function, subleaf, xcr0, xss, eax, ebx, ecx, edx, 0};
}

// Identity tables in host memory that map the GHCB page's 2 MiB region,
// so that its set-up and shutdown can change its mapping.
struct ghcb_identity_map {
  uint8_t* pool = nullptr;
  uint64_t* top = nullptr;
  static constexpr size_t pages = 16;

  ghcb_identity_map() {
    pool = static_cast<uint8_t*>(aligned_alloc(4096, pages * 4096));
    top = static_cast<uint64_t*>(aligned_alloc(4096, 4096));
    memset(pool, 0, pages * 4096);
    memset(top, 0, 4096);
    identity_map_pool = {reinterpret_cast<uintptr_t>(pool), pages * 4096, 0};
    physical_address_mask = physical_address_mask_at_start & ~memory_encryption_mask;
    identity_map.alloc_pgt_page = page_pool_alloc;
    identity_map.context = &identity_map_pool;
    identity_map.page_flag = memory_encryption_mask | identity_leaf_flags;
    identity_map.kernpg_flag = memory_encryption_mask | identity_table_flags;
    top_level_table = top;
    fake_cpu().cr3 = reinterpret_cast<uintptr_t>(top);
    const uint64_t page = reinterpret_cast<uintptr_t>(ghcb_page);
    kernel_ident_mapping_init(&identity_map, top, page & ~uint64_t{0x1fffff}, (page & ~uint64_t{0x1fffff}) + 0x200000);
  }
  ~ghcb_identity_map() {
    free(pool);
    free(top);
  }
};

// A fresh machine and image state.
inline void fresh_guest() {
  fake_hardware_reset();
  reset_boot_runtime_state();
}
