// What the stub's notebook steps look for, made on OVMF: the firmware's
// vendor text, fakes of the vendor's device-properties and set-OS
// protocols (named as fakes in their lines), and the SMBIOS protocol
// taken away so that only the configuration table's entry point is left.
//   firmware-vendor TEXT          the system table's FirmwareVendor (ASCII)
//   remove-smbios-protocol        uninstalls every SMBIOS protocol instance
//   fake-apple-properties VERSION SIZE GROW
//                                 get-all hands out SIZE bytes (i * 11 + 5) & 0xff,
//                                 GROW more once right after a size query
//   fake-apple-set-os VERSION
// Lines: firmware_vendor_set=TEXT, smbios_protocol_removed=COUNT,
//   apple_properties_fake=installed,VERSION,SIZE,GROW and per call
//   apple_properties_fake=get_all,BUFFER(0/1),SIZE_IN,SIZE_OUT,STATUS;
//   apple_set_os_fake=installed,VERSION and per call apple_set_os_fake=vendor|version,TEXT
#include "device_protocols.h"

namespace fixture {

namespace {

constexpr size_t largest_vendor = 64;
char16_t vendor_text[largest_vendor];

constexpr size_t largest_properties = 8192;

struct Properties {
  uint64_t version;
  void* reserved;
  void* get;
  void* set;
  uefi::Status(UEFIAPI* get_all)(Properties* self, void* buffer, uint32_t* size);
};
Properties properties;
uint8_t property_bytes[largest_properties];
uint32_t property_size;
uint32_t property_growth;

struct SetOs {
  uint64_t version;
  uefi::Status(UEFIAPI* set_os_version)(const char* version);
  uefi::Status(UEFIAPI* set_os_vendor)(const char* vendor);
};
SetOs set_os;

void fill_properties(uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) property_bytes[i] = static_cast<uint8_t>(i * 11 + 5);
  property_size = size;
}

UEFIAPI uefi::Status properties_get_all(Properties*, void* buffer, uint32_t* size) {
  const uint32_t given = *size;
  uefi::Status status = uefi::success;
  if (!buffer || given < property_size) {
    *size = property_size;
    status = uefi::buffer_too_small;
  } else {
    efi_app::copy(buffer, property_bytes, property_size);
    *size = property_size;
  }
  report.key("apple_properties_fake").text("get_all,");
  report.out.dec(buffer ? 1 : 0);
  report.out.put(',');
  report.out.dec(given);
  report.out.put(',');
  report.out.dec(*size);
  report.out.text(",0x");
  report.out.hex(status);
  report.end();
  // The properties grow once, right after the caller learnt their size.
  if (!buffer && property_growth) {
    fill_properties(property_size + property_growth);
    property_growth = 0;
  }
  return status;
}

void log_set_os(const char* what, const char* text) {
  report.key("apple_set_os_fake").text(what);
  report.out.put(',');
  report.out.text(text);
  report.end();
}

UEFIAPI uefi::Status set_os_version(const char* version) {
  log_set_os("version", version);
  return uefi::success;
}

UEFIAPI uefi::Status set_os_vendor(const char* vendor) {
  log_set_os("vendor", vendor);
  return uefi::success;
}

}  // namespace

bool firmware_vendor(Arguments& a) {
  const char* text;
  size_t length;
  a.rest(&text, &length);
  if (length == 0 || length >= largest_vendor) return false;
  for (size_t i = 0; i < length; ++i) vendor_text[i] = static_cast<char16_t>(text[i]);
  vendor_text[length] = 0;
  firmware.system_table->firmware_vendor = vendor_text;
  refresh_table_crc(&firmware.system_table->header);
  report.text16("firmware_vendor_set", vendor_text);
  return true;
}

bool remove_smbios_protocol(Arguments& a) {
  if (!a.done()) return false;
  uint64_t count = 0, removed = 0;
  uefi::Handle* handles = nullptr;
  if (firmware.boot->locate_handle_buffer(uefi::by_protocol, &smbios_protocol, nullptr, &count, &handles) !=
      uefi::success)
    count = 0;
  for (uint64_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (firmware.boot->handle_protocol(handles[i], &smbios_protocol, &interface) != uefi::success) continue;
    const uefi::Status status = firmware.boot->uninstall_protocol_interface(handles[i], &smbios_protocol, interface);
    if (status != uefi::success) report.fail("smbios-protocol-uninstall", status);
    ++removed;
  }
  if (handles) firmware.boot->free_pool(handles);
  report.dec("smbios_protocol_removed", removed);
  return true;
}

bool fake_apple_properties(Arguments& a) {
  uint64_t version, size, growth;
  if (!a.number(&version) || !a.number(&size) || !a.number(&growth) || !a.done() || size + growth > largest_properties)
    return false;
  fill_properties(static_cast<uint32_t>(size));
  property_growth = static_cast<uint32_t>(growth);
  properties.version = version;
  properties.get_all = properties_get_all;
  install_protocol(apple_properties_protocol, &properties, "install-apple-properties-fake");
  report.key("apple_properties_fake").text("installed,0x");
  report.out.hex(version);
  report.out.put(',');
  report.out.dec(size);
  report.out.put(',');
  report.out.dec(growth);
  report.end();
  return true;
}

bool fake_apple_set_os(Arguments& a) {
  uint64_t version;
  if (!a.number(&version) || !a.done()) return false;
  set_os.version = version;
  set_os.set_os_version = set_os_version;
  set_os.set_os_vendor = set_os_vendor;
  install_protocol(apple_set_os_protocol, &set_os, "install-apple-set-os-fake");
  report.key("apple_set_os_fake").text("installed,");
  report.out.dec(version);
  report.end();
  return true;
}

}  // namespace fixture
