// Reading a named file of QEMU's firmware configuration device through its
// I/O ports (selector 0x510, data 0x511). The runner hands data to its UEFI
// helper this way (-fw_cfg name=opt/...,file=...), without firmware calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fw_cfg {

constexpr uint16_t selector_port = 0x510;
constexpr uint16_t data_port = 0x511;
constexpr uint16_t file_directory = 0x19;

inline void select(uint16_t key) { asm volatile("outw %0, %1" : : "a"(key), "Nd"(selector_port)); }
inline uint8_t read8() {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(data_port));
  return v;
}
inline uint32_t read_be32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | read8();
  return v;
}
inline uint16_t read_be16() {
  uint16_t v = read8();
  return static_cast<uint16_t>((v << 8) | read8());
}

// Copies the file called `name` into buffer (at most capacity bytes) and
// returns its full size, or -1 when there is no such file.
inline int64_t read_file(const char* name, uint8_t* buffer, size_t capacity) {
  select(file_directory);
  const uint32_t count = read_be32();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = read_be32();
    const uint16_t key = read_be16();
    read_be16();
    char entry_name[56];
    for (char& c : entry_name) c = static_cast<char>(read8());
    size_t k = 0;
    while (k < sizeof entry_name && name[k] && entry_name[k] == name[k]) ++k;
    if (k < sizeof entry_name && !name[k] && !entry_name[k]) {
      select(key);
      for (uint32_t j = 0; j < size && j < capacity; ++j) buffer[j] = read8();
      return size;
    }
  }
  return -1;
}

}  // namespace fw_cfg
