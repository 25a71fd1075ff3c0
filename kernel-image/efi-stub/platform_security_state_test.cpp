// The seed table, the Secure Boot state and the event-log table against
// the fake firmware, each as a table of the firmware's possible answers;
// afterwards the ledger holds nothing but the installed table.
#include "platform_security_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_measurement_protocols.h"
#include "event_log_builder.h"
#include "fake_firmware.h"
#include "stub_firmware.h"
#include "stub_state.h"

namespace {

// Together with the name, this text form is the key of the fake's variables, so each string must
// match the GUID of the same purpose in the header.
const std::string random_seed_guid_text = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b";
const std::string global_guid_text = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string mok_guid_text = "605dab50-e046-4300-abb6-3dd810dd8b23";

// Rising bytes that wrap after 0xff. The seeds 0x10, 0x80 and 0xc0 give the RNG, the variable and
// a short previous table ranges that do not overlap, so a wrong order or source shows in the
// comparison.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

class PlatformState : public testing::Test {
 protected:
  // Clears the stub's globals first, as the Secure Boot state is cached in them, and only then
  // points them at the fake's system table.
  void SetUp() override {
    reset_stub_state();
    stub_firmware.system_table = firmware.system_table();
  }
  FakeFirmware firmware;
  char handle = 0;
};

// The RNG that answers EFI_UNSUPPORTED for the raw algorithm when told to.
struct picky_rng {
  fake_rng rng;
  bool raw_unsupported = false;
  std::vector<bool> raw_asked;
};
// picky_get is a plain function and ignores its protocol argument, so it finds the current case's
// state here; this must be set before the code under test runs.
picky_rng* picky_in_use = nullptr;
efi_status efi_api picky_get(efi_rng_protocol*, const efi_guid* algorithm, uint64_t length, uint8_t* value) {
  picky_in_use->raw_asked.push_back(algorithm && efi_guid_equal(*algorithm, efi_rng_algorithm_raw_guid));
  // Refuses a named algorithm but lets a null one through, which is the retry the code makes.
  if (algorithm && picky_in_use->raw_unsupported) return efi_unsupported;
  if (efi_failed(picky_in_use->rng.status)) return picky_in_use->rng.status;
  std::memcpy(value, picky_in_use->rng.bytes.data(), length);
  return efi_success;
}

// Each case sets up the sources, runs the function once and checks the new table's bytes, the live
// pool, the variable and the console. The function's return value is not looked at.
TEST_F(PlatformState, TheSeedTable) {
  struct Case {
    const char* name;
    bool rng;
    bool raw_unsupported;
    efi_status rng_status;
    size_t variable;  // bytes of "RandomSeed", 0: none
    bool delete_fails;
    size_t previous;  // bytes of a boot loader's table, 0: none
    size_t expected;  // bytes of the new table, 0: no new table
    bool previous_merged;
    std::string console;
  };
  const std::string no_seed = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
  const Case cases[] = {
      {"RNG only", true, false, efi_success, 0, false, 0, 32, false, ""},
      {"raw algorithm unsupported: the default one", true, true, efi_success, 0, false, 0, 32, false, ""},
      {"RNG and variable", true, false, efi_success, 64, false, 0, 96, false, ""},
      {"variable only", false, false, efi_success, 64, false, 0, 64, false, ""},
      {"a variable that cannot be deleted is not used", true, false, efi_success, 64, true, 0, 32, false, ""},
      {"only such a variable", false, false, efi_success, 64, true, 0, 0, false, no_seed},
      {"an RNG that fails and no variable", true, false, efi_device_error, 0, false, 0, 0, false, no_seed},
      {"neither", false, false, efi_success, 0, false, 0, 0, false, ""},
      {"a previous table of 16 bytes ends the new one", true, false, efi_success, 0, false, 16, 48, true, ""},
      {"a previous table of 600 bytes is left alone", true, false, efi_success, 0, false, 600, 32, false, ""},
      {"nothing new keeps the previous table", true, false, efi_device_error, 0, false, 16, 0, false,
       no_seed + "EFI stub: WARNING: Retaining bootloader-supplied seed only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_state();
    stub_firmware.system_table = firmware.system_table();
    firmware.console.clear();
    firmware.clear_failures();
    firmware.variables.clear();
    picky_rng rng;
    picky_in_use = &rng;
    rng.rng.protocol.get_rng = picky_get;
    rng.rng.bytes = bytes_of(32, 0x10);
    rng.rng.status = c.rng_status;
    rng.raw_unsupported = c.raw_unsupported;
    if (c.rng) firmware.install_protocol(&handle, efi_rng_protocol_guid, &rng.rng.protocol);
    if (c.variable)
      firmware.variables[{u"RandomSeed", random_seed_guid_text}] = {efi_variable_non_volatile | 6,
                                                                    bytes_of(c.variable, 0x80)};
    // Failures are set by running call number: the next SetVariable is the deletion of the seed.
    if (c.delete_fails) firmware.fail_call("SetVariable", firmware.calls["SetVariable"] + 1, efi_device_error);
    random_seed_table* previous = nullptr;
    if (c.previous) {
      // Comes from the fake's own pool because the code frees a merged table. Forgetting the
      // allocation afterwards leaves only what the code allocates for the check of live blocks.
      firmware.system_table()->boot_services->allocate_pool(efi_acpi_reclaim_memory, 4 + c.previous,
                                                            reinterpret_cast<void**>(&previous));
      previous->size = static_cast<uint32_t>(c.previous);
      std::memcpy(previous->bits, bytes_of(c.previous, 0xc0).data(), c.previous);
      firmware.install_table(random_seed_table_guid, previous);
      firmware.forget_allocations();
    }
    const std::vector<uint8_t> previous_bytes = bytes_of(c.previous, 0xc0);

    install_random_seed_table();
    auto* table = static_cast<random_seed_table*>(firmware.table(random_seed_table_guid));
    if (c.expected) {
      ASSERT_NE(table, nullptr);
      ASSERT_NE(table, previous);
      ASSERT_EQ(table->size, c.expected);
      std::vector<uint8_t> expected;
      if (c.rng && !efi_failed(c.rng_status)) expected = bytes_of(32, 0x10);
      if (c.variable && !c.delete_fails) {
        const std::vector<uint8_t> v = bytes_of(c.variable, 0x80);
        expected.insert(expected.end(), v.begin(), v.end());
      }
      if (c.previous_merged) expected.insert(expected.end(), previous_bytes.begin(), previous_bytes.end());
      EXPECT_EQ(std::vector<uint8_t>(table->bits, table->bits + table->size), expected);
      // The block is sized by what was planned, not by what was used: an undeletable 64-byte
      // variable beside the RNG still gives 4 + 32 + 64 = 100 bytes, though the table's size says
      // 32.
      EXPECT_EQ(firmware.live_allocations(),
                std::vector<std::string>{
                    "pool " + std::to_string(4 + 32 * c.rng + c.variable + (c.previous <= 512 ? c.previous : 0)) +
                    " bytes type 9"});
      if (c.rng) {
        // One request for the raw algorithm is enough when it works; a refusal must be followed by
        // exactly one for the default.
        EXPECT_EQ(rng.raw_asked, c.raw_unsupported ? (std::vector<bool>{true, false}) : std::vector<bool>{true});
      }
    } else {
      // Without new bytes an earlier table must still be the one installed, and an abandoned
      // buffer must be freed.
      EXPECT_TRUE(table == nullptr || table == previous);
      EXPECT_EQ(firmware.live_allocations(), std::vector<std::string>{});
    }
    // The variable is gone exactly when its bytes were used.
    const bool variable_left = firmware.variables.count({u"RandomSeed", random_seed_guid_text}) != 0;
    EXPECT_EQ(variable_left, c.variable && c.delete_fails);
    EXPECT_EQ(firmware.console_text(), c.console);
    EXPECT_TRUE(firmware.ledger_errors.empty()) << firmware.ledger_errors.front();
    // Walks a copy, as installing a null table removes the entry from the list being read.
    for (auto& t : std::vector<efi_configuration_table>(firmware.tables()))
      firmware.system_table()->boot_services->install_configuration_table(&t.vendor_guid, nullptr);
    if (table && table != previous) firmware.system_table()->boot_services->free_pool(table);
    firmware.remove_protocol(&handle, efi_rng_protocol_guid);
  }
}

TEST_F(PlatformState, TheSecureBootState) {
  struct Case {
    const char* name;
    int secure_boot;  // -1 not found, -2 read error
    int setup_mode;   // -1 not found
    int mok;          // -1 not found
    uint32_t mok_attributes;
    uint8_t state;
    std::string console;
  };
  const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
  // 6 is boot-service and runtime access; 7 adds the non-volatile bit, which makes the shim's
  // variable one the OS could have written.
  constexpr uint32_t volatile_bs_rt = 6, non_volatile = 7;
  // With SecureBoot 1, SetupMode 0 and MokSBStateRT 1, the attributes alone decide: 6 gives state
  // 2, 7 gives state 3.
  const Case cases[] = {
      {"no SecureBoot variable", -1, -1, -1, 0, 2, ""},
      {"SecureBoot unreadable", -2, -1, -1, 0, 1, "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
      {"SecureBoot 0", 0, 0, -1, 0, 2, ""},
      {"setup mode", 1, 1, -1, 0, 2, ""},
      {"enabled, no shim state", 1, 0, -1, 0, 3, enabled},
      {"enabled, setup mode unreadable", 1, -1, -1, 0, 3, enabled},
      {"volatile MokSBStateRT 1", 1, 0, 1, volatile_bs_rt, 2, ""},
      {"non-volatile MokSBStateRT 1", 1, 0, 1, non_volatile, 3, enabled},
      {"volatile MokSBStateRT 0", 1, 0, 0, volatile_bs_rt, 3, enabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_state();
    stub_firmware.system_table = firmware.system_table();
    // The enabled message is informational, and the cases expect to see it, so the level is
    // raised.
    stub_log_level = 10;
    firmware.console.clear();
    firmware.clear_failures();
    firmware.variables.clear();
    if (c.secure_boot >= 0)
      firmware.variables[{u"SecureBoot", global_guid_text}] = {6, {static_cast<uint8_t>(c.secure_boot)}};
    // The cache is empty here, so the next GetVariable is the read of SecureBoot.
    if (c.secure_boot == -2) firmware.fail_call("GetVariable", firmware.calls["GetVariable"] + 1, efi_device_error);
    if (c.setup_mode >= 0)
      firmware.variables[{u"SetupMode", global_guid_text}] = {6, {static_cast<uint8_t>(c.setup_mode)}};
    if (c.mok >= 0) firmware.variables[{u"MokSBStateRT", mok_guid_text}] = {c.mok_attributes, {uint8_t(c.mok)}};
    EXPECT_EQ(get_secure_boot_mode(), c.state);
    // An unchanged count shows that the second call did not go back to the firmware, even when the
    // state is undetermined.
    const unsigned reads = firmware.calls["GetVariable"];
    EXPECT_EQ(get_secure_boot_mode(), c.state) << "cached";
    EXPECT_EQ(firmware.calls["GetVariable"], reads);
    EXPECT_EQ(firmware.console_text(), c.console);
  }
}

using log_builder = event_log_builder;
const event_log_algorithm sha1 = event_log_sha1, sha256 = event_log_sha256, sm3 = event_log_sm3;

TEST_F(PlatformState, TheEventLogTable) {
  struct Case {
    const char* name;
    log_builder log;
    bool tcg2 = true;
    uint32_t format;   // the format GetEventLog answers (1 or 2)
    int last = -1;     // index of the last entry; -1: its address is 0; -2: below the first
    uint32_t version;  // 0: no table
    uint64_t size;
    uint32_t final_count = 0;  // final events: this many copies of the log's event 1
    bool final_parses = true;  // whether those copies parse
  };
  std::vector<Case> cases;
  {
    Case c;
    c.name = "crypto-agile log with two banks";
    c.log.spec_id({sha1, sha256});
    c.log.agile(9, 13, {sha1, sha256}, 30);
    // The digests are swapped against the header's list, so the size comes out right only when
    // each is looked up by its id.
    c.log.agile(9, 6, {sha256, sha1}, 40);
    c.format = 2, c.last = 2, c.version = 2, c.size = c.log.bytes.size(), c.final_count = 2;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "last entry with an algorithm the header event lacks: left out";
    c.log.spec_id({sha256});
    c.log.agile(9, 13, {sha256}, 30);
    c.log.agile(9, 13, {sm3}, 30);
    // sm3 is not in the header's list, so the last entry measures 0 and the copy must stop where
    // it starts; event 1 is kept.
    c.format = 2, c.last = 2, c.version = 2, c.size = c.log.starts[2];
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "header event claiming more algorithms than it holds: every size 0";
    // 1000 entries of 4 bytes would need 4000, more than the header event's data holds. The final
    // events are measured against the same header, so none of them counts either.
    c.log.spec_id({sha256}, 1000);
    c.log.agile(9, 13, {sha256}, 30);
    c.format = 2, c.last = 1, c.version = 2, c.size = c.log.starts[1], c.final_count = 1, c.final_parses = false;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "TCG 1.2 log";
    c.log.tcg_1_2(0, 8, 10);
    c.log.tcg_1_2(9, 13, 33);
    // The last entry starts at 42 (32 + 10) and takes 32 + 33 = 65, which makes 107 bytes.
    c.format = 1, c.last = 1, c.version = 1, c.size = c.log.bytes.size();
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "no last entry: an empty log";
    c.log.spec_id({sha256});
    // The address of the last entry is 0 here; a table is still expected, with an empty log.
    c.format = 2, c.last = -1, c.version = 2, c.size = 0;
    cases.push_back(c);
  }
  {
    // The header event is a TCG 1.2 event in every format; its list of
    // algorithms is what the OS reads the final events with.
    Case c;
    c.name = "crypto-agile log holding only its header event: the whole header event";
    c.log.spec_id({sha1, sha256});
    // The last entry is the first one. Read as a crypto-agile event it would measure 0, because
    // the digest count would be taken from the header's zero digest, so its TCG 1.2 size field has
    // to be used.
    c.format = 2, c.last = 0, c.version = 2, c.size = c.log.bytes.size();
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "a last entry below the first: no table";
    c.log.spec_id({sha256});
    c.log.agile(9, 13, {sha256}, 30);
    c.format = 2, c.last = -2, c.version = 0;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "the confidential-computing log";
    c.log.spec_id({sha256});
    c.log.agile(1, 13, {sha256}, 30);
    // Without the TCG2 protocol the code turns to the confidential-computing one, and must take
    // the final events from that one's table.
    c.tcg2 = false, c.format = 2, c.last = 1, c.version = 2, c.size = c.log.bytes.size(), c.final_count = 1;
    cases.push_back(c);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_stub_state();
    stub_firmware.system_table = firmware.system_table();
    fake_tcg2 tpm;
    fake_cc_measurement cc;
    fake_measurement& m = c.tcg2 ? tpm.m : cc.m;
    // push_back copied each builder, so the log's address is taken only now, from the copy that
    // stays alive during the run.
    const uint64_t first = reinterpret_cast<uintptr_t>(c.log.bytes.data());
    m.logs[c.format] = {efi_success, first, c.last >= 0 ? c.log.at(c.last) : c.last == -2 ? first - 64 : 0};
    if (c.tcg2)
      firmware.install_protocol(&handle, efi_tcg2_protocol_guid, &tpm.protocol);
    else
      firmware.install_protocol(&handle, efi_cc_measurement_protocol_guid, &cc.protocol);
    // Final events: copies of event 1 (then one that does not parse).
    std::vector<uint8_t> final_table(16);
    uint64_t final_bytes = 0;
    if (c.log.starts.size() > 1) {
      const size_t e1 = c.log.starts[1], e1_end = c.log.starts.size() > 2 ? c.log.starts[2] : c.log.bytes.size();
      // One copy more than the count says, so a walk that runs past the count would give too large
      // a size.
      for (uint32_t i = 0; i < c.final_count + 1; ++i)
        final_table.insert(final_table.end(), c.log.bytes.begin() + e1, c.log.bytes.begin() + e1_end);
      final_bytes = c.final_parses ? uint64_t{c.final_count} * (e1_end - e1) : 0;
    }
    const uint64_t count = c.final_count;
    std::memcpy(final_table.data() + 8, &count, 8);
    firmware.install_table(c.tcg2 ? efi_tcg2_final_events_table_guid : efi_cc_final_events_table_guid,
                           final_table.data());

    install_tpm_event_log_table();
    auto* table = static_cast<tpm_event_log_table*>(firmware.table(tpm_event_log_table_guid));
    if (!c.version) {
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(firmware.live_allocations(), std::vector<std::string>{});
    } else {
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table->version, c.version);
      ASSERT_EQ(table->size, c.size);
      EXPECT_EQ(table->final_events_preboot_size, c.format == 2 ? final_bytes : 0u);
      EXPECT_EQ(std::memcmp(table->log, c.log.bytes.data(), c.size), 0);
      EXPECT_EQ(firmware.live_allocations(),
                std::vector<std::string>{"pool " + std::to_string(c.size + 12) + " bytes type 9"});
      // Taken off the list before it is freed, so the list does not point at freed memory.
      firmware.system_table()->boot_services->install_configuration_table(&tpm_event_log_table_guid, nullptr);
      firmware.system_table()->boot_services->free_pool(table);
    }
    if (c.tcg2) {
      // The crypto-agile format must be asked for first, even where only the older one answers.
      EXPECT_EQ(m.log_formats.front(), 2u);
    }
    // final_table dies with this pass of the loop, so its entry has to go first.
    firmware.system_table()->boot_services->install_configuration_table(
        c.tcg2 ? &efi_tcg2_final_events_table_guid : &efi_cc_final_events_table_guid, nullptr);
    firmware.remove_protocol(&handle, efi_tcg2_protocol_guid);
    firmware.remove_protocol(&handle, efi_cc_measurement_protocol_guid);
  }
}

TEST_F(PlatformState, ATcg2LogWithoutTheCryptoAgileFormatFallsBackToVersion1) {
  log_builder log;
  log.tcg_1_2(0, 8, 10);
  fake_tcg2 tpm;
  // Only format 1 gets a log, and first and last are the same entry.
  tpm.m.logs[1] = {efi_success, log.at(0), log.at(0)};
  firmware.install_protocol(&handle, efi_tcg2_protocol_guid, &tpm.protocol);
  install_tpm_event_log_table();
  EXPECT_EQ(tpm.m.log_formats, (std::vector<uint32_t>{2, 1}));
  auto* table = static_cast<tpm_event_log_table*>(firmware.table(tpm_event_log_table_guid));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->version, 1);
  // The distance from first to last is 0, so the size is that one entry's: 32 + 10.
  EXPECT_EQ(table->size, 42u);
  EXPECT_EQ(table->final_events_preboot_size, 0u);
}

}  // namespace
