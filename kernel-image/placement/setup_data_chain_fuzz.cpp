// Fuzz harness of a loader's setup_data chain as the image walks it: the
// placement keeps the nodes and the blocks of indirect nodes out of the
// slots, the EFI table look-up takes the array a type-4 node names, and
// the SEV blob search takes the address the first type-7 node holds.
// The input is a run of 40-byte node records laid out in fake memory, one
// per 64-byte slot at the offset the record's second byte names; each
// record is a setup_data header and 24 data bytes as a loader writes them,
// except that its first byte selects the next node (0: the end; otherwise
// a node, itself included, so chains loop), so every address the walks
// read lies in the fake memory. The chain starts at node 0. Lengths, types and blocks stay as
// the input has them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "boot_record.h"
#include "efi_tables.h"
#include "fake_hardware.h"
#include "placement_state.h"
#include "random_placement.h"
#include "setup_data.h"
#include "sev_guest.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t chain_base = 0x7c000000;
constexpr uint64_t node_slot = 64;
constexpr unsigned record_bytes = 40;
constexpr unsigned node_capacity = 32;
constexpr uint64_t system_table = 0x7d000000;
constexpr uint64_t table_array = 0x12345000;
constexpr uint64_t image_size = 64 * MiB;
constexpr uint64_t ram_size = 8ull << 30;

void check(bool holds) {
  if (!holds) std::abort();
}

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  const unsigned __int128 a_end = static_cast<unsigned __int128>(a) + a_size;
  const unsigned __int128 b_end = static_cast<unsigned __int128>(b) + b_size;
  return a_size && b_size && a < b_end && b < a_end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned count = static_cast<unsigned>(size / record_bytes);
  if (count == 0 || count > node_capacity) return 0;

  fake_hardware_reset();
  reset_placement_state();
  // Each slot's whole 64 bytes are readable: a node at offset up to 24
  // has its header and 24 data bytes inside.
  fake_memory_region(chain_base, count * node_slot);
  uint8_t* const window = fake_memory(chain_base);
  const auto bytes_at = [window](uint64_t address) { return window + (address - chain_base); };
  // Node i sits at the offset its own second byte names inside slot i.
  const auto node_address = [&](unsigned i) {
    return chain_base + i * node_slot + data[i * record_bytes + 1] % (node_slot - record_bytes + 1);
  };
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* record = data + i * record_bytes;
    uint8_t* node = bytes_at(node_address(i));
    std::memcpy(node, record, record_bytes);
    const uint64_t next = record[0] ? node_address((record[0] - 1u) % count) : 0;
    std::memcpy(node, &next, sizeof next);
  }
  const uint64_t first = node_address(0);

  auto record = std::make_unique<boot_parameter_record>();
  std::memset(record.get(), 0, sizeof *record);
  record->hdr.setup_data = first;
  record->efi_info.efi_loader_signature = efi_loader_signature_64;
  record->efi_info.efi_systab = static_cast<uint32_t>(system_table);
  fake_memory_region(system_table, 0x80);
  std::memcpy(fake_memory(system_table) + efi_system_table64_array_offset, &table_array, sizeof table_array);
  active_boot_record = record.get();

  // The nodes reachable from the first one (each of them is reached
  // within count steps, whatever loops the chain has) and what they name.
  struct reached {
    uint64_t address;
    struct {
      uint64_t next;
      uint32_t type;
      uint32_t len;
    } header;
    setup_indirect block;
    uint64_t efi_array;
    uint32_t cc_blob;
  };
  std::set<uint64_t> seen;
  std::unique_ptr<reached[]> nodes(new reached[count]);
  unsigned reached_count = 0;
  for (uint64_t at = first; at && seen.insert(at).second;) {
    reached& r = nodes[reached_count++];
    r.address = at;
    std::memcpy(&r.header, bytes_at(at), sizeof r.header);
    std::memcpy(&r.block, bytes_at(at + sizeof(setup_data)), sizeof r.block);
    std::memcpy(&r.efi_array, bytes_at(at + sizeof(setup_data) + setup_data_efi_tables_offset), 8);
    std::memcpy(&r.cc_blob, bytes_at(at + sizeof(setup_data)), 4);
    at = r.header.next;
  }

  // The placement over one piece of RAM: no slot may touch a node or the
  // block of an indirect node.
  placement.memory_limit = 1ull << 46;
  clip_memory_region({0, ram_size}, 16 * MiB, image_size);
  check(placement.span_count <= slot_span_capacity);
  for (unsigned s = 0; s < placement.span_count; ++s) {
    const slot_span& span = placement.spans[s];
    check(span.slots >= 1);
    const uint64_t last = span.address + (span.slots - 1) * 2 * MiB;
    check(last + image_size <= ram_size);
    for (unsigned i = 0; i < reached_count; ++i) {
      const reached& r = nodes[i];
      // A slot run is avoided when its first and last slots are: every
      // range is contiguous, so one between them would overlap the run.
      const uint64_t run = last + image_size - span.address;
      check(!overlaps(span.address, run, r.address, sizeof(setup_data) + uint64_t{r.header.len}));
      if (r.header.type == setup_data_indirect && r.header.len >= sizeof(setup_indirect) &&
          r.block.type != setup_data_indirect)
        check(!overlaps(span.address, run, r.block.addr, r.block.len));
    }
  }

  // The table array: the first type-4 node's when it is long enough to
  // hold it (and non-zero), else the system table's.
  uint64_t expected = table_array;
  for (unsigned i = 0; i < reached_count; ++i) {
    if (nodes[i].header.type != setup_data_efi) continue;
    if (nodes[i].header.len >= setup_data_efi_tables_offset + 8 && nodes[i].efi_array) expected = nodes[i].efi_array;
    break;
  }
  uint64_t array = 0;
  uint32_t entries = 0;
  check(efi_config_table_array(record.get(), &array, &entries) == 0);
  check(array == expected);

  // The blob: the first type-7 node's address when it is long enough to
  // hold one (the system table lists no configuration tables).
  uint64_t expected_blob = 0;
  for (unsigned i = 0; i < reached_count; ++i) {
    if (nodes[i].header.type != setup_data_cc_blob) continue;
    if (nodes[i].header.len >= 4) expected_blob = nodes[i].cc_blob;
    break;
  }
  check(find_cc_blob(record.get()) == expected_blob);
  active_boot_record = nullptr;
  return 0;
}
