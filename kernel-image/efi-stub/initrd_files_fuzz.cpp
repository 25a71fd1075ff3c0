// Fuzz harness of the stub's reading of "initrd=" files on the fake
// firmware: the load options that name them, the files' reads that fail,
// come short or claim too much, and the device path a name's text turns
// into (the last node of which names the file on a second volume).
// The input: a byte of file behaviours, a byte choosing whether the
// device-path-from-text protocol is there, the last node's type, subtype
// and length (kept within the node and at least its header, as firmware
// builds paths), a byte counting the node's text bytes, the text, then
// the load options (UTF-16) in an allocation of exactly their size.
// Whatever happens, every file and volume is closed and nothing is held
// but the data's pages and their table.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "initial_ramdisk.h"
#include "stub_firmware.h"
#include "stub_memory.h"
#include "stub_state.h"
#include "stub_test_harness.h"

namespace {

constexpr uint64_t MiB = 0x100000;

void check(bool holds) {
  if (!holds) std::abort();
}

// The files' bytes: seed + 7 * i, which repeats every 256 bytes. Each
// file is built once per process (in bulk); every run's file system
// borrows the bytes and gives them back, instead of copying a megabyte.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  uint8_t period[256];
  for (unsigned i = 0; i < sizeof period; ++i) period[i] = static_cast<uint8_t>(seed + i * 7);
  std::vector<uint8_t> bytes(size);
  for (size_t at = 0; at < size; at += sizeof period)
    std::memcpy(bytes.data() + at, period, std::min(sizeof period, size - at));
  return bytes;
}

std::vector<uint8_t> file_a = pattern(5000, 1), file_b = pattern(MiB + 3, 2), file_c = pattern(123, 4);

// One of a few ways a file read goes, by two bits.
fake_file_system::file behaving(unsigned how, std::vector<uint8_t>& bytes) {
  fake_file_system::file f;
  f.bytes.swap(bytes);
  switch (how % 4) {
    case 1: f.read_limit = how & 4 ? 0 : 4097; break;
    case 2: f.over_report = true; break;
    case 3:
      if (how & 4)
        f.reported_size = ~uint64_t{0} - 100;
      else
        f.read_status = efi_device_error;
      break;
    default: break;
  }
  return f;
}

// A hardware vendor node standing for the second volume's path.
const std::vector<uint8_t> second_volume_nodes = {1,    4,    20,   0,    0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                                  0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t files = data[0], with_text = data[1];
  const uint8_t node_type = data[2], node_subtype = data[3], node_length = data[4];
  const size_t text_bytes = std::min<size_t>(data[5], size - 6);
  const uint8_t* text = data + 6;
  const uint8_t* options = text + text_bytes;
  const size_t options_size = size - 6 - text_bytes;

  reset_stub_state();
  FakeFirmware firmware;
  stub_firmware.system_table = firmware.system_table();
  firmware.add_backed_memory(4 * MiB);
  firmware.add_backed_memory(4 * MiB);

  fake_file_system own, second;
  char own_handle = 0, second_handle = 0, text_handle = 0;
  own.files[u"a.img"] = behaving(files, file_a);
  own.files[u"b\\c.img"] = behaving(files >> 3, file_b);
  own.files[u"e"] = {};
  second.files[u"\\c.img"] = behaving(files >> 6, file_c);
  firmware.install_protocol(&own_handle, efi_simple_file_system_protocol_guid, &own.protocol);
  firmware.loaded_image().device_handle = &own_handle;
  firmware.install_protocol(&second_handle, efi_simple_file_system_protocol_guid, &second.protocol);
  firmware.set_device_path(&second_handle, second_volume_nodes);

  // The last node as firmware would build it: its length covers its header
  // and at most the text given.
  std::vector<uint8_t> node = {node_type, node_subtype, 0, 0};
  node.insert(node.end(), text, text + text_bytes);
  const uint16_t length = static_cast<uint16_t>(4 + std::min<size_t>(node_length, text_bytes));
  node.resize(length);
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  fake_device_path_from_text from_text;
  if (with_text & 1) {
    if (with_text & 2) {
      std::vector<uint8_t> nodes = second_volume_nodes;
      nodes.insert(nodes.end(), node.begin(), node.end());
      from_text.convert = [nodes](const std::u16string&) { return nodes; };
    }
    firmware.install_protocol(&text_handle, efi_device_path_from_text_protocol_guid, &from_text.protocol);
  }

  const std::vector<uint8_t> load_options(options, options + options_size);
  firmware.set_load_options(options_size ? load_options.data() : nullptr, static_cast<uint32_t>(options_size));
  initrd_table* table = nullptr;
  const efi_status status = fetch_initial_ramdisk(&firmware.loaded_image(), 0x7fffffff, no_address_limit, &table);

  check(own.open_handles == 0 && second.open_handles == 0);
  check(firmware.ledger_errors.empty());
  if (efi_failed(status)) check(table == nullptr);
  const std::vector<std::string> live = firmware.live_allocations();
  check(live.size() == (table ? 2u : 0u));
  if (table) check(table->size > 0 && firmware.table(initrd_media_guid) == table);
  file_a.swap(own.files[u"a.img"].bytes);
  file_b.swap(own.files[u"b\\c.img"].bytes);
  file_c.swap(second.files[u"\\c.img"].bytes);
  return 0;
}
