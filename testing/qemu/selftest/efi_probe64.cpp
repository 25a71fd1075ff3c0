// Self-test payload for the UEFI roads: an EFI application that writes a
// PROBE report on the first serial port and leaves QEMU through
// isa-debug-exit. It reports the load options it was started with, the
// Secure Boot state and the firmware's configuration tables, which proves
// that a loader passed the command line and that a TPM or Secure Boot set-up
// reached the firmware.
#include <stdint.h>

#include "../efi/uefi.h"
#include "probe_output.h"

namespace {

constexpr size_t cmdline_capacity = 4096;
char cmdline[cmdline_capacity];

// UTF-16 load options to UTF-8, up to the first NUL or the options' end.
size_t options_to_utf8(const uefi::LoadedImage* image) {
  if (!image || !image->load_options) return 0;
  const auto* units = static_cast<const char16_t*>(image->load_options);
  const size_t count = image->load_options_size / 2;
  size_t n = 0;
  for (size_t i = 0; i < count && units[i]; ++i) {
    uint32_t c = units[i];
    if (c >= 0xd800 && c < 0xe000) c = '?';
    if (n + 3 >= cmdline_capacity) break;
    if (c < 0x80) {
      cmdline[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      cmdline[n++] = static_cast<char>(0xc0 | (c >> 6));
      cmdline[n++] = static_cast<char>(0x80 | (c & 0x3f));
    } else {
      cmdline[n++] = static_cast<char>(0xe0 | (c >> 12));
      cmdline[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      cmdline[n++] = static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return n;
}

void print_guid(const probe::Serial& out, const uefi::Guid& g) {
  out.hex(g.data1, 8);
  out.put('-');
  out.hex(g.data2, 4);
  out.put('-');
  out.hex(g.data3, 4);
  out.put('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) out.put('-');
    out.hex(g.data4[i], 2);
  }
}

}  // namespace

extern "C" UEFIAPI uefi::Status efi_main(uefi::Handle image_handle, uefi::SystemTable* system_table) {
  probe::uart_init(probe::com1);
  probe::uart_init(probe::com2);
  const probe::Serial out{probe::com1};
  out.text("\nPROBE hello=1\nPROBE loader=efi-app\n");

  void* interface = nullptr;
  const uefi::Status status =
      system_table->boot_services->handle_protocol(image_handle, &uefi::loaded_image_protocol, &interface);
  const size_t cmdline_size = status == uefi::success ? options_to_utf8(static_cast<uefi::LoadedImage*>(interface)) : 0;
  out.text("PROBE cmdline=");
  out.bytes(cmdline, cmdline_size);
  out.text("\n");

  uint8_t secure_boot = 0;
  uint64_t size = sizeof secure_boot;
  if (system_table->runtime_services->get_variable(u"SecureBoot", &uefi::global_variable, nullptr, &size,
                                                   &secure_boot) == uefi::success)
    out.fact("secure_boot", secure_boot);
  else
    out.text("PROBE secure_boot=none\n");

  for (uint64_t i = 0; i < system_table->number_of_table_entries; ++i) {
    out.text("PROBE efi_table=");
    print_guid(out, system_table->configuration_table[i].vendor_guid);
    out.text("\n");
  }
  out.fact("la57_cpu", probe::cpu_has_la57());
  probe::finish(probe::ending_from(cmdline, cmdline_size));
}
