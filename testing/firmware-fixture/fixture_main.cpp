// The fixture's entry: reports what the firmware offers, then runs the
// instructions of \fixture.txt in order and powers the machine off.
#include "fixture.h"

namespace fixture {

const efi_app::Report report{"FIXTURE", probe::Serial{probe::com1}, exit_value_failed};
Firmware firmware;

namespace {

const char16_t instruction_file[] = u"\\fixture.txt";
InstructionTable table;

bool blank(char c) { return c == ' ' || c == '\t'; }

// One line: its first word names the instruction.
void run_line(const char* line, size_t length) {
  size_t at = 0;
  while (at < length && blank(line[at])) ++at;
  const size_t word = at;
  while (at < length && !blank(line[at])) ++at;
  // The emptiness test comes first, so the '#' test never reads beyond the line.
  if (at == word || line[word] == '#') return;
  // The line is reported before it runs, so the log shows which instruction a later failure
  // belongs to.
  report.key("instruction").bytes(line + word, length - word);
  report.end();
  for (size_t i = 0; i < table.count; ++i) {
    if (!efi_app::equals(line + word, at - word, table.entries[i].word)) continue;
    while (at < length && blank(line[at])) ++at;
    // Leading blanks are already skipped, so a handler that starts with rest() gets the text from
    // its first argument. Trailing blanks stay, and done() accepts them.
    Arguments arguments{line + at, length - at};
    if (!table.entries[i].handler(arguments)) report.fail("malformed-instruction");
    return;
  }
  report.fail("unknown-instruction");
}

}  // namespace

}  // namespace fixture

extern "C" UEFIAPI uefi::Status efi_main(uefi::Handle image, uefi::SystemTable* system_table) {
  using namespace fixture;
  firmware.image = image;
  firmware.system_table = system_table;
  firmware.boot = system_table->boot_services;
  firmware.runtime = system_table->runtime_services;
  report.out.text("\n");
  report.dec("start", 1);
  // The firmware's watchdog would reset the machine during a long boot.
  firmware.boot->set_watchdog_timer(0, 0, 0, nullptr);
  void* interface = nullptr;
  if (firmware.boot->handle_protocol(image, &uefi::loaded_image_protocol, &interface) != uefi::success || !interface)
    report.fail("no-loaded-image");
  // This must be set before read_own_file, which finds the fixture's volume through its device
  // handle.
  firmware.loaded_image = static_cast<uefi::LoadedImage*>(interface);

  report_offers();
  list_instructions(table);

  uint8_t* text = nullptr;
  uint64_t size = 0;
  const uefi::Status status = read_own_file(instruction_file, &text, &size);
  if (status != uefi::success) report.fail("no-instruction-file", status);
  // The file has no terminating NUL, so size bounds each scan, and a last line without a newline
  // still runs. For "a\r\nbc", end is 2 and line_end is 1, and the next line starts at 3.
  for (uint64_t at = 0; at < size;) {
    uint64_t end = at;
    while (end < size && text[end] != '\n') ++end;
    uint64_t line_end = end;
    if (line_end > at && text[line_end - 1] == '\r') --line_end;
    run_line(reinterpret_cast<const char*>(text + at), line_end - at);
    at = end + 1;
  }
  // Arguments point straight into this buffer, so it is freed only after the last line; a handler
  // must copy any text needed later.
  firmware.boot->free_pool(text);
  report.text("done", "ok");
  firmware.runtime->reset_system(uefi::reset_shutdown, uefi::success, 0, nullptr);
  return uefi::success;
}
