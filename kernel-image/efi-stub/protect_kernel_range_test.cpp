// Protection of the kernel's code: the memory attribute protocol first,
// else the DXE services, else nothing.
#include "protect_kernel_range.h"

#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "stub_firmware.h"
#include "stub_test_harness.h"

namespace {

constexpr uint64_t MiB = 0x100000;

// Connects the fake system table but leaves both protection interfaces unconnected. A test chooses
// its path by storing a pointer in stub_firmware before the call.
class ProtectKernelRange : public testing::Test {
 protected:
  void SetUp() override {
    // stub_firmware is shared by all tests, so interface pointers stored by an earlier one must be
    // gone here; the test with neither interface depends on that.
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
  }
  FakeFirmware firmware;
  fake_memory_attribute attributes;
  fake_dxe_services dxe;
};

TEST_F(ProtectKernelRange, TheAttributeProtocolMakesThePagesReadOnlyAndExecutable) {
  stub_firmware.memory_attribute = &attributes.protocol;
  stub_firmware.dxe_services = &dxe.table;  // not used when the protocol is there
  // The range runs from 0x1000800 to 0x1001800. Its ends round to 0x1000000 and 0x1002000, so a
  // size of one page covers two.
  EXPECT_EQ(protect_kernel_range(16 * MiB + 0x800, 0x1000), efi_success);
  ASSERT_EQ(attributes.calls.size(), 2u);
  EXPECT_EQ(attributes.calls[0].kind, 's');
  EXPECT_EQ(attributes.calls[0].base, 16 * MiB);
  EXPECT_EQ(attributes.calls[0].length, 0x2000u) << "every page the range touches";
  EXPECT_EQ(attributes.calls[0].attributes, efi_memory_ro);
  EXPECT_EQ(attributes.calls[1].kind, 'c');
  EXPECT_EQ(attributes.calls[1].base, 16 * MiB);
  EXPECT_EQ(attributes.calls[1].length, 0x2000u);
  EXPECT_EQ(attributes.calls[1].attributes, efi_memory_xp);
  EXPECT_TRUE(dxe.set_calls.empty());
  EXPECT_EQ(firmware.console_text(), "");
}

// A kernel with one executable segment has no tail to protect: the empty
// range is skipped, not handed to the firmware (which refuses length 0).
TEST_F(ProtectKernelRange, AnEmptyRangeIsSkipped) {
  stub_firmware.memory_attribute = &attributes.protocol;
  // The protocol is connected, so an empty call list shows that the size check returns before any
  // interface is chosen.
  EXPECT_EQ(protect_kernel_range(16 * MiB + 0x200000, 0), efi_success);
  EXPECT_TRUE(attributes.calls.empty());
  EXPECT_EQ(firmware.console_text(), "");
}

TEST_F(ProtectKernelRange, RefusalsOfTheAttributeProtocolAreWarnedAboutAndReturned) {
  stub_firmware.memory_attribute = &attributes.protocol;
  attributes.set_status = efi_access_denied;
  EXPECT_EQ(protect_kernel_range(16 * MiB, 0x1000), efi_access_denied);
  EXPECT_EQ(attributes.calls.size(), 1u) << "no clearing after a refused read-only";
  EXPECT_EQ(firmware.console_text(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

  // The second half reuses the fixture, so the console and the recorded calls are emptied to count
  // this call alone.
  firmware.console.clear();
  attributes.calls.clear();
  attributes.set_status = efi_success;
  // Now read-only succeeds and the second step is refused. Two recorded calls also show that the
  // read-only setting is not rolled back.
  attributes.clear_status = efi_unsupported;
  EXPECT_EQ(protect_kernel_range(16 * MiB, 0x1000), efi_unsupported);
  EXPECT_EQ(attributes.calls.size(), 2u);
  EXPECT_EQ(firmware.console_text(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_F(ProtectKernelRange, DxeServicesLiftProtectionsFromSystemMemory) {
  stub_firmware.dxe_services = &dxe.table;
  // The first descriptor starts below the range and is execute-protected, the second has no
  // protection, the third is read-only but not system memory, and the fourth runs past the end.
  // Only the first and the fourth should lead to a call.
  dxe.descriptors = {
      {14 * MiB, 4 * MiB, 0, efi_memory_wb | efi_memory_xp, efi_gcd_memory_system_memory, nullptr, nullptr},
      {18 * MiB, 2 * MiB, 0, efi_memory_wb, efi_gcd_memory_system_memory, nullptr, nullptr},
      {20 * MiB, 2 * MiB, 0, efi_memory_ro, efi_gcd_memory_mapped_io, nullptr, nullptr},
      {22 * MiB, 8 * MiB, 0, efi_memory_wb | efi_memory_ro, efi_gcd_memory_more_reliable, nullptr, nullptr},
  };
  // The range ends at 24 MiB + 0x10, which rounds up to 24 MiB + 0x1000. The fourth descriptor is
  // therefore cut to 22 MiB up to that address, a length of 2 MiB + 0x1000.
  EXPECT_EQ(protect_kernel_range(16 * MiB + 0x10, 8 * MiB), efi_success);
  ASSERT_EQ(dxe.set_calls.size(), 2u);
  EXPECT_EQ(dxe.set_calls[0].base, 16 * MiB) << "clipped to the range's pages";
  EXPECT_EQ(dxe.set_calls[0].length, 2 * MiB);
  EXPECT_EQ(dxe.set_calls[0].attributes, efi_memory_wb);
  EXPECT_EQ(dxe.set_calls[1].base, 22 * MiB);
  EXPECT_EQ(dxe.set_calls[1].length, 2 * MiB + 0x1000);
  EXPECT_EQ(firmware.console_text(), "");
}

TEST_F(ProtectKernelRange, DxeRefusalsAndGapsEndTheWalkWithSuccess) {
  stub_firmware.dxe_services = &dxe.table;
  dxe.descriptors = {
      {16 * MiB, 2 * MiB, 0, efi_memory_xp, efi_gcd_memory_system_memory, nullptr, nullptr},
      {18 * MiB, 2 * MiB, 0, efi_memory_xp, efi_gcd_memory_system_memory, nullptr, nullptr},
  };
  // Both descriptors are protected, so a single recorded call shows that the walk stops at the
  // refusal instead of trying the next one.
  dxe.set_status = efi_unsupported;
  EXPECT_EQ(protect_kernel_range(16 * MiB, 4 * MiB), efi_success);
  EXPECT_EQ(dxe.set_calls.size(), 1u);
  EXPECT_EQ(firmware.console_text(),
            "EFI stub: WARNING: Unable to unprotect memory range [01000000,01200000]: 8000000000000003\r\n");

  dxe.set_calls.clear();
  dxe.set_status = efi_success;
  // Only the descriptor at 18 MiB is left. The lookup at 16 MiB fails and the walk ends there, so
  // the protected memory further on is not reached.
  dxe.descriptors.erase(dxe.descriptors.begin());
  EXPECT_EQ(protect_kernel_range(16 * MiB, 4 * MiB), efi_success) << "no descriptor for the start";
  EXPECT_TRUE(dxe.set_calls.empty());
}

// The fakes exist but are not connected, so both pointer checks fail and the function falls
// through to success.
TEST_F(ProtectKernelRange, WithoutEitherNothingIsDone) {
  EXPECT_EQ(protect_kernel_range(16 * MiB, 4 * MiB), efi_success);
  EXPECT_TRUE(attributes.calls.empty());
  EXPECT_TRUE(dxe.set_calls.empty());
}

}  // namespace
