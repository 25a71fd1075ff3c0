// Tagged events into PCR 9 through the TCG2 protocol or the
// confidential-computing protocol (with the register it names), the exact
// event record, and what a failure prints.
#include "tagged_event_measurement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "stub_firmware.h"
#include "stub_state.h"

namespace {

// The record HashLogExtendEvent must get for an event.
std::vector<uint8_t> event_record(uint32_t register_index, uint32_t id, const std::string& description) {
  // Builds the expected bytes by hand instead of through efi_tcg2_event, so a wrong field offset
  // or padding in the struct shows up as a difference.
  std::vector<uint8_t> r;
  auto u32 = [&](uint32_t v) {
    // Lowest byte first, the order in which x86 stores the fields.
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const uint32_t size = static_cast<uint32_t>(description.size() + 1);
  // 26 is the 4-byte size field, the 14-byte header and the 8 bytes of tag id and length. With
  // "Tevra initrd" and its NUL the total is 39.
  u32(26 + size);
  u32(14);
  r.insert(r.end(), {1, 0});
  u32(register_index);
  u32(6);
  u32(id);
  u32(size);
  r.insert(r.end(), description.begin(), description.end());
  r.push_back(0);
  return r;
}

class TaggedEvents : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_state();
    stub_firmware.system_table = firmware.system_table();
  }
  FakeFirmware firmware;
  char handle = 0;
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
};

// Both events go through one fake TPM, so their order and their separate descriptors are checked
// together.
TEST_F(TaggedEvents, ThroughTcg2IntoPcr9) {
  fake_tcg2 tpm;
  firmware.install_protocol(&handle, efi_tcg2_protocol_guid, &tpm.protocol);
  EXPECT_EQ(measure_tagged_event(data.data(), data.size(), tagged_event_initrd), efi_success);
  EXPECT_EQ(measure_tagged_event(data.data(), 3, tagged_event_load_options), efi_success);
  ASSERT_EQ(tpm.m.events.size(), 2u);
  EXPECT_EQ(tpm.m.events[0].flags, 0u);
  EXPECT_EQ(tpm.m.events[0].data, data);
  EXPECT_EQ(tpm.m.events[0].record, event_record(9, 0x8f3b22ec, "Tevra initrd"));
  // The second call passed a size of 3, so only the first three bytes may reach the TPM.
  EXPECT_EQ(tpm.m.events[1].data, std::vector<uint8_t>(data.begin(), data.begin() + 3));
  EXPECT_EQ(tpm.m.events[1].record, event_record(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  EXPECT_EQ(firmware.console_text(), "");
  EXPECT_EQ(firmware.live_allocations(), std::vector<std::string>{});
}

// The fake maps a PCR to its index plus 7, so PCR 9 becomes register 16. The record must carry 16,
// while the mapping request itself must still name 9.
TEST_F(TaggedEvents, ThroughTheConfidentialComputingProtocolWithItsRegister) {
  fake_cc_measurement cc;
  cc.register_offset = 7;
  firmware.install_protocol(&handle, efi_cc_measurement_protocol_guid, &cc.protocol);
  EXPECT_EQ(measure_tagged_event(data.data(), data.size(), tagged_event_initrd), efi_success);
  EXPECT_EQ(cc.mapped, std::vector<uint32_t>{9});
  ASSERT_EQ(cc.m.events.size(), 1u);
  EXPECT_EQ(cc.m.events[0].record, event_record(16, 0x8f3b22ec, "Tevra initrd"));
  EXPECT_EQ(firmware.live_allocations(), std::vector<std::string>{});
}

// Cases 0 and 2 both return EFI_UNSUPPORTED, yet only the second prints: a missing protocol is
// silent, a protocol that cannot map the PCR is not. The number after "event" in the message is
// the enum value, not the event id.
TEST_F(TaggedEvents, FailuresWarnButNoProtocolIsSilent) {
  struct Case {
    const char* name;
    int setup;  // 0 none, 1 TCG2 refusing, 2 CC whose map fails, 3 no pool
    efi_status status;
    std::string console;
  };
  const Case cases[] = {
      {"neither protocol", 0, efi_unsupported, ""},
      {"the TPM refuses", 1, efi_device_error,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n"},
      {"no register for PCR 9", 2, efi_unsupported,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000003\r\n"},
      {"no pool for the event", 3, efi_out_of_resources,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.console.clear();
    firmware.clear_failures();
    fake_tcg2 tpm;
    fake_cc_measurement cc;
    // Both fakes are set to fail in every case, but only an installed one can be reached. In case
    // 3 the TPM would refuse too, so getting EFI_OUT_OF_RESOURCES shows that the allocation failed
    // first.
    tpm.m.extend_status = efi_device_error;
    cc.map_status = efi_unsupported;
    if (c.setup == 1 || c.setup == 3) firmware.install_protocol(&handle, efi_tcg2_protocol_guid, &tpm.protocol);
    if (c.setup == 2) firmware.install_protocol(&handle, efi_cc_measurement_protocol_guid, &cc.protocol);
    // Call counts run on from case to case, so the call to fail is the next one after those
    // already made.
    if (c.setup == 3) firmware.fail_call("AllocatePool", firmware.calls["AllocatePool"] + 1, efi_out_of_resources);
    EXPECT_EQ(measure_tagged_event(data.data(), data.size(), tagged_event_initrd), c.status);
    EXPECT_EQ(firmware.console_text(), c.console);
    EXPECT_EQ(firmware.live_allocations(), std::vector<std::string>{});
    // The fakes are locals of this iteration and the firmware outlives them, so they are taken out
    // before the next case looks up a protocol.
    firmware.remove_protocol(&handle, efi_tcg2_protocol_guid);
    firmware.remove_protocol(&handle, efi_cc_measurement_protocol_guid);
  }
}

}  // namespace
