// Fuzz harness of the event-log table on the fake firmware: which
// measurement protocol answers (TCG2, confidential computing, both,
// none) and how, the log it hands out in either format (TCG 1.2 or
// crypto-agile, built with the tests' event-log builder), the header event
// and its list of algorithms (intact or damaged), damaged events, the
// last-entry address, the final-events table with its count and events,
// and failing allocation and installation. The log and the final-events
// table sit in allocations of exactly their size, so reading past either
// is caught.
//
// The harness knows from what it built how large every event is and
// whether it parses (an intact header event listing at least one
// algorithm; an event with one digest per listed algorithm, each of a
// listed algorithm, and not both type 0 and data size 0), and checks that
// the table is there exactly when it should be, with the version, the log
// size and the bytes of final events the stub's rules give, the log's
// bytes, zeros after them, and nothing else held in the firmware's pool.
//
// The input, read in order (missing bytes read as 0):
//   answers  bits 0-1 protocols (0 none, 1 TCG2, 2 CC, 3 both);
//            bits 2-3, 4-5, 6-7 what TCG2's crypto-agile and TCG 1.2
//            GetEventLog and CC's GetEventLog answer (0 a failure, 1 no
//            log address, 2 and 3 the log)
//   faults   bit 0 the allocation fails, bit 1 installing fails; bits 2-3
//            the final-events table (0 none, 1 under the protocol's GUID,
//            2 under the other protocol's, 3 under both); bits 4-5 its
//            count (0 its events, 1 fewer, 2 negative, 3 its events with
//            high bits set); bits 6-7 the last entry (0 address 0, 1 below
//            the first, 2 and 3 the last event)
//   header   bits 0-2 algorithms listed; bits 3-6 damage (1 PCR, 2 type,
//            3 digest, 4 signature, 5 a count larger than the list holds,
//            6 data too short for the list; others none); bit 7 vendor
//            information follows the list
//   per algorithm: u16 id, u8 digest size (an id listed already is dropped)
//   with vendor information: u8 its size; with damage 1 to 6: u8 saying
//   how (added to the PCR or type, which byte, how far the count
//   overshoots, how short the data is)
//   u8 events after the header (at most 15), u8 final events (at most 8),
//   u8 for a count of fewer events
//   per event: u8 PCR, u8 type, u16 data size (at most 1023); crypto-agile
//   ones then u8 kind (bits 0-1: 0 and 1 intact, 2 a wrong count of
//   digests, 3 an unlisted algorithm; the rest says how many or which
//   digest) and a u8 per digest choosing the listed algorithm (for the
//   unlisted one: u16 id, u8 digest size)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi_measurement_protocols.h"
#include "event_log_builder.h"
#include "fake_firmware.h"
#include "platform_security_state.h"
#include "stub_firmware.h"
#include "stub_state.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

struct input_reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() {
    const uint16_t low = u8();
    return static_cast<uint16_t>(low | u8() << 8);
  }
};

// A copy of bytes in a heap allocation of exactly their size.
struct exact_copy {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
  explicit exact_copy(const std::vector<uint8_t>& from) : bytes(new uint8_t[from.size()]), size(from.size()) {
    std::memcpy(bytes.get(), from.data(), from.size());
  }
  uint64_t address(size_t offset = 0) const { return reinterpret_cast<uintptr_t>(bytes.get()) + offset; }
};

enum header_damage : unsigned {
  damaged_pcr = 1,
  damaged_type,
  damaged_digest,
  damaged_signature,
  count_too_large,
  data_too_short
};

// What an event came to be: its size and whether it parses as a
// crypto-agile event.
struct built_event {
  uint64_t size;
  bool parses;
};

// One event read from the input and written with the builder.
built_event add_event(input_reader& in, event_log_builder& log, bool agile,
                      const std::vector<event_log_algorithm>& listed, bool header_parses) {
  const size_t start = log.bytes.size();
  const uint8_t pcr = in.u8(), type = in.u8();
  const uint16_t data_size = in.u16() & 0x3ff;
  if (!agile) {
    log.tcg_1_2(pcr, type, data_size);
    return {log.bytes.size() - start, false};
  }
  const uint8_t kind = in.u8();
  std::vector<event_log_algorithm> digests;
  bool intact = true;
  switch (kind & 3) {
    case 2: {
      // A count of digests other than the number of algorithms listed.
      size_t count = (kind >> 2) % 9;
      if (count == listed.size()) ++count;
      for (size_t i = 0; i < count; ++i)
        digests.push_back(listed.empty() ? event_log_sha1 : listed[in.u8() % listed.size()]);
      intact = false;
      break;
    }
    case 3: {
      // One digest of an algorithm the header event does not list.
      const size_t unlisted_at = listed.empty() ? 0 : (kind >> 2) % listed.size();
      for (size_t i = 0; i < std::max<size_t>(listed.size(), 1); ++i) {
        if (i != unlisted_at) {
          digests.push_back(listed.empty() ? event_log_sha1 : listed[in.u8() % listed.size()]);
          continue;
        }
        uint16_t id = in.u16();
        for (bool taken = true; taken;) {
          taken = false;
          for (const auto& a : listed) taken |= a.first == id;
          if (taken) ++id;
        }
        digests.push_back({id, in.u8()});
      }
      intact = false;
      break;
    }
    default:
      for (size_t i = 0; i < listed.size(); ++i) digests.push_back(listed[in.u8() % listed.size()]);
      break;
  }
  log.agile(pcr, type, digests, data_size);
  const bool parses = header_parses && intact && !(type == 0 && data_size == 0);
  return {log.bytes.size() - start, parses};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_reader in{data, size};
  const uint8_t answers = in.u8(), faults = in.u8(), header = in.u8();

  // Which answer the stub takes: TCG2 first (crypto-agile, then TCG 1.2),
  // CC only without TCG2.
  const unsigned protocols = answers & 3;
  const unsigned tcg2_agile = answers >> 2 & 3, tcg2_1_2 = answers >> 4 & 3, cc_answer = answers >> 6 & 3;
  const bool tcg2 = protocols & 1, cc = protocols & 2;
  bool have_log = false, agile = true, on_tcg2 = false;
  if (tcg2) {
    on_tcg2 = true;
    if (tcg2_agile >= 2) {
      have_log = true;
    } else {
      have_log = tcg2_1_2 >= 2;
      agile = false;
    }
  } else if (cc) {
    have_log = cc_answer >= 2;
  }

  // The header event (in a crypto-agile log) and its list.
  event_log_builder log;
  std::vector<event_log_algorithm> listed;
  const unsigned damage = header >> 3 & 15;
  bool header_parses = false;
  {
    const unsigned count = header & 7;
    for (unsigned i = 0; i < count; ++i) {
      const uint16_t id = in.u16();
      const uint8_t digest_size = in.u8();
      bool taken = false;
      for (const auto& a : listed) taken |= a.first == id;
      if (!taken) listed.push_back({id, digest_size});
    }
    const uint8_t vendor = header & 0x80 ? in.u8() : 0;
    if (agile) {
      const uint32_t data_size = static_cast<uint32_t>(24 + 4 + 4 * listed.size() + 1 + vendor);
      int64_t claimed = -1;
      if (damage == count_too_large) claimed = (data_size - 28) / 4 + 1 + in.u8();
      log.spec_id(listed, claimed, vendor);
      switch (damage) {
        case damaged_pcr: log.put_u32(event_log_builder::header_pcr, 1 + in.u8()); break;
        case damaged_type: log.put_u32(event_log_builder::header_type, 4 + in.u8()); break;
        case damaged_digest: log.bytes[event_log_builder::header_digest + in.u8() % 20] = 0x80; break;
        case damaged_signature: log.bytes[event_log_builder::header_signature + in.u8() % 16] ^= 0x20; break;
        case data_too_short: {
          const uint32_t cut = in.u8() % 28;
          log.bytes.resize(event_log_builder::header_signature + cut);
          log.put_u32(event_log_builder::header_data_size, cut);
          break;
        }
        default: break;
      }
      header_parses = !listed.empty() && (damage == 0 || damage > data_too_short);
    }
  }

  // The events after the header event, then those of the final-events table.
  const unsigned log_events = in.u8() % 16, final_count_events = in.u8() % 9;
  const uint8_t fewer = in.u8();
  std::vector<built_event> events;
  if (agile) events.push_back({log.bytes.size(), false});
  for (unsigned i = 0; i < log_events; ++i) events.push_back(add_event(in, log, agile, listed, header_parses));
  if (!agile && events.empty()) events.push_back(add_event(in, log, false, listed, false));
  event_log_builder final_log;
  std::vector<built_event> final_events;
  for (unsigned i = 0; agile && i < final_count_events; ++i)
    final_events.push_back(add_event(in, final_log, true, listed, header_parses));

  // The firmware: its protocols, the log and the final-events table.
  reset_stub_state();
  FakeFirmware firmware;
  stub_firmware.system_table = firmware.system_table();
  fake_tcg2 tpm;
  fake_cc_measurement confidential;
  char tcg2_handle = 0, cc_handle = 0;
  const exact_copy log_copy(log.bytes);
  const size_t last_index = events.size() - 1;
  const unsigned last_mode = faults >> 6 & 3;
  const uint64_t last = last_mode == 0   ? 0
                        : last_mode == 1 ? log_copy.address() - 64
                                         : log_copy.address(log.starts[last_index]);
  const fake_event_log_answer with_log = {efi_success, log_copy.address(), last};
  const fake_event_log_answer without_address = {efi_success, 0, last};
  auto answer = [&](unsigned how, bool format_of_log) {
    if (how == 0) return fake_event_log_answer{efi_device_error, 0, 0};
    if (how == 1 || !format_of_log) return without_address;
    return with_log;
  };
  tpm.m.logs[efi_event_log_format_tcg_2] = answer(tcg2_agile, agile);
  tpm.m.logs[efi_event_log_format_tcg_1_2] = answer(tcg2_1_2, !agile);
  confidential.m.logs[efi_event_log_format_tcg_2] = answer(cc_answer, agile);
  if (tcg2) firmware.install_protocol(&tcg2_handle, efi_tcg2_protocol_guid, &tpm.protocol);
  if (cc) firmware.install_protocol(&cc_handle, efi_cc_measurement_protocol_guid, &confidential.protocol);

  std::vector<uint8_t> final_table(16);
  uint64_t count = final_events.size();
  switch (faults >> 4 & 3) {
    case 1: count = fewer % (final_events.size() + 1); break;
    case 2: count = 0x80000000u | fewer; break;
    case 3: count |= uint64_t{fewer | 1u} << 32; break;
    default: break;
  }
  const uint64_t table_version = 1;
  std::memcpy(final_table.data(), &table_version, 8);
  std::memcpy(final_table.data() + 8, &count, 8);
  final_table.insert(final_table.end(), final_log.bytes.begin(), final_log.bytes.end());
  const exact_copy final_copy(final_table);
  const efi_guid& own_final_guid = on_tcg2 ? efi_tcg2_final_events_table_guid : efi_cc_final_events_table_guid;
  const efi_guid& other_final_guid = on_tcg2 ? efi_cc_final_events_table_guid : efi_tcg2_final_events_table_guid;
  const unsigned final_place = faults >> 2 & 3;
  if (final_place & 1) firmware.install_table(own_final_guid, final_copy.bytes.get());
  if (final_place & 2) firmware.install_table(other_final_guid, final_copy.bytes.get());

  const bool allocation_fails = faults & 1, install_fails = faults & 2;
  if (allocation_fails) firmware.fail_call("AllocatePool", 1, efi_out_of_resources);
  if (install_fails) firmware.fail_call("InstallConfigurationTable", 1, efi_out_of_resources);

  // What the table should be.
  const bool sized = have_log && last_mode != 1;
  uint64_t expected_size = 0;
  if (last_mode >= 2) {
    const uint64_t last_start = log.starts[last_index];
    // The header event is a TCG 1.2 event in either format.
    const bool whole = !agile || last_index == 0 || events[last_index].parses;
    expected_size = last_start + (whole ? events[last_index].size : 0);
  }
  uint64_t expected_final = 0;
  if (agile && (final_place & 1)) {
    const auto signed_count = static_cast<int32_t>(static_cast<uint32_t>(count));
    for (int32_t i = 0; i < signed_count && i < static_cast<int32_t>(final_events.size()); ++i) {
      if (!final_events[i].parses) break;
      expected_final += final_events[i].size;
    }
  }

  install_tpm_event_log_table();

  auto* table = static_cast<tpm_event_log_table*>(firmware.table(tpm_event_log_table_guid));
  check(firmware.ledger_errors.empty());
  check(firmware.violations.empty());
  check(firmware.console_text() ==
        (sized && allocation_fails ? "EFI stub: ERROR: Unable to allocate memory for event log\r\n" : ""));
  if (!sized || allocation_fails || install_fails) {
    check(table == nullptr);
    check(firmware.live_allocations().empty());
    return 0;
  }
  check(table != nullptr);
  check(table->version == (agile ? 2 : 1));
  check(table->size == expected_size);
  check(table->final_events_preboot_size == expected_final);
  check(std::memcmp(table->log, log_copy.bytes.get(), expected_size) == 0);
  for (uint64_t i = 0; i < tpm_event_log_table_slack - sizeof(tpm_event_log_table); ++i)
    check(table->log[expected_size + i] == 0);
  check(
      firmware.live_allocations() ==
      std::vector<std::string>{"pool " + std::to_string(expected_size + tpm_event_log_table_slack) + " bytes type 9"});
  check(firmware.pool.count(table) == 1);
  return 0;
}
