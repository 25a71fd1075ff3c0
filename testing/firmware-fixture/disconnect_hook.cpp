// A hook on DisconnectController that reports each call (the PCI
// location of the controller, or "other") and passes it to the firmware.
//   log-disconnect-controller
// Lines: disconnect_controller=S:B:D.F|other,STATUS
#include "device_protocols.h"

namespace fixture {

namespace {

using DisconnectController = uefi::Status(UEFIAPI*)(uefi::Handle controller, uefi::Handle driver, uefi::Handle child);
DisconnectController firmware_disconnect_controller;

UEFIAPI uefi::Status hooked_disconnect_controller(uefi::Handle controller, uefi::Handle driver, uefi::Handle child) {
  const uefi::Status status = firmware_disconnect_controller(controller, driver, child);
  report.key("disconnect_controller");
  if (!report_pci_location(controller)) report.out.text("other");
  report.out.text(",0x");
  report.out.hex(status);
  report.end();
  return status;
}

}  // namespace

bool log_disconnect_controller(Arguments& a) {
  if (!a.done()) return false;
  if (!firmware_disconnect_controller) {
    firmware_disconnect_controller = reinterpret_cast<DisconnectController>(firmware.boot->disconnect_controller);
    firmware.boot->disconnect_controller = reinterpret_cast<void*>(hooked_disconnect_controller);
    refresh_table_crc(&firmware.boot->header);
  }
  report.text("disconnect_controller_hook", "installed");
  return true;
}

}  // namespace fixture
