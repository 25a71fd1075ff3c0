// Two protocols of one notebook vendor's firmware: its device properties
// (a blob the kernel proper decodes) and its "set OS" protocol, through
// which a loader says which operating system runs (the firmware then
// keeps devices powered that it would otherwise switch off).
#pragma once

#include "efi_protocols.h"

inline constexpr efi_guid apple_properties_protocol_guid = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
inline constexpr efi_guid apple_set_os_protocol_guid = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};

// The only properties version whose get-all this image knows.
inline constexpr uint64_t apple_properties_version = 0x10000;

struct apple_properties_protocol {
  uint64_t version;
  void* reserved;
  void* get;
  void* set;
  // buffer null asks for the size: EFI_BUFFER_TOO_SMALL with *size set.
  efi_status(efi_api* get_all)(apple_properties_protocol* self, void* buffer, uint32_t* size);
};
static_assert(offsetof(apple_properties_protocol, get_all) == 32);

struct apple_set_os_protocol {
  uint64_t version;
  efi_status(efi_api* set_os_version)(const char* version);
  efi_status(efi_api* set_os_vendor)(const char* vendor);
};
static_assert(offsetof(apple_set_os_protocol, set_os_vendor) == 16);
