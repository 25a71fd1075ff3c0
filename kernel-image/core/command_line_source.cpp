// The command line of the protected-mode image: read in place, never at or
// beyond its 16-byte-aligned address plus 64 KiB.
#include "command_line_source.h"

#include "boot_record.h"

namespace {
constexpr uint64_t command_line_read_window = 0x10000;
}  // namespace

bool open_active_command_line(command_line_view* view) {
  const uint64_t address = command_line_address();
  if (address == 0) return false;
  view->address = address;
  view->length_limit = (address & ~uint64_t{15}) + command_line_read_window - address;
  return true;
}

char command_line_byte(const command_line_view& view, uint64_t index) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(view.address))[index];
}
