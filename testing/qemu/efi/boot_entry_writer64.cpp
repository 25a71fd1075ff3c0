// UEFI helper of the runner: writes the firmware variables that QEMU hands
// it as the fw_cfg file "opt/malven/efi-variables" (a boot entry and
// BootNext, so that the next start boots an image with load options), then
// resets. The runner starts it from a disk of its own in a first QEMU run
// and boots the real disk in a second run with the same variable store.
//
// Record format (little endian): u32 name size, u32 data size,
// u32 attributes, the NUL-terminated UTF-16 name, the data.
#include <stdint.h>

#include "fw_cfg.h"
#include "uefi.h"

namespace {

constexpr uint16_t com1 = 0x3f8;

void put(char c) {
  for (unsigned polls = 0; polls < 0x10000; ++polls) {
    uint8_t status;
    asm volatile("inb %1, %0" : "=a"(status) : "Nd"(static_cast<uint16_t>(com1 + 5)));
    if (status & 0x20) break;
  }
  asm volatile("outb %0, %1" : : "a"(c), "Nd"(com1));
}

void say(const char* s) {
  for (; *s; ++s) {
    if (*s == '\n') put('\r');
    put(*s);
  }
}

void say_hex(uint64_t v) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) put(digits[--n]);
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

constexpr size_t capacity = 64 * 1024;
uint8_t records[capacity];
char16_t name[512];

}  // namespace

extern "C" UEFIAPI uefi::Status efi_main(uefi::Handle, uefi::SystemTable* system_table) {
  uefi::RuntimeServices* runtime = system_table->runtime_services;
  say("\nmalven-boot-entry: start\n");
  const int64_t size = fw_cfg::read_file("opt/malven/efi-variables", records, capacity);
  if (size < 0 || static_cast<uint64_t>(size) > capacity) {
    say("malven-boot-entry: failed: no variable records from fw_cfg\n");
    runtime->reset_system(uefi::reset_shutdown, 0, 0, nullptr);
    return uefi::error_bit | 1;
  }
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    if (size - at < 12) break;
    const uint32_t name_size = le32(records + at), data_size = le32(records + at + 4),
                   attributes = le32(records + at + 8);
    at += 12;
    if (name_size < 2 || name_size % 2 || name_size > sizeof name || name_size + data_size > size - at) {
      say("malven-boot-entry: failed: malformed variable record\n");
      runtime->reset_system(uefi::reset_shutdown, 0, 0, nullptr);
      return uefi::error_bit | 1;
    }
    for (uint32_t i = 0; i < name_size / 2; ++i)
      name[i] = static_cast<char16_t>(records[at + 2 * i] | records[at + 2 * i + 1] << 8);
    at += name_size;
    const uefi::Status status =
        runtime->set_variable(name, &uefi::global_variable, attributes, data_size, records + at);
    at += data_size;
    if (status != uefi::success) {
      say("malven-boot-entry: failed: SetVariable status 0x");
      say_hex(status);
      say("\n");
      runtime->reset_system(uefi::reset_shutdown, 0, 0, nullptr);
      return status;
    }
  }
  say("malven-boot-entry: variables written\n");
  runtime->reset_system(uefi::reset_cold, 0, 0, nullptr);
  return uefi::success;
}
