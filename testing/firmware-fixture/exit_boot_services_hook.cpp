// A hook on ExitBootServices that answers the first call as if the map
// key were stale (EFI_INVALID_PARAMETER, boot services stay) and passes
// every later call to the firmware.
//   stale-exit-boot-services
// Lines: exit_boot_services=CALL,stale|passed
#include "fixture.h"

namespace fixture {

namespace {

using ExitBootServices = uefi::Status(UEFIAPI*)(uefi::Handle image, uint64_t map_key);
ExitBootServices firmware_exit_boot_services;
unsigned calls;

UEFIAPI uefi::Status hooked_exit_boot_services(uefi::Handle image, uint64_t map_key) {
  ++calls;
  report.key("exit_boot_services").dec(calls);
  report.out.text(calls == 1 ? ",stale" : ",passed");
  report.end();
  if (calls == 1) return uefi::invalid_parameter;
  return firmware_exit_boot_services(image, map_key);
}

}  // namespace

bool stale_exit_boot_services(Arguments& a) {
  if (!a.done()) return false;
  if (!firmware_exit_boot_services) {
    firmware_exit_boot_services = firmware.boot->exit_boot_services;
    firmware.boot->exit_boot_services = hooked_exit_boot_services;
    refresh_table_crc(&firmware.boot->header);
  }
  calls = 0;
  report.text("exit_boot_services_hook", "installed");
  return true;
}

}  // namespace fixture
