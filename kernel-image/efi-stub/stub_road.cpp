/*
 * Leaves a 32-bit road value for the kernel in a pool-allocated setup_data node, which must stay
 * allocated while the chain links to it.
 */
#include "stub_road.h"

#include "memory_routines.h"
#include "setup_data_chain.h"
#include "stub_memory.h"

setup_data* mark_stub_road(boot_parameter_record* record, stub_road road) {
  setup_data* node = nullptr;
  const uint32_t value = road;
  if (efi_failed(allocate_pool(efi_loader_data, sizeof(setup_data) + sizeof value, reinterpret_cast<void**>(&node))))
    return nullptr;
  node->type = setup_data_stub_road;
  // len counts the payload alone, 4 bytes, without the header.
  node->len = sizeof value;
  memory_copy(node->data, &value, sizeof value);
  append_setup_data(record, node);
  return node;
}

void unmark_stub_road(boot_parameter_record* record, setup_data* node) {
  // Unlinked first, so the chain never leads to freed memory.
  unlink_setup_data(record, node);
  free_pool_on_scope_exit(node);
}
