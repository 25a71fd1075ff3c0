// Listings of what the firmware's devices offer, for the scenarios'
// expected values: every graphics output handle with its modes, every
// PCI I/O handle, and the processor's CR3.
//   list-devices
// Lines:
//   gop=INDEX,CONSOLE_OUT,CURRENT,MAX_MODE,FRAME_BUFFER_BASE,FRAME_BUFFER_SIZE,EDID_ACTIVE,EDID_DISCOVERED
//   gop_mode=INDEX,MODE,WIDTH,HEIGHT,FORMAT,PIXELS_PER_SCAN_LINE   (modes whose QueryMode succeeds)
//   pci_io=INDEX,S:B:D.F,VENDOR,DEVICE,CLASS,COMMAND,ROM_SIZE
//   cr3=VALUE
// Handles are listed in the firmware's LocateHandleBuffer order.
#include "device_protocols.h"

namespace fixture {

namespace {

// Only the presence of the protocol matters here; the interface pointer is dropped.
bool has(uefi::Handle handle, const uefi::Guid& guid) {
  void* interface = nullptr;
  return firmware.boot->handle_protocol(handle, &guid, &interface) == uefi::success;
}

void comma_hex(uint64_t value) {
  report.out.text(",0x");
  report.out.hex(value);
}

void comma_dec(uint64_t value) {
  report.out.put(',');
  report.out.dec(value);
}

// Writes one gop line per usable handle, each followed by its gop_mode lines. A failed lookup sets
// the count to 0, so nothing is listed.
void list_gop() {
  uint64_t count = 0;
  uefi::Handle* handles = nullptr;
  if (firmware.boot->locate_handle_buffer(uefi::by_protocol, &graphics_output_protocol, nullptr, &count, &handles) !=
      uefi::success)
    count = 0;
  // The index is the position in the firmware's buffer, so a skipped handle leaves a gap instead
  // of renumbering the later ones. The GOP_INDEX of fake-edid counts in the same way and must keep
  // matching.
  for (uint64_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (firmware.boot->handle_protocol(handles[i], &graphics_output_protocol, &interface) != uefi::success) continue;
    auto* gop = static_cast<GraphicsOutput*>(interface);
    report.key("gop").dec(i);
    comma_dec(has(handles[i], console_out_device));
    comma_dec(gop->mode->mode);
    comma_dec(gop->mode->max_mode);
    comma_hex(gop->mode->frame_buffer_base);
    comma_dec(gop->mode->frame_buffer_size);
    comma_dec(has(handles[i], edid_active_protocol));
    comma_dec(has(handles[i], edid_discovered_protocol));
    report.end();
    for (uint32_t mode = 0; mode < gop->mode->max_mode; ++mode) {
      uint64_t size = 0;
      GopModeInformation* info = nullptr;
      // A refused mode is left out but keeps its number, so the listed modes may have gaps below
      // max_mode.
      if (gop->query_mode(gop, mode, &size, &info) != uefi::success) continue;
      report.key("gop_mode").dec(i);
      comma_dec(mode);
      comma_dec(info->width);
      comma_dec(info->height);
      comma_dec(info->pixel_format);
      comma_dec(info->pixels_per_scan_line);
      report.end();
      // QueryMode allocates this structure for the caller, so it is released once per successful
      // mode, after its last field is reported.
      firmware.boot->free_pool(info);
    }
  }
  if (handles) firmware.boot->free_pool(handles);
}

// Reads one 32-bit register of configuration space: width 2 selects 32-bit units and the count is
// 1. The status is not looked at; if the read stores nothing, the result stays all ones, which is
// also what PCI returns for an absent function.
uint32_t config32(PciIo* pci, uint32_t offset) {
  uint32_t value = 0xffffffff;
  pci->config_read(pci, 2, offset, 1, &value);
  return value;
}

void list_pci() {
  uint64_t count = 0;
  uefi::Handle* handles = nullptr;
  if (firmware.boot->locate_handle_buffer(uefi::by_protocol, &pci_io_protocol, nullptr, &count, &handles) !=
      uefi::success)
    count = 0;
  for (uint64_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (firmware.boot->handle_protocol(handles[i], &pci_io_protocol, &interface) != uefi::success) continue;
    auto* pci = static_cast<PciIo*>(interface);
    // Each register packs several fields. Offset 0 has the vendor in the low half and the device
    // in the high half, and offset 4 has the command below the status. At offset 8 the shift drops
    // the revision and programming interface, so 0x03000002 becomes class 0x0300.
    const uint32_t ids = config32(pci, 0), command = config32(pci, 4) & 0xffff, class_code = config32(pci, 8) >> 16;
    report.key("pci_io").dec(i);
    report.out.put(',');
    // The result can be ignored because the same protocol was just found on this handle.
    report_pci_location(handles[i]);
    comma_hex(ids & 0xffff);
    comma_hex(ids >> 16);
    comma_hex(class_code);
    comma_hex(command);
    // The size is reported only when there is an image pointer; otherwise it is 0.
    comma_dec(pci->rom_image ? pci->rom_size : 0);
    report.end();
  }
  if (handles) firmware.boot->free_pool(handles);
}

}  // namespace

// Nothing is written before the protocol is found, so after false a caller can put other text in
// the same field, as the DisconnectController hook does with "other". The caller opens and ends
// the report line.
bool report_pci_location(uefi::Handle handle) {
  void* interface = nullptr;
  if (firmware.boot->handle_protocol(handle, &pci_io_protocol, &interface) != uefi::success) return false;
  auto* pci = static_cast<PciIo*>(interface);
  uint64_t segment = 0, bus = 0, device = 0, function = 0;
  pci->get_location(pci, &segment, &bus, &device, &function);
  report.out.dec(segment);
  report.out.put(':');
  report.out.dec(bus);
  report.out.put(':');
  report.out.dec(device);
  report.out.put('.');
  report.out.dec(function);
  return true;
}

bool list_devices(Arguments& a) {
  if (!a.done()) return false;
  list_gop();
  list_pci();
  uint64_t cr3;
  // Reading CR3 is a privileged instruction; it works because UEFI applications run at the
  // processor's highest privilege level.
  asm volatile("mov %%cr3, %0" : "=r"(cr3));
  report.hex("cr3", cr3);
  return true;
}

}  // namespace fixture
