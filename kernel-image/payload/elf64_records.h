// The two ELF64 records the decompressor reads from the inflated kernel
// (layouts from the ELF-64 object file format).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct elf64_header {
  uint8_t ident[16];  // 0x7f 'E' 'L' 'F', class, data, version, ...
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t entry;
  uint64_t phoff;  // program header table
  uint64_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};

struct elf64_program_header {
  uint32_t type;  // 1 = PT_LOAD
  uint32_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t paddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};

inline constexpr uint32_t elf_segment_load = 1;

static_assert(sizeof(elf64_header) == 64);
static_assert(offsetof(elf64_header, entry) == 24);
static_assert(offsetof(elf64_header, phoff) == 32);
static_assert(offsetof(elf64_header, phnum) == 56);
static_assert(sizeof(elf64_program_header) == 56);
static_assert(offsetof(elf64_program_header, offset) == 8);
static_assert(offsetof(elf64_program_header, paddr) == 24);
static_assert(offsetof(elf64_program_header, filesz) == 32);
static_assert(offsetof(elf64_program_header, align) == 48);
