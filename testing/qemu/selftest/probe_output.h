// Serial report of the self-test payloads: the same PROBE lines the test
// kernel writes, sent to a 16550 port by port I/O, plus the isa-debug-exit
// leave. Header-only so that the 32-bit Multiboot payload and the 64-bit
// UEFI application share it; nothing here needs firmware or a C library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace probe {

constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t com2 = 0x2f8;
constexpr uint16_t debug_exit_port = 0xf4;

inline void out8(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline uint8_t in8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline void out32(uint16_t port, uint32_t value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

// 115200 baud, 8 data bits, no parity, one stop bit, FIFO and interrupts off.
inline void uart_init(uint16_t base) {
  out8(base + 1, 0);
  out8(base + 3, 0x80);
  out8(base + 0, 1);
  out8(base + 1, 0);
  out8(base + 3, 0x03);
  out8(base + 2, 0);
  out8(base + 4, 0x03);
}

struct Serial {
  uint16_t base = com1;

  void put(char c) const {
    for (unsigned polls = 0; polls < 0x10000 && !(in8(base + 5) & 0x20); ++polls) {
    }
    out8(base, static_cast<uint8_t>(c));
  }
  void text(const char* s) const {
    for (; *s; ++s) {
      if (*s == '\n') put('\r');
      put(*s);
    }
  }
  void bytes(const char* s, size_t n) const {
    for (size_t i = 0; i < n; ++i) put(s[i]);
  }
  void dec(uint64_t v) const {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) put(digits[--n]);
  }
  void hex(uint64_t v, int min_digits = 1) const {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v || n < min_digits);
    while (n) put(digits[--n]);
  }
  // One "PROBE key=value" line with a decimal value.
  void fact(const char* key, uint64_t value) const {
    text("PROBE ");
    text(key);
    put('=');
    dec(value);
    text("\n");
  }
  void fact_hex(const char* key, uint64_t value) const {
    text("PROBE ");
    text(key);
    text("=0x");
    hex(value);
    text("\n");
  }
};

// Reflected CRC-32 (the zlib/gzip polynomial), bit by bit: the payloads
// check a few hundred KiB at most.
inline uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// True when the blank-separated text holds the word exactly.
inline bool has_word(const char* text, size_t size, const char* word) {
  size_t i = 0;
  while (i < size) {
    while (i < size && text[i] == ' ') ++i;
    size_t start = i;
    while (i < size && text[i] != ' ' && text[i] != 0) ++i;
    size_t k = 0;
    while (word[k] && start + k < i && text[start + k] == word[k]) ++k;
    if (!word[k] && start + k == i && i > start) return true;
    if (i < size && text[i] == 0) break;
  }
  return false;
}

// 5-level paging offered by the processor (CPUID leaf 7, ECX bit 16).
inline bool cpu_has_la57() {
  uint32_t eax = 0, ebx, ecx, edx;
  asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx));
  if (eax < 7) return false;
  eax = 7;
  ecx = 0;
  asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  return (ecx >> 16) & 1;
}

// QEMU leaves with status (value << 1) | 1.
[[noreturn]] inline void debug_exit(uint32_t value) {
  out32(debug_exit_port, value);
  for (;;) asm volatile("cli; hlt");
}

[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("cli; hlt");
}

// A triple fault: an empty interrupt table, then an exception.
[[noreturn]] inline void triple_fault() {
  struct [[gnu::packed]] {
    uint16_t limit;
    uintptr_t base;
  } empty = {0, 0};
  asm volatile("lidt %0; int3" : : "m"(empty));
  halt_forever();
}

// What the command line asks a self-test payload to do after its report.
enum class Ending { exit_ok, halt_com1, halt_com2, reset };

inline Ending ending_from(const char* cmdline, size_t size) {
  if (has_word(cmdline, size, "selftest=halt")) return Ending::halt_com1;
  if (has_word(cmdline, size, "selftest=halt2")) return Ending::halt_com2;
  if (has_word(cmdline, size, "selftest=reset")) return Ending::reset;
  return Ending::exit_ok;
}

// The value written to the exit port after "PROBE done status=ok".
constexpr uint32_t exit_value_ok = 0x10;

// Ends a report the way the command line asks: the fatal message of the
// halt endings goes to the named port only, as a boot image's fatal error does.
[[noreturn]] inline void finish(Ending ending) {
  Serial com1_port{com1};
  switch (ending) {
    case Ending::exit_ok: com1_port.text("PROBE done status=ok\n"); debug_exit(exit_value_ok);
    case Ending::halt_com1:
    case Ending::halt_com2: {
      Serial port{ending == Ending::halt_com1 ? com1 : com2};
      port.text("\n\nselftest: asked to stop here\n\n -- System halted");
      halt_forever();
    }
    case Ending::reset: com1_port.text("selftest: resetting\n"); triple_fault();
  }
  halt_forever();
}

}  // namespace probe
