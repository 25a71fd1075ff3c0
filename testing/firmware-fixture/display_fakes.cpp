// Fake EDID protocols on a graphics output handle (this OVMF installs
// none), named as fakes in their lines.
//   fake-edid active|discovered GOP_INDEX SIZE
// The EDID holds SIZE bytes (i * 7 + 3) & 0xff; SIZE 0 is a protocol
// without data. GOP_INDEX counts the graphics output handles in
// LocateHandleBuffer order.
// Lines: edid_fake=KIND,GOP_INDEX,SIZE
#include "device_protocols.h"

namespace fixture {

namespace {

constexpr size_t largest_edid = 512;
constexpr size_t fake_count = 4;

struct FakeEdid {
  Edid protocol;
  uint8_t bytes[largest_edid];
};
FakeEdid fakes[fake_count];
size_t fakes_used;

}  // namespace

bool fake_edid(Arguments& a) {
  const char* kind;
  size_t kind_length;
  uint64_t index, size;
  if (!a.next(&kind, &kind_length) || !a.number(&index) || !a.number(&size) || !a.done() || size > largest_edid)
    return false;
  const bool active = efi_app::equals(kind, kind_length, "active");
  if (!active && !efi_app::equals(kind, kind_length, "discovered")) return false;
  if (fakes_used == fake_count) report.fail("edid-fakes-used-up");

  uint64_t count = 0;
  uefi::Handle* handles = nullptr;
  if (firmware.boot->locate_handle_buffer(uefi::by_protocol, &graphics_output_protocol, nullptr, &count, &handles) !=
          uefi::success ||
      index >= count)
    report.fail("edid-fake-no-such-gop", index);
  uefi::Handle handle = handles[index];
  firmware.boot->free_pool(handles);

  FakeEdid& fake = fakes[fakes_used++];
  for (uint64_t i = 0; i < size; ++i) fake.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  fake.protocol.size = static_cast<uint32_t>(size);
  fake.protocol.edid = size ? fake.bytes : nullptr;
  const uefi::Status status = firmware.boot->install_protocol_interface(
      &handle, active ? &edid_active_protocol : &edid_discovered_protocol, uefi::native_interface, &fake.protocol);
  if (status != uefi::success) report.fail("edid-fake-install", status);
  report.key("edid_fake").text(active ? "active" : "discovered");
  report.out.put(',');
  report.out.dec(index);
  report.out.put(',');
  report.out.dec(size);
  report.end();
  return true;
}

}  // namespace fixture
