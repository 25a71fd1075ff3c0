/*
 * Edits a singly linked list headed in the boot record, whose links are plain integer addresses
 * with 0 as the end.
 */
#include "setup_data_chain.h"

namespace {

setup_data* node_at(uint64_t address) { return reinterpret_cast<setup_data*>(static_cast<uintptr_t>(address)); }

}  // namespace

void append_setup_data(boot_parameter_record* record, setup_data* node) {
  // The node must not already be in the chain: clearing its next would cut off what follows it,
  // and the append would link it to itself.
  node->next = 0;
  const uint64_t address = reinterpret_cast<uintptr_t>(node);
  if (record->hdr.setup_data == 0) {
    record->hdr.setup_data = address;
    return;
  }
  setup_data* last = node_at(record->hdr.setup_data);
  while (last->next) last = node_at(last->next);
  last->next = address;
}

void unlink_setup_data(boot_parameter_record* record, setup_data* node) {
  const uint64_t address = reinterpret_cast<uintptr_t>(node);
  if (record->hdr.setup_data == address) {
    record->hdr.setup_data = node->next;
    return;
  }
  for (setup_data* at = node_at(record->hdr.setup_data); at; at = node_at(at->next)) {
    if (at->next == address) {
      at->next = node->next;
      return;
    }
  }
}
