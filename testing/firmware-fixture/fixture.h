// The firmware fixture: what its feature files share. The fixture is an
// EFI application that OVMF starts from the removable-media path of an ESP;
// it reads instructions from \fixture.txt on that volume, one per line,
// reports what the firmware offers and what each instruction did as
// "FIXTURE key=value" lines on COM1, and ends with "FIXTURE done=ok" and a
// power-off (unless an instruction started a kernel that never returns).
//
// An instruction is a word and its arguments, blank-separated; each
// feature file serves its words through one handler per word, listed in
// instruction_table.cpp. A handler returns false when its arguments are
// malformed, which fails the fixture with the line. (The table is filled
// by code at start: pointers in static data would need relocating, which
// the applications' link forbids.)
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi_app_support.h"
#include "uefi.h"

// Everything the files share is resolved within the application.
#pragma GCC visibility push(hidden)

namespace fixture {

// The value written to isa-debug-exit when the fixture cannot go on.
constexpr uint32_t exit_value_failed = 0x23;

extern const efi_app::Report report;

struct Firmware {
  uefi::Handle image;
  uefi::SystemTable* system_table;
  uefi::BootServices* boot;
  uefi::RuntimeServices* runtime;
  uefi::LoadedImage* loaded_image;  // the fixture's own
};
extern Firmware firmware;

// The words of one instruction line after the instruction's own word.
struct Arguments {
  const char* line;  // the rest of the line after the instruction word
  size_t length;
  size_t at = 0;

  // The next blank-separated word (false when none is left).
  bool next(const char** word, size_t* word_length);
  // The next word as a number: decimal, or hexadecimal after "0x".
  bool number(uint64_t* value);
  // The next word as a GUID in its registry form (8-4-4-4-12 hex digits).
  bool guid(uefi::Guid* value);
  // The next word as hexadecimal bytes into buffer (capacity bytes).
  bool hex_bytes(uint8_t* buffer, size_t capacity, size_t* size);
  // The next word as NUL-terminated UTF-16 (ASCII only).
  bool text16(char16_t* buffer, size_t capacity);
  // Everything left on the line, blanks kept (may be empty).
  void rest(const char** text, size_t* text_length);
  bool done() const;
};

using Handler = bool (*)(Arguments& arguments);

struct Instruction {
  const char* word;
  Handler handler;
};

struct InstructionTable {
  static constexpr size_t capacity = 64;
  Instruction entries[capacity]{};
  size_t count = 0;
  void add(const char* word, Handler handler) {
    if (count == capacity) report.fail("instruction-table-full");
    entries[count++] = Instruction{word, handler};
  }
};
void list_instructions(InstructionTable& table);

// Reads the file at path (UTF-16, from the root of the fixture's own
// volume) into pool memory of loader data: *data (free it with FreePool)
// and *size. Returns the firmware's status.
uefi::Status read_own_file(const char16_t* path, uint8_t** data, uint64_t* size);

// The fixture's own volume's device path (up to its end node).
const uefi::DevicePath* own_volume_path();
size_t device_path_size(const uefi::DevicePath* path);  // without the end node

// Pages of loader code and loader data in the firmware's memory map now.
uint64_t loader_pages();

// Installs interface as a new protocol on a new handle; fails the fixture
// when the firmware refuses.
void install_protocol(const uefi::Guid& guid, void* interface, const char* what);

// The table header's CRC-32 after a field of the table changed.
void refresh_table_crc(uefi::TableHeader* header);

// What the firmware offers, reported before the first instruction.
void report_offers();

// The feature handlers (one file each).
bool set_variable(Arguments& a);
bool delete_variable(Arguments& a);
bool show_variable(Arguments& a);
bool previous_seed_table(Arguments& a);
bool fake_cc_measurement(Arguments& a);
bool fake_memory_attribute(Arguments& a);
bool stale_exit_boot_services(Arguments& a);
bool load_options_hex(Arguments& a);
bool load_options_text(Arguments& a);
bool start_image(Arguments& a);
bool handover_command_line(Arguments& a);
bool handover_secure_boot(Arguments& a);
bool handover_ramdisk(Arguments& a);
bool handover_entry(Arguments& a);

}  // namespace fixture

#pragma GCC visibility pop
