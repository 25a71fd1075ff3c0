// SEV guest detection, status and set-up against the fake SEV platform:
// the blob and its CPUID table, the SVSM, the protocol negotiation, the
// termination requests and the encryption-bit check.
#include "sev_guest.h"

#include <gtest/gtest.h>

#include "confidential_guest_fixture.h"
#include "sev_guest32_decisions.h"
#include "setup_data_walk.h"

namespace {

using testing::ExitedWithCode;

// Each test starts on a fresh fake machine with the SEV platform attached. The usual order is
// processor status, changes to the firmware, install(&record), then the call under test.
class SevGuest : public testing::Test {
 protected:
  void SetUp() override {
    fresh_guest();
    fake_sev_attach();
    // A non-zero start value, so that a test expecting 0 proves the address was cleared and not
    // merely left alone.
    record.cc_blob_address = 0xdeadbeef;
  }
  boot_parameter_record record{};
  sev_firmware_fixture firmware;
};

// The status MSR holds 0x7 in every row, so an expected 0 can come only from the CPUID tests in
// front of the MSR read.
TEST(SevStatus, ReadOnlyWhenTheProcessorReportsSev) {
  struct Case {
    const char* name;
    uint32_t max_extended;
    uint32_t sev_eax;
    uint32_t sev_ebx;
    uint64_t expected;
    // Follows EBX bit 31 once SEV is reported: 51 alone asks for eviction (1), 51 with bit 31 set
    // does not (0). Without SEV it stays 0 although bit 31 is clear.
    uint8_t evict;
  };
  const Case cases[] = {
      {"no memory-encryption leaf", 0x8000001e, 0x2, 0, 0, 0},
      {"leaf without SEV", 0x8000001f, 0x1, 0, 0, 0},
      {"SEV reported, eviction needed", 0x8000001f, 0x2, 51, 0x7, 1},
      {"SEV reported, coherent, higher leaves", 0x80000021, 0x3, 51 | 1u << 31, 0x7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_guest();
    fake_cpuid_set(0x80000000, 0, {c.max_extended, 0, 0, 0});
    fake_cpuid_set(0x8000001f, 0, {c.sev_eax, c.sev_ebx, 0, 0});
    fake_cpu().msrs[msr_sev_status] = 0x7;
    EXPECT_EQ(read_encryption_status(), c.expected);
    EXPECT_EQ(evict_after_validate, c.evict);
  }
}

// The result is the set of offending bits, not a yes or no: 0x14 has SNP (bit 2) and the
// untolerated bit 4, so 0x10 comes back. The row with bit 40 would catch a mask cut to 32 bits.
TEST(SevStatus, UnsupportedSnpFeatures) {
  struct Case {
    uint64_t status, unsupported;
  } cases[] = {
      {0x0, 0},
      {0xfffffffffffffffb, 0},  // SNP bit clear: nothing counts
      {0x4, 0},
      {0x804, 0},     // SNP and secure TSC (bit 11)
      {0x14, 0x10},   // SNP and bit 4
      {0x824b87, 0},  // every tolerated bit: 0, 1, 2, 7, 8, 9, 11, 14, 17, 23
      {0x4 | 1ull << 40, 1ull << 40},
  };
  for (const auto& c : cases) EXPECT_EQ(unsupported_snp_features(c.status), c.unsupported) << std::hex << c.status;
}

// The word is code << 16 | set << 12 | 0x100: set 1 with code 9 gives 0x90000 + 0x1000 + 0x100 =
// 0x91100.
TEST(SevTermination, EachReasonIsItsExactMsrWord) {
  struct Case {
    uint8_t set, code;
    uint64_t word;
  } cases[] = {
      {0, 0, 0x100},   {0, 1, 0x10100}, {0, 2, 0x20100}, {1, 0, 0x1100},  {1, 1, 0x11100},
      {1, 2, 0x21100}, {1, 3, 0x31100}, {1, 4, 0x41100}, {1, 5, 0x51100}, {1, 6, 0x61100},
      {1, 7, 0x71100}, {1, 8, 0x81100}, {1, 9, 0x91100},
  };
  for (const auto& c : cases) EXPECT_EQ(termination_request_word(c.set, c.code), c.word);
}

TEST(SevTerminationDeathTest, TheHypervisorEndsTheGuestWithTheRequestedReason) {
  fresh_guest();
  fake_sev_attach();
  // EXPECT_EXIT runs the call in a child process and matches the child's stderr, so the test
  // itself goes on after the guest has ended.
  EXPECT_EXIT(request_guest_termination(1, 9), ExitedWithCode(fake_termination_exit_status),
              "fake hypervisor: terminated, reason set 1 code 9\n$");
}

TEST_F(SevGuest, NoSevLeavesEverythingZeroAndClearsTheBlobAddress) {
  fake_sev_processor(0x7);
  // The status MSR still says 0x7 and a blob is installed; the missing leaf 0x8000001f alone must
  // keep both from being used.
  fake_cpuid_set(0x80000000, 0, {0x8000001e, 0, 0, 0});
  firmware.install(&record);
  enable_memory_encryption_guest(&record);
  EXPECT_EQ(record.cc_blob_address, 0u);
  EXPECT_EQ(memory_encryption_status, 0u);
  EXPECT_EQ(memory_encryption_mask, 0u);
  EXPECT_TRUE(fake_sev().msr_requests.empty());
}

// Status 0x1 is SEV without SEV-ES (bit 1) or SNP (bit 2). The mask needs nothing but CPUID and
// the status MSR, so no GHCB request may appear.
TEST_F(SevGuest, PlainSevSetsTheMaskWithoutAnyProtocolRequest) {
  fake_sev_processor(0x1);
  enable_memory_encryption_guest(&record);
  EXPECT_EQ(memory_encryption_status, 0x1u);
  EXPECT_EQ(memory_encryption_mask, uint64_t{1} << fixture_encryption_bit);
  EXPECT_TRUE(fake_sev().msr_requests.empty());
  EXPECT_EQ(record.cc_blob_address, 0u);
}

TEST_F(SevGuest, ProtocolNegotiation) {
  // The guest takes the highest version both sides know, with 2 as its own highest: a host
  // offering 1 to 3 gives 2, and 1 to 1 gives 1. A host of 3 to 5 shares no version, which fails
  // and leaves the version at 0.
  struct Case {
    uint16_t highest, lowest;
    bool ok;
    uint16_t version;
  } cases[] = {{3, 1, true, 2}, {2, 2, true, 2}, {1, 1, true, 1}, {0, 0, false, 0}, {5, 3, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.highest << "/" << c.lowest);
    fresh_guest();
    fake_sev_attach();
    fake_sev().highest_version = c.highest;
    fake_sev().lowest_version = c.lowest;
    EXPECT_EQ(negotiate_ghcb_protocol(), c.ok);
    EXPECT_EQ(ghcb_protocol_version, c.version);
  }
  fresh_guest();
  fake_sev_attach();
  // The host's versions would be acceptable here; the answer to request 0x002 fails by its code
  // alone.
  fake_sev().wrong_code_for = {0x002};
  EXPECT_FALSE(negotiate_ghcb_protocol());
}

TEST_F(SevGuest, SevEsWithAFailedNegotiationTerminates) {
  fake_sev_processor(0x3);
  // Status 0x3 has SEV-ES without SNP, so the end comes from the negotiation itself, before any
  // SNP requirement could give its own reason (set 0 code 2).
  fake_sev().highest_version = 0;
  EXPECT_EXIT(enable_memory_encryption_guest(&record), ExitedWithCode(fake_termination_exit_status),
              "reason set 0 code 1\n$");
}

TEST_F(SevGuest, SnpGuestCopiesTheTableAndPublishesTheBlob) {
  fake_sev_processor(0x7);
  // Two entries for 0x80000000: the later one wins. The entries behind the
  // count are zeros, which must not read as function 0.
  firmware.entries = {cpuid_entry(0, 0, 0x10), cpuid_entry(0x80000000, 0, 0x80000008),
                      cpuid_entry(0x40000000, 0, 0x40000001), cpuid_entry(0x80000000, 0, 0x80000021),
                      cpuid_entry(0x8000001f, 0, 0x2)};
  firmware.install(&record);
  enable_memory_encryption_guest(&record);
  EXPECT_EQ(record.cc_blob_address, fixture_blob_address);
  // The count is taken over as it stands, the repeated 0x80000000 entry included: duplicates are
  // not merged.
  EXPECT_EQ(cpuid_table_copy.count, 5u);
  EXPECT_EQ(cpuid_standard_max, 0x10u);
  EXPECT_EQ(cpuid_hypervisor_max, 0x40000001u);
  EXPECT_EQ(cpuid_extended_max, 0x80000021u);
  EXPECT_EQ(svsm_guest_vmpl, 0);  // RMPADJUST worked: VMPL 0
  // At VMPL 0 the SEV leaf keeps its EAX. Under an SVSM the copy gains bit 28, as
  // UnderAnSvsmTheLevelAndCallingAreaAreLearned shows.
  EXPECT_EQ(cpuid_table_copy.entries[4].eax, 0x2u);
  EXPECT_EQ(ghcb_protocol_version, 2);
  EXPECT_EQ(memory_encryption_status, 0x7u);
  EXPECT_EQ(memory_encryption_mask, uint64_t{1} << fixture_encryption_bit);
  // The order counts: the version negotiation (0x002) comes before the hypervisor feature query
  // (0x080), and nothing else is asked through the MSR.
  const std::vector<uint64_t> requests = {0x002, 0x080};
  EXPECT_EQ(fake_sev().msr_requests, requests);
}

TEST_F(SevGuest, BlobFromTheSetupDataChainOnlyWhenItsAddressIsNotZero) {
  fake_sev_processor(0x7);
  firmware.entries = {cpuid_entry(0, 0, 0x10)};
  firmware.install(&record);
  const uint32_t zero = 0;
  // The blob's address is the four bytes behind the node's setup_data header. Zeroing them after
  // install leaves a type-7 node that points nowhere, which must count as no blob: the guest goes
  // on and copies no table.
  memcpy(fake_memory(fixture_setup_data_address) + sizeof(setup_data), &zero, 4);
  enable_memory_encryption_guest(&record);
  EXPECT_EQ(record.cc_blob_address, 0u);
  EXPECT_EQ(cpuid_table_copy.count, 0u);
}

// A loader's chain that loops back on itself, with or without a type-7
// node: the search finds the node's blob or ends without one. Reads of the
// chain are bounded, so a search that went round for ever fails here.
TEST_F(SevGuest, BlobSearchEndsOnALoopingChain) {
  constexpr uint64_t chain = 0x400000;
  // No node index reaches this value, so the type callback below makes every node an ordinary
  // setup_data_pci_rom one.
  constexpr unsigned none = ~0u;
  const struct {
    unsigned tail;  // nodes before the loop
    unsigned loop;  // nodes in it
    unsigned blob;  // index of the type-7 node, or none
  } cases[] = {
      {0, 1, none}, {0, 1, 0}, {0, 8, none}, {0, 8, 7}, {3, 9, 11}, {3, 9, 1}, {5, 2, 6}, {2, 40, none}, {40, 3, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tail " << c.tail << ", loop " << c.loop << ", type 7 at " << c.blob);
    fresh_guest();
    // Fresh for each case, so that one long walk cannot use up the reads of the next.
    fake_cpu().fixed_memory_read_limit = 2 * setup_data_node_limit;
    const unsigned count = c.tail + c.loop;
    // Nodes lie 0x20 bytes apart: tail 3 and loop 9 make 12 nodes in 0x180 bytes.
    fake_memory_region(chain, count * 0x20);
    fake_setup_data_chain(
        c.tail, c.loop, [](unsigned i) { return chain + i * 0x20; },
        [&](unsigned i) { return i == c.blob ? setup_data_cc_blob : setup_data_pci_rom; }, 4);
    for (unsigned i = 0; i < count; ++i) {
      // Every node gets its own payload, whatever its type, so the result tells which node was
      // taken: the case {3, 9, 11} must return fixture_blob_address + 11, and a payload read from
      // a node of another type would show.
      const uint32_t payload = fixture_blob_address + i;
      memcpy(fake_memory(chain) + i * 0x20 + sizeof(setup_data), &payload, 4);
    }
    boot_parameter_record looping{};
    looping.hdr.setup_data = chain;
    EXPECT_EQ(find_cc_blob(&looping), c.blob == none ? 0 : fixture_blob_address + c.blob);
  }
}

TEST_F(SevGuest, BlobFromTheEfiConfigurationTables) {
  fake_sev_processor(0x7);
  firmware.entries = {cpuid_entry(0, 0, 0x10)};
  firmware.install(&record);
  // Cuts off the setup_data chain that install prepared, so the blob can be found only through the
  // EFI tables.
  record.hdr.setup_data = 0;
  // A 64-bit system table at 0x70000 with one configuration table: the blob.
  fake_memory_region(0x70000, 0x100);
  // One configuration table entry: a 16-byte GUID followed by the 8-byte address of its table.
  fake_memory_region(0x71000, 24);
  const uint32_t count = 1;
  const uint64_t array = 0x71000;
  memcpy(fake_memory(0x70000) + efi_system_table64_count_offset, &count, 4);
  memcpy(fake_memory(0x70000) + efi_system_table64_array_offset, &array, 8);
  memcpy(fake_memory(0x71000), cc_blob_guid.bytes, 16);
  const uint64_t blob = fixture_blob_address;
  memcpy(fake_memory(0x71000) + 16, &blob, 8);
  // The four signature bytes mark a 64-bit EFI loader and are copied without a terminator. They go
  // with the 64-bit table offsets used above.
  memcpy(&record.efi_info, "EL64", 4);
  record.efi_info.efi_systab = 0x70000;
  enable_memory_encryption_guest(&record);
  EXPECT_EQ(record.cc_blob_address, fixture_blob_address);
  EXPECT_EQ(cpuid_standard_max, 0x10u);
}

// Each row spoils one thing in an otherwise good setup, so the reason that comes back belongs to
// that one check. The table checks run at VMPL 0, while those of the secrets page and the SVSM
// need a guest above it.
TEST_F(SevGuest, BlobFaultsEndTheGuestWithTheirReasons) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; they change the
    // fixture they are handed.
    void (*spoil)(sev_firmware_fixture&);
    unsigned vmpl;
    const char* reason;
  };
  const Case cases[] = {
      {"wrong magic", [](sev_firmware_fixture& f) { f.blob.magic = 0x45444d42; }, 0, "reason set 0 code 2\n$"},
      {"no CPUID table", [](sev_firmware_fixture& f) { f.blob.cpuid_table_address = 0; }, 0, "set 1 code 4\n$"},
      {"table of 4095 bytes", [](sev_firmware_fixture& f) { f.blob.cpuid_table_length = 4095; }, 0, "set 1 code 4\n$"},
      {"count 0", [](sev_firmware_fixture& f) { f.count_override = 0; }, 0, "set 1 code 4\n$"},
      {"count 65", [](sev_firmware_fixture& f) { f.count_override = 65; }, 0, "set 1 code 4\n$"},
      {"SVSM, secrets page of 8192 bytes", [](sev_firmware_fixture& f) { f.blob.secrets_length = 8192; }, 1,
       "set 1 code 6\n$"},
      {"SVSM, no secrets page", [](sev_firmware_fixture& f) { f.blob.secrets_address = 0; }, 1, "set 1 code 6\n$"},
      {"SVSM of size 0", [](sev_firmware_fixture& f) { f.svsm_size = 0; }, 1, "set 1 code 7\n$"},
      {"SVSM guest at VMPL 0", [](sev_firmware_fixture& f) { f.guest_vmpl = 0; }, 1, "set 1 code 8\n$"},
      {"SVSM calling area unaligned", [](sev_firmware_fixture& f) { f.calling_area += 8; }, 1, "set 1 code 9\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_guest();
    fake_sev_attach();
    fake_sev().vmpl = c.vmpl;
    fake_sev_processor(0x7);
    sev_firmware_fixture f;
    f.entries = {cpuid_entry(0, 0, 0x10)};
    // Must come before install, which puts the fixture's contents where the guest will look for
    // them.
    c.spoil(f);
    f.install(&record);
    // The guest ends in a child process, so its changes to record and to the globals do not reach
    // the next row.
    EXPECT_EXIT(enable_memory_encryption_guest(&record), ExitedWithCode(fake_termination_exit_status), c.reason);
  }
}

TEST_F(SevGuest, AtVmplZeroTheSecretsPageIsNotLookedAt) {
  fake_sev_processor(0x7);
  firmware.entries = {cpuid_entry(0, 0, 0x10)};
  // The same length ends a guest at VMPL 1 with set 1 code 6; at VMPL 0 there is no SVSM to look
  // for, and the set-up must go through.
  firmware.blob.secrets_length = 8192;
  firmware.install(&record);
  enable_memory_encryption_guest(&record);
  EXPECT_EQ(svsm_guest_vmpl, 0);
}

TEST_F(SevGuest, UnderAnSvsmTheLevelAndCallingAreaAreLearned) {
  fake_sev().vmpl = 2;
  // Bit 0 is SNP support and bit 5 multiple VMPLs. A guest above VMPL 0 needs both, or it ends
  // with set 1 code 3.
  fake_sev().features = 1u | 1u << 5;
  fake_sev_processor(0x7);
  firmware.entries = {cpuid_entry(0, 0, 0x10), cpuid_entry(0x8000001f, 0, 0x2), cpuid_entry(0x8000001f, 1, 0x2)};
  firmware.install(&record);
  enable_memory_encryption_guest(&record);
  EXPECT_EQ(svsm_guest_vmpl, 2);
  EXPECT_EQ(svsm_calling_area_address, fixture_calling_area_address);
  // Bit 28 is added to both entries of leaf 0x8000001f, whatever their subleaf: 0x2 becomes
  // 0x10000002. Entry 0, another leaf, must stay as it was.
  EXPECT_EQ(cpuid_table_copy.entries[1].eax, 0x2u | 1u << 28);
  EXPECT_EQ(cpuid_table_copy.entries[2].eax, 0x2u | 1u << 28);
  EXPECT_EQ(cpuid_table_copy.entries[0].eax, 0x10u);
}

TEST_F(SevGuest, SnpRequirementsOfTheHypervisor) {
  struct Case {
    const char* name;
    uint16_t highest;
    uint64_t features;
    bool wrong_features_code;
    unsigned vmpl;
    const char* reason;
  };
  // Version 1 passes the negotiation but is too low for SNP. Features 0x20 has bit 5 without the
  // SNP bit 0, and features 1 has SNP without bit 5, which matters only because that row runs at
  // VMPL 1.
  const Case cases[] = {
      {"protocol version 1", 1, 1, false, 0, "set 0 code 2\n$"},
      {"no SNP support", 2, 0x20, false, 0, "set 0 code 2\n$"},
      {"features answered with a wrong code", 2, 1, true, 0, "set 0 code 2\n$"},
      {"SVSM without multiple VMPLs", 2, 1, false, 1, "set 1 code 3\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_guest();
    fake_sev_attach();
    fake_sev().highest_version = c.highest;
    fake_sev().features = c.features;
    // Set after fake_sev_attach and for request 0x080 alone, so the negotiation before it still
    // succeeds.
    if (c.wrong_features_code) fake_sev().wrong_code_for = {0x080};
    fake_sev().vmpl = c.vmpl;
    fake_sev_processor(0x7);
    sev_firmware_fixture f;
    f.entries = {cpuid_entry(0, 0, 0x10)};
    f.install(&record);
    EXPECT_EXIT(enable_memory_encryption_guest(&record), ExitedWithCode(fake_termination_exit_status), c.reason);
  }
}

// The status is read before anything is done with a blob: a loader's
// leftover node on a machine without SEV enabled is ignored, and nothing
// that would trap (RMPADJUST, a termination request) runs.
TEST_F(SevGuest, ABlobWithoutSevEnabledIsLeftAlone) {
  unsigned rmpadjusts = 0;
  // Counts the call and reports success (0), so a stray RMPADJUST shows up in the count instead of
  // ending the test.
  fake_cpu().on_rmpadjust = [&](uint64_t, bool, uint64_t) -> uint32_t { return ++rmpadjusts, 0; };
  fake_sev_processor(0x0);
  // A blob with a wrong magic ends an SNP guest with set 0 code 2, so reaching the expectations
  // below shows that the blob was not examined.
  firmware.blob.magic = 0x6b6e756a;  // junk
  firmware.install(&record);
  enable_memory_encryption_guest(&record);
  EXPECT_EQ(rmpadjusts, 0u);
  EXPECT_EQ(record.cc_blob_address, 0u);
  EXPECT_EQ(memory_encryption_status, 0u);
  EXPECT_EQ(memory_encryption_mask, 0u);
  EXPECT_TRUE(fake_sev().msr_requests.empty());
}

TEST_F(SevGuest, ABlobOnSevWithoutSnpStopsAtOnce) {
  // RMPADJUST faults on a processor without SNP active. Aborting here gives the child another exit
  // and another message, so EXPECT_EXIT fails if the status check comes too late.
  fake_cpu().on_rmpadjust = [](uint64_t, bool, uint64_t) -> uint32_t {
    fprintf(stderr, "RMPADJUST on a guest without SNP\n");
    abort();
  };
  // SEV alone, then SEV with SEV-ES; bit 2 (SNP) is clear in both. The guest halts with a message
  // here and sends no termination request, hence the other exit status.
  for (uint64_t status : {0x1, 0x3}) {
    fake_sev_processor(status);
    firmware.install(&record);
    EXPECT_EXIT(enable_memory_encryption_guest(&record), ExitedWithCode(fake_halt_exit_status),
                "^\n\nSEV-SNP supported indicated by CC blob, but not SEV status MSR\\.\n\n -- System halted$");
  }
}

TEST_F(SevGuest, ACpuidThatHidesSevAfterTheBlobStops) {
  fake_sev_processor(0x7);
  firmware.entries = {cpuid_entry(0, 0, 0x10)};
  firmware.install(&record);
  // The processor stops reporting SEV once the blob has been read.
  fake_cpu().on_rmpadjust = [](uint64_t, bool, uint64_t) -> uint32_t {
    // Takes away leaf 0x8000001f's SEV bit while RMPADJUST still succeeds, so the halt must come
    // from a CPUID query made after the blob was used.
    fake_cpuid_set(0x8000001f, 0, {0, 0, 0, 0});
    return 0;
  };
  EXPECT_EXIT(enable_memory_encryption_guest(&record), ExitedWithCode(fake_halt_exit_status),
              "SEV-SNP support indicated by CC blob, but not CPUID\\.\n\n -- System halted$");
}

TEST(SevEncryptionBitDeathTest, TheProbeMustReadBackWhatItStored) {
  fresh_guest();
  // Stands in for the new top-level table. The fake probe does not walk it; only its address
  // matters, as the CR3 value.
  uint64_t top[512] = {};
  // Without mask or status nothing is checked.
  for (auto [status, mask] : {std::pair<uint64_t, uint64_t>{0, 1ull << 51}, {1, 0}}) {
    memory_encryption_status = status;
    memory_encryption_mask = mask;
    EXPECT_EQ(verify_encryption_bit(top), top);
  }
  // Both early returns must come before the probe: one had a mask without a status, the other a
  // status without a mask.
  EXPECT_EQ(fake_cpu().encryption_probes, 0u);

  memory_encryption_status = 0x1;
  memory_encryption_mask = 1ull << 51;
  fake_cpu().cr4 = cr4_pae | cr4_global_pages;
  // The empty first result is an RDRAND that had no value ready; the loop must ask again and take
  // the second.
  fake_cpu().rdrand_results = {std::nullopt, 0x1234567890abcdef};
  uint64_t seen_cr4 = 0, seen_cr3 = 0;
  // Records CR4 and CR3 as they are at the moment of the probe. Returning the stored value plays a
  // correct encryption bit.
  fake_cpu().on_encryption_probe = [&](uint64_t stored, uint64_t new_cr3) {
    seen_cr4 = fake_cpu().cr4;
    seen_cr3 = new_cr3;
    return stored;
  };
  EXPECT_EQ(verify_encryption_bit(top), top);
  EXPECT_EQ(fake_cpu().rdrand_calls, 2u);  // repeated until RDRAND delivers
  EXPECT_EQ(encryption_probe_word, 0x1234567890abcdefu);
  // With global pages left on, old translations could survive the CR3 switch and the probe would
  // not test the new tables. CR4 must be back to its old value afterwards.
  EXPECT_EQ(seen_cr4 & cr4_global_pages, 0u);
  EXPECT_EQ(seen_cr3, reinterpret_cast<uintptr_t>(top));
  EXPECT_EQ(fake_cpu().cr4, cr4_pae | cr4_global_pages);

  fake_cpu().rdrand_results = {42};
  // Plays a wrong encryption bit: 42 (0x2a) is stored and 0x2a ^ 0x5a = 0x70 is read back, so the
  // tables are refused.
  fake_cpu().on_encryption_probe = [](uint64_t stored, uint64_t) { return stored ^ 0x5a; };
  EXPECT_EXIT(verify_encryption_bit(top), ExitedWithCode(fake_halt_exit_status), "halted without a stack");
}

TEST(SevSnpDetection, LearnsAnSvsmFromTheCallingAreaMsr) {
  struct Case {
    const char* name;
    uint64_t status;
    uint32_t eax;
    bool snp;
    // 255 is expected where CPUID shows an SVSM through EAX bit 28, which says that one is present
    // but not at which level the guest runs.
    uint8_t vmpl;
  };
  const Case cases[] = {
      {"not SNP", 0x3, 0x2, false, 0},
      {"SNP at VMPL 0", 0x7, 0x2, true, 0},
      {"SNP under an SVSM", 0x7, 0x2 | 1u << 28, true, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is cached, so each case needs a fresh guest to be detected anew.
    fresh_guest();
    fake_sev_processor(c.status, c.eax);
    // The MSR holds an address in every row. In the first two it must be ignored, which the
    // expected calling area of 0 checks.
    fake_cpu().msrs[msr_svsm_calling_area] = 0x7000;
    EXPECT_EQ(detect_snp_guest(), c.snp);
    EXPECT_EQ(svsm_guest_vmpl, c.vmpl);
    EXPECT_EQ(svsm_calling_area_address, c.vmpl ? 0x7000u : 0u);
  }
  // Cached: asked again without CPUID, the answer stays.
  fake_cpuid_set(0x80000000, 0, {0, 0, 0, 0});
  // A new detection would now fail, since the highest extended leaf is 0; true can come only from
  // the answer kept from the last row.
  EXPECT_TRUE(detect_snp_guest());
}

// The 32-bit entry's query: every test must pass, else no bit.
TEST(SevEntry32, EncryptionBitPosition) {
  // The rows that fail still have 47 in EBX, so their 0 comes from the tests before it. In the
  // first row EBX is 0x6f, and its low six bits give 47; bit 6 belongs to another field. Status
  // 0x6 has bits 1 and 2 but lacks bit 0, which alone means SEV is enabled.
  struct Case {
    const char* name;
    uint32_t max_extended, eax, ebx;
    uint64_t status;
    uint32_t position;
  } cases[] = {
      {"SEV enabled", 0x8000001f, 0x2, 0x40 | 47, 0x1, 47},
      {"no memory-encryption leaf", 0x8000001e, 0x2, 47, 0x1, 0},
      {"leaf without SEV", 0x8000001f, 0x1, 47, 0x1, 0},
      {"SEV not enabled", 0x8000001f, 0x2, 47, 0x6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_guest();
    fake_cpuid_set(0x80000000, 0, {c.max_extended, 0, 0, 0});
    fake_cpuid_set(0x8000001f, 0, {c.eax, c.ebx, 0, 0});
    fake_cpu().msrs[msr_sev_status] = c.status;
    EXPECT_EQ(encryption_bit_position(), c.position);
  }
}

// The 32-bit #VC handler's CPUID: four MSR requests without the subleaf,
// and answers that cannot be trusted refused.
TEST(SevEntry32, CpuidThroughTheMsrProtocol) {
  fresh_guest();
  fake_sev_attach();
  // Values in the order EAX, EBX, ECX, EDX, each different, so that a mix-up of registers would
  // show in r.
  fake_cpuid_set(0x8000001f, 0, {0x2, 51, 7, 9});
  uint32_t r[4] = {};
  EXPECT_TRUE(cpuid_via_msr_32(0x8000001f, r));
  EXPECT_EQ(r[0], 0x2u);
  EXPECT_EQ(r[1], 51u);
  EXPECT_EQ(r[3], 9u);
  // The register number in bits 31:30 makes the ninth hex digit 0, 4, 8 and c in turn; 004 at the
  // end is the request code.
  const std::vector<uint64_t> requests = {0x8000001f00000004, 0x8000001f40000004, 0x8000001f80000004,
                                          0x8000001fc0000004};
  EXPECT_EQ(fake_sev().msr_requests, requests);

  fake_cpuid_set(0x8000001f, 0, {0x1, 51, 7, 9});
  EXPECT_FALSE(cpuid_via_msr_32(0x8000001f, r));  // SEV hidden
  fake_cpuid_set(0x80000000, 0, {0x8000001e, 0, 0, 0});
  EXPECT_FALSE(cpuid_via_msr_32(0x80000000, r));  // the leaf hidden
  fake_cpuid_set(1, 0, {0x1, 0, 0, 0});
  // Leaf 1 also has EAX 0x1, without bit 1, and is accepted: the SEV test applies to leaf
  // 0x8000001f alone.
  EXPECT_TRUE(cpuid_via_msr_32(1, r));
  fake_sev().wrong_code_for = {0x004};
  EXPECT_FALSE(cpuid_via_msr_32(1, r));
}

// An answer must carry code 0x005 with bits 29:12 clear; bits 31:30 (the
// register) are not checked.
TEST(SevEntry32, CpuidAnswerWithReservedBitsSetIsRefused) {
  // Bits 12 and 29 are the two ends of the range that must be clear, and 30 is the first bit past
  // it.
  const struct {
    unsigned bit;
    bool accepted;
  } cases[] = {{12, false}, {20, false}, {25, false}, {26, false}, {27, false},
               {28, false}, {29, false}, {30, true},  {31, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "bit " << c.bit);
    fresh_guest();
    fake_sev_attach();
    fake_cpuid_set(1, 0, {0x1, 0x2, 0x3, 0x4});
    // Put into the fake's answers, not the request: bit 12 turns the low bits 0x005 into 0x1005,
    // which no longer equals the expected code.
    fake_sev().cpuid_answer_extra_bits = uint64_t{1} << c.bit;
    uint32_t r[4] = {};
    EXPECT_EQ(cpuid_via_msr_32(1, r), c.accepted);
    if (c.accepted) {
      // EDX is the last of the four answers, so its value shows that all were accepted. It comes
      // from bits 63:32, which an extra bit 30 or 31 does not touch.
      EXPECT_EQ(r[3], 0x4u);
    }
  }
}

}  // namespace
