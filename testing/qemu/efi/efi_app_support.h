// What the test machinery's UEFI applications share beyond the firmware
// types: their report lines on the first serial port ("PREFIX key=value",
// or "PREFIX failed=STEP detail=0x..." and the isa-debug-exit leave),
// page allocation that fails the application with the step's name, and
// byte helpers that need no C library (build with
// -fno-tree-loop-distribute-patterns: no library calls for their loops).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "probe_output.h"
#include "uefi.h"

namespace efi_app {

inline void copy(void* to, const void* from, size_t n) {
  auto* t = static_cast<uint8_t*>(to);
  const auto* f = static_cast<const uint8_t*>(from);
  for (size_t i = 0; i < n; ++i) t[i] = f[i];
}

inline void fill(void* to, uint8_t value, size_t n) {
  auto* t = static_cast<uint8_t*>(to);
  for (size_t i = 0; i < n; ++i) t[i] = value;
}

template <typename T>
T load(const uint8_t* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void store(uint8_t* p, T v) {
  __builtin_memcpy(p, &v, sizeof v);
}

inline uint8_t* at(uint64_t physical) { return reinterpret_cast<uint8_t*>(physical); }

inline uint64_t align_up(uint64_t v, uint64_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

inline size_t text_length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Whether word[0, length) starts with prefix / is exactly text.
inline bool starts_with(const char* word, size_t length, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i)
    if (i >= length || word[i] != prefix[i]) return false;
  return true;
}

inline bool equals(const char* word, size_t length, const char* text) {
  size_t i = 0;
  for (; text[i]; ++i)
    if (i >= length || word[i] != text[i]) return false;
  return i == length;
}

// One application's report: every line starts with its prefix (held in
// the record itself: a pointer in static data would need relocating).
struct Report {
  char prefix[16];
  probe::Serial out{probe::com1};
  uint32_t failure_exit_value;

  // "PREFIX key=" ; the caller writes the value and ends the line.
  const probe::Serial& key(const char* name) const {
    out.text(prefix);
    out.put(' ');
    out.text(name);
    out.put('=');
    return out;
  }
  void end() const { out.text("\n"); }
  void hex(const char* name, uint64_t value) const {
    key(name).text("0x");
    out.hex(value);
    end();
  }
  void dec(const char* name, uint64_t value) const {
    key(name).dec(value);
    end();
  }
  void text(const char* name, const char* value) const {
    key(name).text(value);
    end();
  }
  // UTF-16 text, units beyond ASCII as '?'.
  void text16(const char* name, const char16_t* value) const {
    key(name);
    for (size_t i = 0; value && value[i]; ++i) out.put(value[i] < 0x80 && value[i] >= 0x20 ? char(value[i]) : '?');
    end();
  }
  void bytes_hex(const uint8_t* data, size_t size) const {
    for (size_t i = 0; i < size; ++i) out.hex(data[i], 2);
  }
  [[noreturn]] void fail(const char* step, uint64_t detail = 0) const {
    key("failed").text(step);
    out.text(" detail=0x");
    out.hex(detail);
    end();
    probe::debug_exit(failure_exit_value);
  }
};

// Pages of memory_type, or the application fails naming what they were for.
inline uint64_t allocate(const Report& report, uefi::BootServices* bs, uefi::AllocateType type,
                         uefi::MemoryType memory_type, uint64_t bytes, uint64_t address, const char* what) {
  uint64_t memory = address;
  const uefi::Status status = bs->allocate_pages(type, memory_type, align_up(bytes, 4096) / 4096, &memory);
  if (status != uefi::success) report.fail(what, status);
  return memory;
}

}  // namespace efi_app
