// The test loader's words for confidential-computing boots (its other
// words are in boot_protocol_loader64.cpp):
//   loader64.cc-blob-junk          junk in the record's cc_blob_address and
//                                  a setup_data node of type 7 whose
//                                  address names nothing: an image on a
//                                  machine without SEV must clear the one
//                                  and leave the other alone
//   loader64.unaccepted=V,UNIT,RUN before it leaves boot services, installs
//                                  a fabricated unaccepted-memory table of
//                                  version V and unit size UNIT whose base
//                                  is the image's window start, with the
//                                  units RUN set ("A", "A-B" relative to
//                                  the window, or "none"; 128 units of
//                                  bitmap), and marks the record as a
//                                  64-bit EFI boot (efi_loader "EL64" and
//                                  the system table) so that the image
//                                  looks the table up
// Numbers are decimal or 0x-hexadecimal. Header-only, for the loader's one
// translation unit; it uses nothing of the loader but the UEFI types.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi.h"

namespace loader64_confidential {

struct words {
  bool cc_blob_junk = false;
  bool unaccepted = false;
  uint32_t version = 1;
  uint32_t unit = 0x200000;
  bool any_set = false;
  uint64_t first_set = 0, last_set = 0;
};

inline constexpr uint32_t junk_cc_blob_address = 0xdeadb000;
inline constexpr uint32_t junk_blob_in_node = 0x7ffe0000;
inline constexpr uint64_t bitmap_bytes = 16;
// d5d1de3c-105c-44f9-9ea9-bcef98120031
inline constexpr uefi::Guid unaccepted_memory_guid = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

// Parses a number at text (length bytes) up to a comma or the end; false
// when nothing numeric is there.
inline bool parse_number(const char*& text, const char* end, uint64_t* value) {
  uint64_t v = 0;
  unsigned base = 10;
  if (end - text > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  const char* start = text;
  for (; text < end && *text != ',' && *text != '-'; ++text) {
    const char c = *text;
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    v = v * base + digit;
  }
  *value = v;
  return text > start;
}

// 1: the word was ours; 0: not ours; -1: ours but malformed.
inline int parse_word(words* w, const char* word, size_t length) {
  const char* end = word + length;
  auto is = [&](const char* text) {
    size_t i = 0;
    for (; text[i]; ++i)
      if (i >= length || word[i] != text[i]) return false;
    return i == length;
  };
  if (is("loader64.cc-blob-junk")) {
    w->cc_blob_junk = true;
    return 1;
  }
  static const char prefix[] = "loader64.unaccepted=";
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= length || word[i] != prefix[i]) return 0;
  const char* p = word + sizeof prefix - 1;
  uint64_t version, unit;
  if (!parse_number(p, end, &version) || p >= end || *p++ != ',') return -1;
  if (!parse_number(p, end, &unit) || p >= end || *p++ != ',') return -1;
  w->unaccepted = true;
  w->version = static_cast<uint32_t>(version);
  w->unit = static_cast<uint32_t>(unit);
  if (end - p == 4 && p[0] == 'n' && p[1] == 'o' && p[2] == 'n' && p[3] == 'e') return 1;
  if (!parse_number(p, end, &w->first_set)) return -1;
  w->last_set = w->first_set;
  if (p < end && *p == '-') {
    ++p;
    if (!parse_number(p, end, &w->last_set)) return -1;
  }
  if (p != end || w->last_set < w->first_set || w->last_set >= bitmap_bytes * 8) return -1;
  w->any_set = true;
  return 1;
}

using install_configuration_table_call = uefi::Status(UEFIAPI*)(const uefi::Guid* guid, void* table);
using allocate_pool_call = uefi::Status(UEFIAPI*)(uefi::MemoryType type, uint64_t size, void** buffer);

// Applies the words to the record (its setup_data chain head at 0x250),
// for an image whose window starts at window. Returns the table's address
// (0: none), or ~0 when the firmware refused a call.
inline uint64_t apply(const words& w, uefi::SystemTable* system_table, uint8_t* record, uint64_t window) {
  uefi::BootServices* bs = system_table->boot_services;
  auto store32 = [](uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); };
  auto store64 = [](uint8_t* p, uint64_t v) { __builtin_memcpy(p, &v, 8); };
  const auto allocate_pool = reinterpret_cast<allocate_pool_call>(bs->allocate_pool);
  if (w.cc_blob_junk) {
    store32(record + 0x13c, junk_cc_blob_address);
    void* node = nullptr;
    if (allocate_pool(uefi::loader_data, 24, &node) != uefi::success) return ~uint64_t{0};
    auto* n = static_cast<uint8_t*>(node);
    __builtin_memcpy(n, record + 0x250, 8);  // next: the chain so far
    store32(n + 8, 7);
    store32(n + 12, 4);
    store32(n + 16, junk_blob_in_node);
    store64(record + 0x250, reinterpret_cast<uint64_t>(n));
  }
  if (!w.unaccepted) return 0;
  void* buffer = nullptr;
  if (allocate_pool(uefi::acpi_reclaim_memory, 24 + bitmap_bytes, &buffer) != uefi::success) return ~uint64_t{0};
  auto* table = static_cast<uint8_t*>(buffer);
  for (uint64_t i = 0; i < 24 + bitmap_bytes; ++i) table[i] = 0;
  store32(table, w.version);
  store32(table + 4, w.unit);
  store64(table + 8, window);
  store64(table + 16, bitmap_bytes);
  if (w.any_set)
    for (uint64_t n = w.first_set; n <= w.last_set; ++n) table[24 + n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  const auto install = reinterpret_cast<install_configuration_table_call>(bs->install_configuration_table);
  if (install(&unaccepted_memory_guid, table) != uefi::success) return ~uint64_t{0};
  // A 64-bit EFI boot: "EL64" and the system table.
  __builtin_memcpy(record + 0x1c0, "EL64", 4);
  const uint64_t st = reinterpret_cast<uint64_t>(system_table);
  store32(record + 0x1c4, static_cast<uint32_t>(st));
  store32(record + 0x1d8, static_cast<uint32_t>(st >> 32));
  return reinterpret_cast<uint64_t>(table);
}

}  // namespace loader64_confidential
