// The GHCB page and the SNP page operations against the fake SEV platform:
// the fields and valid bits of a call, registration, page-state changes,
// validation directly and through the SVSM, the unsupported-feature
// report, and the page's shutdown before the kernel proper.
#include "ghcb_protocol.h"

#include <gtest/gtest.h>

#include "boot_page_fault.h"
#include "interrupt_tables.h"
#include "confidential_guest_fixture.h"
#include "page_walk_fixture.h"

namespace {

using testing::ExitedWithCode;

// Runs the GHCB and page-validation routines against a fake SEV platform and checks the logs, MSRs
// and RMP entries it keeps. Fixtures are layered: each derived SetUp runs the base one first, then
// adds an SVSM calling area or a page-table map and CPUID answers. Paths that end the guest run
// inside EXPECT_EXIT, in a child process, so their changes to the fakes do not reach the lines
// that follow. Globals such as ghcb_protocol_version and memory_encryption_status choose the path
// taken, so a test sets them before the call.
uint64_t page_address() { return reinterpret_cast<uintptr_t>(ghcb_page); }

class Ghcb : public testing::Test {
 protected:
  void SetUp() override {
    fresh_guest();
    fake_sev_attach();
  }
};

TEST_F(Ghcb, ACallSetsItsFieldsWithTheirValidBits) {
  ghcb_protocol_version = 2;
  auto* ghcb = reinterpret_cast<ghcb_block*>(ghcb_page);
  ghcb_set(ghcb, ghcb_rax, 0xd);
  fake_sev().failing_exits = {0x6e};
  EXPECT_EQ(ghcb_hypervisor_call(ghcb, 0x72, 7, 9), 0);
  EXPECT_EQ(ghcb_hypervisor_call(ghcb, 0x6e, 0, 0), 1);
  // ASSERT, not EXPECT: exits[0] is read next and must exist.
  ASSERT_EQ(fake_sev().exits.size(), 2u);
  const fake_sev_exit& e = fake_sev().exits[0];
  EXPECT_EQ(e.exit_code, 0x72u);
  EXPECT_EQ(e.info1, 7u);
  EXPECT_EQ(e.info2, 9u);
  EXPECT_EQ(e.version, 2);
  EXPECT_EQ(e.usage, 0u);
  // RAX is bit 0x3f; exit code, information 1 and 2 are 0x72, 0x73, 0x74.
  EXPECT_EQ(e.valid[0], uint64_t{1} << 0x3f);
  // Bit n marks the quadword at offset n * 8, and the second word starts at bit 64. 0x72 - 64 is
  // 50, so the 7 covers bits 50 to 52.
  EXPECT_EQ(e.valid[1], uint64_t{7} << (0x72 - 64));
  EXPECT_EQ(fake_cpu().msrs[msr_ghcb], page_address());
}

TEST_F(Ghcb, RegistrationAnsweredWithAnotherFrameEndsTheGuest) {
  // The frame fills the upper bits and the low 12 carry the request code: 0x123000 | 0x012. This
  // good call comes first, so the exit below is due to the changed answer alone.
  register_ghcb_page(0x123000);
  EXPECT_EQ(fake_sev().msr_requests.back(), 0x123012u);
  fake_sev().registration_wrong_frame = true;
  EXPECT_EXIT(register_ghcb_page(0x123000), ExitedWithCode(fake_termination_exit_status), "set 1 code 0\n$");
}

TEST_F(Ghcb, PageStateChangesKeepTheMsrAndFailLoudly) {
  // Requests go through the same MSR that holds the GHCB address, so the routine has to put this
  // value back.
  fake_cpu().msrs[msr_ghcb] = 0xabc000;
  // The address has its top 12 bits and a page offset set on purpose. Both must be dropped:
  // 0x123000 remains, and with operation 2 and code 0x014 the request is 0x0020000000123014.
  snp_page_state_change(0xfff0000000123456, page_state_shared);
  EXPECT_EQ(fake_sev().msr_requests.back(), 0x123000 | uint64_t{2} << 52 | 0x014);  // bits 63:52 are the operation's
  EXPECT_EQ(fake_cpu().msrs[msr_ghcb], 0xabc000u);
  fake_sev().page_state_change_fails = true;
  EXPECT_EXIT(snp_page_state_change(0x1000, page_state_private), ExitedWithCode(fake_termination_exit_status),
              "set 1 code 1\n$");
}

TEST_F(Ghcb, ARepeatedValidationEndsTheGuest) {
  fake_sev().rmp[0x5000].private_page = true;
  validate_page(0x5000, 0x5000, true, 0, 0);
  EXPECT_TRUE(fake_sev().rmp[0x5000].validated);
  // Already validated: PVALIDATE succeeds with carry set.
  EXPECT_EXIT(validate_page(0x5000, 0x5000, true, 0, 0), ExitedWithCode(fake_termination_exit_status),
              "set 1 code 2\n$");
  // A page that is not the guest's: a failure code.
  EXPECT_EXIT(validate_page(0x9000, 0x9000, true, 0, 0), ExitedWithCode(fake_termination_exit_status),
              "set 1 code 2\n$");
}

// A guest at a nonzero VMPL with a calling area, so that validation goes through the SVSM.
// Interrupts start enabled to let a test see that they are restored.
class GhcbSvsm : public Ghcb {
 protected:
  void SetUp() override {
    Ghcb::SetUp();
    fake_memory_region(fixture_calling_area_address, 4096);
    svsm_guest_vmpl = 2;
    svsm_calling_area_address = fixture_calling_area_address;
    fake_cpu().interrupts_enabled = true;
  }
};

TEST_F(GhcbSvsm, BusyTwiceThenDone) {
  // The first two results make the call repeat and the 0 ends it, hence three calls. Each repeat
  // must carry the full request again.
  fake_sev().svsm_results = {0x80000007, 0x80000000, 0};
  validate_page(0x6000, 0x6000, true, fixture_calling_area_address, fixture_calling_area_address);
  ASSERT_EQ(fake_sev().svsm_calls.size(), 3u);
  for (const fake_svsm_call& c : fake_sev().svsm_calls) {
    EXPECT_EQ(c.rax, 1u);
    // The request follows the first 8 bytes of the calling area, whose first byte is the pending
    // flag checked at the end.
    EXPECT_EQ(c.rcx, fixture_calling_area_address + 8);
    EXPECT_EQ(c.entry, 0x6004u);  // 4 KiB, validate, ignore-unchanged 0
    EXPECT_EQ(c.entry_count, 1);
  }
  EXPECT_TRUE(fake_sev().rmp[0x6000].validated);
  // A single restore, to enabled, covers all three tries.
  EXPECT_EQ(fake_cpu().interrupt_restores, std::vector<bool>{true});
  EXPECT_TRUE(fake_cpu().interrupts_enabled);
  EXPECT_EQ(fake_memory(fixture_calling_area_address)[0], 0);
}

TEST_F(GhcbSvsm, RescindAndFailures) {
  validate_page(0x6000, 0x6000, false, fixture_calling_area_address, fixture_calling_area_address);
  // Rescinding leaves bit 2 clear: 0x6004 for validation becomes 0x6000.
  EXPECT_EQ(fake_sev().svsm_calls.back().entry, 0x6000u);
  // Calling the lower layer directly shows its error return; validate_page turns the same failure
  // into termination.
  svsm_call_block call{fixture_calling_area_address, 1, fixture_calling_area_address + 8, 0, 0, 0, {}, {}, {}, {}, {}};
  fake_sev().svsm_leaves_pending = true;
  EXPECT_EQ(svsm_call_via_msr(&call), -22);
  // Each fault is switched off before the next, so every -22 has one cause.
  fake_sev().svsm_leaves_pending = false;
  fake_sev().svsm_results = {5};
  EXPECT_EQ(svsm_call_via_msr(&call), -22);
  fake_sev().wrong_code_for = {0x016};
  EXPECT_EQ(svsm_call_via_msr(&call), -22);  // the VMPL request answered with a wrong code
  fake_sev().wrong_code_for.clear();
  fake_sev().svsm_leaves_pending = true;
  EXPECT_EXIT(validate_page(0x6000, 0x6000, true, fixture_calling_area_address, fixture_calling_area_address),
              ExitedWithCode(fake_termination_exit_status), "set 1 code 2\n$");
}

TEST_F(Ghcb, PageConversionsOnlyUnderSnp) {
  make_page_shared(0x7000);
  make_page_private(0x7000);
  EXPECT_TRUE(fake_sev().msr_requests.empty());
  EXPECT_TRUE(fake_sev().pvalidates.empty());
  memory_encryption_status = 0x7;
  // Starts private and validated, so that the rescind has something to change; PVALIDATE sets
  // carry when it changes nothing.
  fake_sev().rmp[0x7000] = {true, true};
  make_page_shared(0x7000);
  EXPECT_EQ(fake_sev().pvalidates.back(), std::make_pair(uint64_t{0x7000}, false));
  EXPECT_EQ(fake_sev().page_state_changes.back(), std::make_pair(uint64_t{0x7000}, uint64_t{2}));
  make_page_private(0x7000);
  EXPECT_EQ(fake_sev().page_state_changes.back(), std::make_pair(uint64_t{0x7000}, uint64_t{1}));
  EXPECT_EQ(fake_sev().pvalidates.back(), std::make_pair(uint64_t{0x7000}, true));
}

TEST_F(Ghcb, UnsupportedFeaturesReported) {
  report_unsupported_snp_features();  // not SNP: nothing
  memory_encryption_status = 0x7;
  report_unsupported_snp_features();  // nothing unsupported
  EXPECT_TRUE(fake_sev().exits.empty());
  // 0x17 is the accepted 0x7 plus bit 4, the 0x10 reported below.
  memory_encryption_status = 0x17;
  ghcb_protocol_version = 1;
  EXPECT_EXIT(report_unsupported_snp_features(), ExitedWithCode(fake_termination_exit_status),
              "terminated, reason set 0 code 2\n$");
  // With version 2 and an active page the report also names the feature bits; version 1 gives only
  // the reason.
  ghcb_protocol_version = 2;
  active_ghcb = reinterpret_cast<ghcb_block*>(ghcb_page);
  EXPECT_EXIT(report_unsupported_snp_features(), ExitedWithCode(fake_termination_exit_status),
              "terminated, reason set 0 code 2, unsupported features 0x10\n$");
}

class GhcbPage : public Ghcb {
 protected:
  void SetUp() override {
    Ghcb::SetUp();
    memory_encryption_status = 0x7;
    memory_encryption_mask = uint64_t{1} << 47;
    ghcb_protocol_version = 2;
    // The 47 is the bit position used for memory_encryption_mask above; keep the two equal.
    fake_sev_processor(0x7, 0x2, 47 | 1u << 31);
    map = std::make_unique<ghcb_identity_map>();
    // The page starts private and validated, as the firmware left it.
    fake_sev().rmp[page_address()] = {true, true};
    fake_cpuid_set(1, 0, {0, 0, 1u << 30, 0});  // RDRAND
    // Leaf 0 gives the highest basic leaf, so leaf 1 with its RDRAND bit counts as present.
    fake_cpuid_set(0, 0, {1, 0, 0, 0});
  }
  // The encryption bit is left out of the address bits, so it is not taken as part of a physical
  // address, yet stays visible in the entries.
  page_walk_result walk() const {
    return page_walk(map->top, page_address(), false, page_walk_address_bits & ~memory_encryption_mask);
  }
  std::unique_ptr<ghcb_identity_map> map;
};

TEST_F(GhcbPage, SetUpSharesAndRegistersThePage) {
  ASSERT_TRUE(setup_ghcb_page());
  EXPECT_EQ(active_ghcb, reinterpret_cast<ghcb_block*>(ghcb_page));
  EXPECT_EQ(walk().leaf & memory_encryption_mask, 0u);
  EXPECT_FALSE(fake_sev().rmp[page_address()].private_page);
  // Page-state changes are logged here too, so finding registration last shows that it follows the
  // sharing.
  EXPECT_EQ(fake_sev().msr_requests.back(), (page_address() >> 12) << 12 | 0x012);
}

// The interrupt table's teardown before the jump to the kernel proper
// shuts the page down.
TEST_F(GhcbPage, TeardownLeavesThePageEncryptedValidatedAndUnmapped) {
  ASSERT_TRUE(setup_ghcb_page());
  teardown_boot_idt();
  EXPECT_EQ(fake_cpu().idt.limit, 0);
  EXPECT_EQ(active_ghcb, nullptr);
  // Walk again after the teardown: the entry is no longer present, so its bits are read from path.
  const page_walk_result r = walk();
  EXPECT_FALSE(r.present);
  EXPECT_NE(r.path[3] & memory_encryption_mask, 0u);  // the 4 KiB entry, present bit cleared
  EXPECT_TRUE(fake_sev().rmp[page_address()].private_page);
  EXPECT_TRUE(fake_sev().rmp[page_address()].validated);
  shutdown_ghcb_page();  // the second time: nothing
  // A later touch of the page faults, and the handler names the page.
  fake_cpu().cr2 = page_address() + 8;
  exception_register_frame frame{};
  frame.rip = 0x1000;
  EXPECT_EXIT(handle_boot_page_fault(&frame, 0), ExitedWithCode(fake_halt_exit_status), "^Page-fault on GHCB page:");
}

TEST_F(GhcbPage, ShutdownNeedsRdrand) {
  ASSERT_TRUE(setup_ghcb_page());
  // RDRAND goes away only after set-up has succeeded, so the halt comes from the shutdown.
  fake_cpuid_set(1, 0, {0, 0, 0, 0});
  EXPECT_EXIT(shutdown_ghcb_page(), ExitedWithCode(fake_halt_exit_status),
              "RDRAND instruction not supported - no trusted source of randomness available\n\n\n -- System halted$");
}

}  // namespace
