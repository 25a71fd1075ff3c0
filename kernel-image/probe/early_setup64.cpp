// The probe's first C++ code, run from the identity map the loader left
// (at the physical entry address, with the loader's page tables): it
// records where it was loaded and at which virtual address it was
// relocated to run, and builds its own page tables for both. Compiled
// position independent: nothing here may use an absolute address.
#pragma GCC visibility push(hidden)
#include "probe_layout.h"
#include "probe_port_io.h"

#define PROBE_INIT __attribute__((section(".init.text")))

extern "C" {
// Zero-initialised pool for the page tables (entry64.S).
extern uint8_t probe_page_pool[];
extern const uint32_t probe_page_pool_pages;
}

probe_boot_state probe_state;

namespace {

constexpr uint64_t cr4_la57 = 1u << 12;
// The kernel mapping area: 16 MiB to 1 GiB above 0xffffffff80000000.
constexpr uint64_t kernel_map_start = 0xffffffff80000000;
constexpr uint64_t kernel_map_limit = 0x40000000;

PROBE_INIT [[noreturn]] void early_fail(const char* reason) {
  probe_serial_write("PROBE done status=fail reason=");
  probe_serial_write(reason);
  probe_serial_write("\n");
  probe_exit(probe_exit_fail);
}

PROBE_INIT uint64_t read_cr4() {
  uint64_t value;
  asm volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}

}  // namespace

// Returns the value for CR3.
extern "C" PROBE_INIT uint64_t probe_early_setup(uint64_t boot_params, uint64_t entry_physical) {
  probe_serial_init();
  probe_boot_state& state = probe_state;
  state.boot_params = boot_params;
  state.entry_physical = entry_physical;
  state.physical_base = reinterpret_cast<uint64_t>(_text);
  state.footprint = reinterpret_cast<uint64_t>(_end) - reinterpret_cast<uint64_t>(_text);
  state.virtual_base = probe_text_reference;
  state.la57 = (read_cr4() & cr4_la57) ? 1 : 0;
  // The loader's top-level table, before the probe's own replace it.
  asm volatile("mov %%cr3, %0" : "=r"(state.entry_cr3));
  const auto* top = reinterpret_cast<const volatile uint64_t*>(state.entry_cr3 & 0x000ffffffffff000);
  for (unsigned i = 0; i < 512; ++i) state.entry_top_table[i] = top[i];

  if (state.physical_base % probe_two_mib) early_fail("physical-base-misaligned");
  if (state.virtual_base % probe_two_mib) early_fail("virtual-base-misaligned");
  if (state.virtual_base < kernel_map_start + 0x1000000 ||
      state.virtual_base - kernel_map_start > kernel_map_limit - state.footprint)
    early_fail("virtual-base-outside-kernel-map");

  page_table_pool& tables = state.tables;
  page_tables_init(&tables, reinterpret_cast<uint64_t>(probe_page_pool), probe_page_pool_pages, state.la57 ? 5 : 4);
  if (!page_tables_map_identity(&tables, state.physical_base, state.footprint) ||
      !page_tables_map_identity(&tables, boot_params, 4096) ||
      !page_tables_map(&tables, state.virtual_base, state.physical_base, state.footprint))
    early_fail("page-table-pool-exhausted");
  return tables.root;
}
