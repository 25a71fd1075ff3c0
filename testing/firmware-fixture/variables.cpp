// Firmware variables: set (any attributes, data as hex), delete, show.
//   set-variable NAME GUID ATTRIBUTES HEX
//   delete-variable NAME GUID
//   show-variable NAME GUID       variable=NAME,ATTRIBUTES,SIZE,HEX or NAME,absent
#include "fixture.h"

namespace fixture {

namespace {

// Each handler parses its whole line before it calls the runtime services, so a malformed line
// changes no variable. Setting and showing share the static data buffer, and each use overwrites
// the last. A refused set is reported as a failure, while delete and show only write the status
// they got.
constexpr size_t name_capacity = 128;
constexpr size_t data_capacity = 4096;
uint8_t data[data_capacity];

// Each UTF-16 unit is narrowed to a char, which keeps ASCII names intact.
void report_status(const char* key, const char16_t* name, uefi::Status status) {
  report.key(key);
  for (size_t i = 0; name[i]; ++i) report.out.put(static_cast<char>(name[i]));
  report.out.text(",0x");
  report.out.hex(status);
  report.end();
}

}  // namespace

bool set_variable(Arguments& a) {
  char16_t name[name_capacity];
  uefi::Guid vendor;
  uint64_t attributes;
  size_t size;
  if (!a.text16(name, name_capacity) || !a.guid(&vendor) || !a.number(&attributes) ||
      !a.hex_bytes(data, data_capacity, &size) || !a.done())
    return false;
  const uefi::Status status =
      firmware.runtime->set_variable(name, &vendor, static_cast<uint32_t>(attributes), size, data);
  // The status line is written before the failure, so the log holds it in both cases.
  report_status("set_variable", name, status);
  if (status != uefi::success) report.fail("set-variable", status);
  return true;
}

bool delete_variable(Arguments& a) {
  char16_t name[name_capacity];
  uefi::Guid vendor;
  if (!a.text16(name, name_capacity) || !a.guid(&vendor) || !a.done()) return false;
  // A size of zero with no attributes is how UEFI deletes a variable.
  report_status("delete_variable", name, firmware.runtime->set_variable(name, &vendor, 0, 0, nullptr));
  return true;
}

bool show_variable(Arguments& a) {
  char16_t name[name_capacity];
  uefi::Guid vendor;
  if (!a.text16(name, name_capacity) || !a.guid(&vendor) || !a.done()) return false;
  // Goes in as the buffer's capacity and comes back as the data's length.
  uint64_t size = data_capacity;
  uint32_t attributes = 0;
  const uefi::Status status = firmware.runtime->get_variable(name, &vendor, &attributes, &size, data);
  report.key("variable");
  for (size_t i = 0; name[i]; ++i) report.out.put(static_cast<char>(name[i]));
  if (status == uefi::not_found) {
    report.out.text(",absent");
  } else if (status != uefi::success) {
    // Data over 4096 bytes also ends here, since the firmware then answers that the buffer is too
    // small.
    report.out.text(",error,0x");
    report.out.hex(status);
  } else {
    report.out.text(",0x");
    report.out.hex(attributes);
    report.out.put(',');
    report.out.dec(size);
    report.out.put(',');
    report.bytes_hex(data, size);
  }
  report.end();
  return true;
}

}  // namespace fixture
