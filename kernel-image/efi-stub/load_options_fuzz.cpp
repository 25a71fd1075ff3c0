// Fuzz harness of the UEFI stub's load options on the fake firmware: the
// bytes are the image's LoadOptions (UTF-16 text, or a whole boot option),
// converted to the command line the stub hands over and parsed for the
// stub's own options. The options sit in an allocation of exactly their
// size; the line must be bounded and NUL-terminated, and every pool
// allocation is given back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_firmware.h"
#include "load_options.h"
#include "stub_firmware.h"
#include "stub_options.h"
#include "stub_test_harness.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  reset_stub_and_fake_hardware();
  FakeFirmware firmware;
  stub_firmware.system_table = firmware.system_table();
  const std::vector<uint8_t> options(data, data + size);
  firmware.set_load_options(size ? options.data() : nullptr, static_cast<uint32_t>(size));

  char* line = convert_load_options_to_cmdline(&firmware.loaded_image());
  check(line != nullptr);
  const size_t length = strnlen(line, stub_command_line_limit + 1);
  check(length <= stub_command_line_limit);
  const auto it = firmware.pool.find(line);
  check(it != firmware.pool.end() && it->second.size >= length + 1);
  parse_stub_options(line);
  firmware.system_table()->boot_services->free_pool(line);
  check(firmware.live_allocations().empty() && firmware.ledger_errors.empty());
  return 0;
}
