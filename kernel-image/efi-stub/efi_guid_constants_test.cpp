// Every GUID the image and the stub use, held to its published text: the
// firmware compares the 16 bytes as they sit in memory, so one wrong digit
// loses a protocol or a table without any other test noticing (the others
// build their GUIDs from these same constants). Each text is written here
// as its standard or this system's interface documents it and parsed in
// the textual form of the UEFI standard, appendix A: the first three
// fields little-endian, the last eight bytes in the order written.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "apple_firmware_protocols.h"
#include "efi_graphics_protocols.h"
#include "efi_measurement_protocols.h"
#include "efi_media_protocols.h"
#include "efi_pci_io_protocol.h"
#include "efi_protocols.h"
#include "efi_smbios.h"
#include "efi_tables.h"
#include "initial_ramdisk.h"
#include "memory_acceptance.h"
#include "platform_security_state.h"
#include "sev_guest.h"

namespace {

using guid_bytes = std::array<uint8_t, 16>;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in memory order; fails the test
// on anything else.
guid_bytes parse_guid(const std::string& text) {
  guid_bytes bytes{};
  const bool shape = text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-';
  EXPECT_TRUE(shape) << text;
  if (!shape) return bytes;
  std::string digits;
  for (char c : text)
    if (c != '-') digits.push_back(c);
  uint8_t value[16];
  for (int i = 0; i < 16; ++i) {
    const std::string pair = digits.substr(2 * i, 2);
    EXPECT_EQ(pair.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    value[i] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
  }
  // Fields of 4, 2 and 2 bytes stored least significant byte first.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) bytes[i] = value[order[i]];
  return bytes;
}

template <typename Guid>
guid_bytes bytes_of(const Guid& guid) {
  static_assert(sizeof guid == 16);
  guid_bytes bytes;
  std::memcpy(bytes.data(), &guid, 16);
  return bytes;
}

struct guid_row {
  const char* constant;
  guid_bytes bytes;
  const char* text;
};
#define GUID_ROW(constant, text) \
  guid_row { #constant, bytes_of(constant), text }

TEST(EfiGuidConstants, EveryGuidHasItsPublishedValue) {
  const guid_row rows[] = {
      // UEFI standard: the loaded-image protocol (9.1) and the
      // device-path protocol (10.2).
      GUID_ROW(efi_loaded_image_protocol_guid, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"),
      GUID_ROW(efi_device_path_protocol_guid, "09576e91-6d3f-11d2-8e39-00a0c969723b"),
      // The initial RAM disk: the vendor-media path and its table, the
      // load-file-2, simple-file-system and device-path-from-text
      // protocols, and the file information type.
      GUID_ROW(initrd_media_guid, "5568e427-68fc-4f3d-ac74-ca555231cc68"),
      GUID_ROW(efi_load_file2_protocol_guid, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"),
      GUID_ROW(efi_simple_file_system_protocol_guid, "964e5b22-6459-11d2-8e39-00a0c969723b"),
      GUID_ROW(efi_device_path_from_text_protocol_guid, "05c99a21-c70f-4ad2-8a5f-35df3343f51e"),
      GUID_ROW(efi_file_info_guid, "09576e92-6d3f-11d2-8e39-00a0c969723b"),
      // Memory: the attribute protocol, the DXE services table, the
      // memory-acceptance protocol, and the tables the stub publishes.
      GUID_ROW(efi_memory_attribute_protocol_guid, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"),
      GUID_ROW(efi_dxe_services_table_guid, "05ad34ba-6f02-4214-952e-4da0398e2bb9"),
      GUID_ROW(memory_acceptance_protocol_guid, "c5a010fe-38a7-4531-8a4a-0500d2fd1649"),
      GUID_ROW(boot_memory_map_guid, "800f683f-d08b-423a-a293-965c3c6fe2b4"),
      GUID_ROW(unaccepted_memory_table_guid, "d5d1de3c-105c-44f9-9ea9-bcef98120031"),
      GUID_ROW(unaccepted_memory_guid, "d5d1de3c-105c-44f9-9ea9-bcef98120031"),
      // Randomness, Secure Boot state and the event log.
      GUID_ROW(efi_rng_protocol_guid, "3152bca5-eade-433d-862e-c01cdc291f44"),
      GUID_ROW(efi_rng_algorithm_raw_guid, "e43176d7-b6e8-4827-b784-7ffdc4b68561"),
      GUID_ROW(random_seed_table_guid, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"),
      GUID_ROW(efi_global_variable_guid, "8be4df61-93ca-11d2-aa0d-00e098032b8c"),
      GUID_ROW(mok_variable_vendor_guid, "605dab50-e046-4300-abb6-3dd810dd8b23"),
      GUID_ROW(tpm_event_log_table_guid, "b7799cb0-eca2-4943-9667-1fae07b747fa"),
      GUID_ROW(efi_tcg2_protocol_guid, "607f766c-7455-42be-930b-e4d76db2720f"),
      GUID_ROW(efi_cc_measurement_protocol_guid, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"),
      GUID_ROW(efi_tcg2_final_events_table_guid, "1e2ed096-30e2-4254-bd89-863bbef82325"),
      GUID_ROW(efi_cc_final_events_table_guid, "dd4a4648-2de7-4665-964d-21d9ef5fb446"),
      // Graphics: the output protocol, the console-out device, EDID.
      GUID_ROW(efi_graphics_output_protocol_guid, "9042a9de-23dc-4a38-96fb-7aded080516a"),
      GUID_ROW(efi_console_out_device_guid, "d3b36f2c-d551-11d4-9a46-0090273fc14d"),
      GUID_ROW(efi_edid_active_protocol_guid, "bd8c1056-9f36-44ec-92a8-a6337f817986"),
      GUID_ROW(efi_edid_discovered_protocol_guid, "1c0c34f6-d380-41fa-a049-8ad06c1a66aa"),
      // PCI, SMBIOS and the notebook vendor's protocols.
      GUID_ROW(efi_pci_io_protocol_guid, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"),
      GUID_ROW(efi_smbios_protocol_guid, "03583ff6-cb36-4940-947e-b9b39f4afaf7"),
      GUID_ROW(smbios_table_guid, "eb9d2d31-2d88-11d3-9a16-0090273fc14d"),
      GUID_ROW(apple_properties_protocol_guid, "91bd12fe-f6c3-44fb-a5b7-5122ab303ae0"),
      GUID_ROW(apple_set_os_protocol_guid, "c5c5da95-7d5c-45e6-b2f1-3fd52bb10077"),
      // The ACPI root pointer's tables and the confidential-computing blob.
      GUID_ROW(efi_acpi20_table_guid, "8868e871-e4f1-11d3-bc22-0080c73c8881"),
      GUID_ROW(efi_acpi10_table_guid, "eb9d2d30-2d88-11d3-9a16-0090273fc14d"),
      GUID_ROW(cc_blob_guid, "067b1f5f-cf26-44c5-8554-93d777912d42"),
  };
  for (const guid_row& row : rows) {
    SCOPED_TRACE(row.constant);
    EXPECT_EQ(row.bytes, parse_guid(row.text)) << row.text;
  }
}

// The parser itself, on EFI_GLOBAL_VARIABLE, whose C form in the UEFI
// standard is {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0,
// 0x98, 0x03, 0x2B, 0x8C}}: the memory bytes of that form on this
// little-endian machine.
TEST(EfiGuidConstants, TextIsReadInTheStandardsByteOrder) {
  const guid_bytes expected = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                               0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
  EXPECT_EQ(parse_guid("8be4df61-93ca-11d2-aa0d-00e098032b8c"), expected);
}

}  // namespace
