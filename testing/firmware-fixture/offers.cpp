// What the firmware offers, reported before the first instruction: the
// protocols the stub looks for (present or absent), the Secure Boot
// variables, the fixture's own volume and every file system with its
// device-path text (a scenario names a file on another volume by it).
#include "fixture.h"

namespace fixture {

namespace {

// Queries the firmware and writes one line per finding, changing no firmware setting. The protocol
// names and GUIDs come from a fixed table, whose order is the order of the lines. The path-to-text
// converter is looked up once and passed to report_path for the own volume and then for each file
// system. A lookup that fails becomes a word such as absent or unknown, so the report goes on.
struct NamedProtocol {
  char name[24];
  uefi::Guid guid;
};

constexpr NamedProtocol looked_for[] = {
    {"rng", {0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}}},
    {"tcg2", {0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}}},
    {"cc_measurement", {0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}}},
    {"memory_attribute", {0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}}},
    {"device_path_from_text", {0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}}},
    {"device_path_to_text", uefi::device_path_to_text_protocol},
};

// The buffer holds one byte. Any status but success is written as absent, which includes a
// variable that is longer than that.
void report_u8_variable(const char* key, const char16_t* name) {
  uint8_t value = 0;
  uint64_t size = 1;
  uint32_t attributes = 0;
  const uefi::Status status = firmware.runtime->get_variable(name, &uefi::global_variable, &attributes, &size, &value);
  if (status == uefi::success) {
    report.dec(key, value);
  } else {
    report.key(key).text("absent");
    report.end();
  }
}

void report_path(const char* key, const uefi::DevicePath* path, uefi::DevicePathToText* to_text) {
  // Without a path or a converter there is no text, and the line says unknown.
  char16_t* text = path && to_text ? to_text->convert_device_path_to_text(path, false, false) : nullptr;
  report.text16(key, text ? text : u"unknown");
  // The converter returns pool memory that the caller must free; the literal used as a substitute
  // must not reach free_pool, so text itself is tested.
  if (text) firmware.boot->free_pool(text);
}

}  // namespace

void report_offers() {
  report.text16("firmware_vendor", firmware.system_table->firmware_vendor);
  for (const NamedProtocol& p : looked_for) {
    void* interface = nullptr;
    // Present needs both a success status and a non-null interface.
    const bool present = firmware.boot->locate_protocol(&p.guid, nullptr, &interface) == uefi::success && interface;
    report.key("protocol").text(p.name);
    report.out.text(present ? ",present" : ",absent");
    report.end();
  }
  report_u8_variable("secure_boot_variable", u"SecureBoot");
  report_u8_variable("setup_mode_variable", u"SetupMode");

  void* interface = nullptr;
  auto* to_text = firmware.boot->locate_protocol(&uefi::device_path_to_text_protocol, nullptr, &interface) ==
                          uefi::success
                      ? static_cast<uefi::DevicePathToText*>(interface)
                      : nullptr;
  report_path("own_volume", own_volume_path(), to_text);
  uint64_t count = 0;
  uefi::Handle* handles = nullptr;
  // On failure the count is forced to zero, so the loop never touches the handle array.
  if (firmware.boot->locate_handle_buffer(uefi::by_protocol, &uefi::simple_file_system_protocol, nullptr, &count,
                                          &handles) != uefi::success)
    count = 0;
  for (uint64_t i = 0; i < count; ++i) {
    void* path = nullptr;
    // The status is not needed: path starts as null, and a handle without a device path is
    // reported as unknown.
    firmware.boot->handle_protocol(handles[i], &uefi::device_path_protocol, &path);
    report_path("file_system", static_cast<const uefi::DevicePath*>(path), to_text);
  }
  if (handles) firmware.boot->free_pool(handles);
}

}  // namespace fixture
