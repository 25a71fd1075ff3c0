// A fake of the confidential-computing measurement protocol (this OVMF has
// none), named as a fake in every line it writes. It maps PCRs to
// measurement registers as a TDX guest's firmware does (PCR 0 to MRTD 0,
// 1 and 7 to RTMR[0] = 1, 2 to 6 to RTMR[1] = 2, 8 to 15 to RTMR[2] = 3),
// logs every call, and hands out a small crypto-agile event log of its own
// (a header event for SHA-256 and one event), reported as cc_log=HEX.
//   fake-cc-measurement
// Lines: cc_fake_map=PCR,MR  cc_fake_event=MR,TYPE,FLAGS,DATA_SIZE,DATA_CRC32,EVENT_HEX
//        cc_fake_get_event_log=FORMAT
#include "crc32.h"
#include "fixture.h"

namespace fixture {

namespace {

constexpr uefi::Guid cc_measurement_protocol = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
constexpr uint32_t event_log_format_tcg_2 = 2;

struct CcMeasurement;
struct __attribute__((packed)) CcEventHeader {
  uint32_t header_size;
  uint16_t header_version;
  uint32_t mr_index;
  uint32_t event_type;
};
struct __attribute__((packed)) CcEvent {
  uint32_t size;
  CcEventHeader header;
  uint8_t event[];
};

struct CcMeasurement {
  uefi::Status(UEFIAPI* get_capability)(CcMeasurement* self, void* capability);
  uefi::Status(UEFIAPI* get_event_log)(CcMeasurement* self, uint32_t format, uint64_t* location, uint64_t* last_entry,
                                       bool* truncated);
  uefi::Status(UEFIAPI* hash_log_extend_event)(CcMeasurement* self, uint64_t flags, uint64_t data, uint64_t data_size,
                                               CcEvent* event);
  uefi::Status(UEFIAPI* map_pcr_to_mr_index)(CcMeasurement* self, uint32_t pcr, uint32_t* mr_index);
};

// The log: the header event in the TCG 1.2 event form (PCR 0,
// EV_NO_ACTION, 20 zero bytes, size, data), then one crypto-agile event.
constexpr size_t spec_id_event_size = 32 + 33;
constexpr size_t log_event_data_size = 15;  // "fixture CC log\0"
constexpr size_t log_event_size = 4 + 4 + 4 + 2 + 32 + 4 + log_event_data_size;
alignas(8) uint8_t event_log[spec_id_event_size + log_event_size];

void build_event_log() {
  uint8_t* p = event_log;
  efi_app::fill(p, 0, sizeof event_log);
  efi_app::store<uint32_t>(p + 4, 3);  // EV_NO_ACTION
  efi_app::store<uint32_t>(p + 28, 33);
  uint8_t* data = p + 32;
  efi_app::copy(data, "Spec ID Event03", 16);
  data[21] = 2;  // version 2.0, errata 0
  data[23] = 2;  // UINTN of 8 bytes
  efi_app::store<uint32_t>(data + 24, 1);
  efi_app::store<uint16_t>(data + 28, 0x000b);  // SHA-256
  efi_app::store<uint16_t>(data + 30, 32);
  p += spec_id_event_size;
  efi_app::store<uint32_t>(p, 1);            // RTMR[0]
  efi_app::store<uint32_t>(p + 4, 0x0d);     // EV_IPL
  efi_app::store<uint32_t>(p + 8, 1);        // one digest
  efi_app::store<uint16_t>(p + 12, 0x000b);  // SHA-256
  efi_app::fill(p + 14, 0x11, 32);
  efi_app::store<uint32_t>(p + 46, log_event_data_size);
  efi_app::copy(p + 50, "fixture CC log", log_event_data_size);
}

UEFIAPI uefi::Status get_capability(CcMeasurement*, void*) {
  report.text("cc_fake_get_capability", "unsupported");
  return uefi::unsupported;
}

UEFIAPI uefi::Status get_event_log(CcMeasurement*, uint32_t format, uint64_t* location, uint64_t* last_entry,
                                   bool* truncated) {
  report.dec("cc_fake_get_event_log", format);
  if (format != event_log_format_tcg_2) return uefi::invalid_parameter;
  *location = reinterpret_cast<uint64_t>(event_log);
  *last_entry = reinterpret_cast<uint64_t>(event_log + spec_id_event_size);
  *truncated = false;
  return uefi::success;
}

UEFIAPI uefi::Status hash_log_extend_event(CcMeasurement*, uint64_t flags, uint64_t data, uint64_t data_size,
                                           CcEvent* event) {
  const uint64_t header = 4 + uint64_t{event->header.header_size};
  const uint64_t event_bytes = event->size > header ? event->size - header : 0;
  report.key("cc_fake_event").dec(event->header.mr_index);
  report.out.text(",0x");
  report.out.hex(event->header.event_type);
  report.out.text(",0x");
  report.out.hex(flags);
  report.out.put(',');
  report.out.dec(data_size);
  report.out.text(",0x");
  report.out.hex(crc32(reinterpret_cast<const uint8_t*>(data), data_size), 8);
  report.out.put(',');
  report.bytes_hex(reinterpret_cast<const uint8_t*>(event) + header, event_bytes);
  report.end();
  return uefi::success;
}

UEFIAPI uefi::Status map_pcr_to_mr_index(CcMeasurement*, uint32_t pcr, uint32_t* mr_index) {
  uefi::Status status = uefi::success;
  if (pcr == 0)
    *mr_index = 0;
  else if (pcr == 1 || pcr == 7)
    *mr_index = 1;
  else if (pcr <= 6)
    *mr_index = 2;
  else if (pcr <= 15)
    *mr_index = 3;
  else
    status = uefi::invalid_parameter;
  report.key("cc_fake_map").dec(pcr);
  report.out.put(',');
  if (status == uefi::success)
    report.out.dec(*mr_index);
  else
    report.out.text("invalid");
  report.end();
  return status;
}

CcMeasurement protocol;

}  // namespace

bool fake_cc_measurement(Arguments& a) {
  if (!a.done()) return false;
  build_event_log();
  protocol.get_capability = get_capability;
  protocol.get_event_log = get_event_log;
  protocol.hash_log_extend_event = hash_log_extend_event;
  protocol.map_pcr_to_mr_index = map_pcr_to_mr_index;
  install_protocol(cc_measurement_protocol, &protocol, "install-cc-measurement-fake");
  report.key("cc_fake_log");
  report.bytes_hex(event_log, sizeof event_log);
  report.end();
  return true;
}

}  // namespace fixture
