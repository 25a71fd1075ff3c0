/*
 * Turns the kernel command line into stub_options and stub_log_level. parse_stub_options splits a
 * pool copy into names and values, so the caller's text is not changed, and applies each argument
 * as it is met; a later one therefore overrides an earlier one. Fields whose option is absent keep
 * their value, so the record should be in its reset state beforehand.
 */
#include "stub_options.h"

#include "command_line.h"
#include "graphics_output.h"
#include "memory_routines.h"
#include "stub_console.h"
#include "stub_memory.h"

bool soft_reserved_honoured() { return !stub_options.nosoftreserve; }

namespace {

bool is(const char* name, const char* wanted) { return string_compare(name, wanted) == 0; }

void apply_efi_list(const char* list) {
  // These two are assigned outright, so the last efi= list decides: "efi=nochunk efi=debug" leaves
  // nochunk false. The options below change only when named.
  stub_options.nochunk = option_list_contains(list, "nochunk");
  stub_options.nosoftreserve = option_list_contains(list, "nosoftreserve");
  if (option_list_contains(list, "disable_early_pci_dma")) stub_options.disable_early_pci_dma = true;
  // Tested second, so within one list the "no_" form wins whatever the order.
  if (option_list_contains(list, "no_disable_early_pci_dma")) stub_options.disable_early_pci_dma = false;
  if (option_list_contains(list, "debug")) stub_log_level = 10;
}

void apply_mem_encrypt(const char* list) {
  // "on" is tested first, so "off,on" gives 1; a list with neither word changes nothing.
  if (option_list_contains(list, "on"))
    stub_options.mem_encrypt = 1;
  else if (option_list_contains(list, "off"))
    stub_options.mem_encrypt = -1;
}

constexpr char efifb_prefix[] = "efifb:";

}  // namespace

efi_status parse_stub_options(const char* command_line) {
  if (!command_line) return efi_success;

  const size_t length = string_length_bounded(command_line, stub_command_line_limit);
  pool_pointer<char> copy;
  const efi_status status = allocate_pool(efi_loader_data, length + 1, copy.out());
  if (efi_failed(status)) return status;
  memory_copy(copy.get(), command_line, length);
  // The copied bytes do not include a NUL, and the splitting below needs one to stop at.
  copy.get()[length] = '\0';

  char* args = skip_leading_space(copy.get());
  while (*args) {
    char *name, *value;
    args = next_command_line_argument(args, &name, &value);
    // Only the bare form ends the options; "--=x" has a value and parsing goes on.
    if (!value && is(name, "--")) break;

    // The options without a value are matched first and ignore one if given, so "nokaslr=1" works
    // like "nokaslr".
    if (is(name, "nokaslr")) {
      stub_options.nokaslr = true;
    } else if (is(name, "quiet")) {
      stub_log_level = 4;
    } else if (is(name, "noinitrd")) {
      stub_options.noinitrd = true;
    } else if (is(name, "no5lvl")) {
      stub_options.no5lvl = true;
    } else if (!value) {
      // The options below need a value.
    } else if (is(name, "mem_encrypt")) {
      apply_mem_encrypt(value);
    } else if (is(name, "efi")) {
      apply_efi_list(value);
    } else if (is(name, "video")) {
      // sizeof counts the NUL, hence the - 1: six characters are compared, and "efifb:auto" passes
      // on "auto".
      if (string_compare_bounded(value, efifb_prefix, sizeof efifb_prefix - 1) == 0)
        parse_efifb_options(value + sizeof efifb_prefix - 1);
    }
  }
  return efi_success;
}
