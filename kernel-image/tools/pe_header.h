// The image's face as a PE32+ EFI application (the PE/COFF format): the
// DOS and PE headers and the section table in the first sector, below the
// set-up header at 0x1f1, and four sections whose relative virtual
// addresses equal their file offsets, so that the firmware's loader puts
// every byte of the file at the same distance from the image base:
//   .setup  0x1000      the set-up sectors after the headers
//   .text   0x4000      from _head: entries, payload, code, read-only data
//   .sbat   one page    the SBAT record
//   .data   to the end  initialised data; the zero-initialised data, the
//                       page tables and the paging switch's page follow it
//                       in memory only (virtual size > file size)
// No imports, exports or base relocations; the relocations-stripped flag is
// clear (the image runs at any address without them). The certificate
// table's directory entry is left for a signing tool, which appends the
// signature after the image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kimage {

struct __attribute__((packed)) DosHeader {
  char magic[2];  // "MZ"
  uint8_t zero[0x36];
  uint32_t marker;
  uint32_t pe_offset;
};

struct __attribute__((packed)) CoffHeader {
  char signature[4];  // "PE\0\0"
  uint16_t machine;
  uint16_t section_count;
  uint32_t time_stamp;
  uint32_t symbol_table;
  uint32_t symbol_count;
  uint16_t optional_header_size;
  uint16_t characteristics;
};

struct __attribute__((packed)) DataDirectory {
  uint32_t address;  // the certificate table's is a file offset
  uint32_t size;
};

enum PeDirectory {
  pe_export,
  pe_import,
  pe_resource,
  pe_exception,
  pe_certificate,
  pe_base_relocation,
  pe_directory_count
};

struct __attribute__((packed)) OptionalHeader64 {
  uint16_t magic;
  uint8_t linker_major, linker_minor;
  uint32_t code_size, initialised_size, uninitialised_size;
  uint32_t entry, code_base;
  uint64_t image_base;
  uint32_t section_alignment, file_alignment;
  uint16_t os_major, os_minor, image_major, image_minor, subsystem_major, subsystem_minor;
  uint32_t reserved;
  uint32_t image_size, headers_size, checksum;
  uint16_t subsystem, dll_characteristics;
  uint64_t stack_reserve, stack_commit, heap_reserve, heap_commit;
  uint32_t loader_flags, directory_count;
  DataDirectory directories[pe_directory_count];
};

struct __attribute__((packed)) SectionHeader {
  char name[8];
  uint32_t virtual_size, virtual_address, raw_size, raw_offset;
  uint32_t relocations, line_numbers;
  uint16_t relocation_count, line_number_count;
  uint32_t characteristics;
};

enum PeSection { pe_setup_section, pe_text_section, pe_sbat_section, pe_data_section, pe_section_count };

struct __attribute__((packed)) PeHeaders {
  DosHeader dos;
  CoffHeader coff;
  OptionalHeader64 optional;
  SectionHeader sections[pe_section_count];
};

inline constexpr uint64_t pe_headers_offset = 0;
inline constexpr uint64_t pe_filler_end = 0x1f1;  // 0xff bytes up to the set-up header
inline constexpr uint32_t pe_file_alignment = 0x200;
inline constexpr uint32_t pe_section_alignment = 0x1000;
inline constexpr uint32_t pe_headers_size = 0x1000;
inline constexpr uint32_t pe_text_start = 0x4000;  // _head

// Where the pieces of one built image lie, as relative virtual addresses
// (equal to file offsets).
struct PeLayout {
  uint32_t entry = 0;           // pe_entry
  uint32_t sbat = 0;            // the SBAT page
  uint32_t data = 0;            // initialised data, right after the SBAT page
  uint32_t data_file_size = 0;  // to the end of the file (file-alignment multiple)
  uint32_t image_size = 0;      // end of the image's memory
};

// Writes the headers and the filler below the set-up header. The file must
// be at least one sector long.
void write_pe_headers(std::span<uint8_t> file, const PeLayout& layout);

// Throws ImageError when the file is too short for them.
PeHeaders read_pe_headers(std::span<const uint8_t> file);

// Where the image's own bytes end: at the certificate table a signing tool
// appended, or at the end of the file when there is none (or the headers
// cannot tell).
uint64_t image_bytes_end(std::span<const uint8_t> file);

// What the rest of the image says the PE face must agree with (offsets
// from _head, as in the records block).
struct PeExpectations {
  uint64_t code_offset = 0;  // first code after the payload
  uint64_t memory_size = 0;  // the image's memory from _head
};

// Every way in which the file's PE face differs from the layout above;
// empty when it is sound. A signed file passes when its certificate table
// is well formed and ends the file.
std::vector<std::string> pe_face_problems(std::span<const uint8_t> file, const PeExpectations& expected);

}  // namespace kimage
