// Self-test payload for the BIOS roads: a Multiboot (version 1) kernel that
// writes a PROBE report on the first serial port and leaves QEMU through
// isa-debug-exit. Proves that a loader started it with the command line,
// the module (initial RAM disk), the memory size and the CPU model given.
#include <stdint.h>

#include "probe_output.h"

namespace {

constexpr uint32_t loader_magic = 0x2badb002;

// Fields of the Multiboot information record, as 32-bit word indexes.
enum : int { info_flags = 0, info_mem_upper = 2, info_cmdline = 4, info_mods_count = 5, info_mods_addr = 6 };
constexpr uint32_t has_memory = 1u << 0, has_cmdline = 1u << 2, has_mods = 1u << 3;

size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

extern "C" [[noreturn]] void multiboot_main(uint32_t magic, const uint32_t* info) {
  probe::uart_init(probe::com1);
  probe::uart_init(probe::com2);
  const probe::Serial out{probe::com1};
  out.text("PROBE hello=1\nPROBE loader=multiboot\n");
  if (magic != loader_magic) {
    out.text("PROBE done status=fail reason=not started by a Multiboot loader\n");
    probe::debug_exit(1);
  }
  const uint32_t flags = info[info_flags];
  if (flags & has_memory) out.fact("mem_upper_kib", info[info_mem_upper]);

  // Reported as the loader gave it: QEMU puts the payload's file name
  // first, GRUB does not.
  const char* cmdline = "";
  if (flags & has_cmdline) cmdline = reinterpret_cast<const char*>(static_cast<uintptr_t>(info[info_cmdline]));
  const size_t cmdline_size = length(cmdline);
  out.text("PROBE cmdline=");
  out.bytes(cmdline, cmdline_size);
  out.text("\n");

  uint32_t modules = (flags & has_mods) ? info[info_mods_count] : 0;
  out.fact("modules", modules);
  if (modules) {
    const uint32_t* module = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(info[info_mods_addr]));
    const uint8_t* start = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(module[0]));
    const uint32_t size = module[1] - module[0];
    out.fact("initrd_size", size);
    out.fact_hex("initrd_crc32", probe::crc32(start, size));
  }
  out.fact("la57_cpu", probe::cpu_has_la57());
  probe::finish(probe::ending_from(cmdline, cmdline_size));
}
