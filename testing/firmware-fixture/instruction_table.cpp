// The fixture's instruction words and the handler of each (one feature
// file each). A new feature adds its file and its lines here.
#include "fixture.h"

namespace fixture {

void list_instructions(InstructionTable& table) {
  table.add("set-variable", set_variable);
  table.add("delete-variable", delete_variable);
  table.add("show-variable", show_variable);
  table.add("previous-seed-table", previous_seed_table);
  table.add("fake-cc-measurement", fake_cc_measurement);
  table.add("fake-memory-attribute", fake_memory_attribute);
  table.add("stale-exit-boot-services", stale_exit_boot_services);
  table.add("load-options-text", load_options_text);
  table.add("load-options-hex", load_options_hex);
  table.add("start-image", start_image);
  table.add("handover-command-line", handover_command_line);
  table.add("handover-secure-boot", handover_secure_boot);
  table.add("handover-ramdisk", handover_ramdisk);
  table.add("handover-entry", handover_entry);
}

}  // namespace fixture
