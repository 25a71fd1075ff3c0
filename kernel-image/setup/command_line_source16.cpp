// The command line as the 16-bit set-up reads it: through a segment, so
// only a line below 1 MiB can be read, and never past the end of the
// 64 KiB segment it starts in (the same bound as the image's 64 KiB
// window from the line's 16-byte-aligned address).
#include "command_line_source.h"

#include "setup_hardware16.h"
#include "setup_options16.h"
#include "setup_state16.h"

bool setup_command_line_readable() {
  const uint32_t address = setup_record.hdr.cmd_line_ptr;
  return address != 0 && address < setup_readable_limit;
}

bool open_active_command_line(command_line_view* view) {
  if (!setup_command_line_readable()) return false;
  const uint32_t address = setup_record.hdr.cmd_line_ptr;
  view->address = address;
  view->length_limit = 0x10000 - (address & 0xf);
  return true;
}

char command_line_byte(const command_line_view& view, uint64_t index) {
  const uint32_t address = static_cast<uint32_t>(view.address);
  return static_cast<char>(
      hw16_far_read8(static_cast<uint16_t>(address >> 4), static_cast<uint16_t>((address & 0xf) + index)));
}

bool setup_flag(const char* option) {
  if (setup_record.hdr.cmd_line_ptr >= setup_readable_limit) return true;
  return find_command_line_flag(option) > 0;
}
