#include "boot_facts_report.h"

#include "efi_config_table.h"
#include "physical_memory.h"
#include "probe_port_io.h"

namespace {

// boot_parameter_record offsets (the x86 boot protocol's zero page).
constexpr uint64_t bp_efi_loader_signature = 0x1c0;
constexpr uint64_t bp_efi_systab = 0x1c4;
constexpr uint64_t bp_efi_memdesc_size = 0x1c8;
constexpr uint64_t bp_efi_memmap = 0x1d0;
constexpr uint64_t bp_efi_memmap_size = 0x1d4;
constexpr uint64_t bp_efi_systab_hi = 0x1d8;
constexpr uint64_t bp_efi_memmap_hi = 0x1dc;
constexpr uint64_t bp_e820_entries = 0x1e8;
constexpr uint64_t bp_secure_boot = 0x1ec;
constexpr uint64_t bp_header_magic = 0x202;
constexpr uint64_t bp_type_of_loader = 0x210;
constexpr uint64_t bp_setup_data = 0x250;
constexpr uint64_t bp_e820_table = 0x2d0;
constexpr uint64_t e820_entry_size = 20;
constexpr uint64_t e820_table_capacity = 128;

// setup_data: {u64 next; u32 type; u32 len; data}.
constexpr uint64_t setup_data_header = 16;
constexpr uint32_t setup_data_e820_extension = 1;
// A chain longer than this is taken for a loop.
constexpr unsigned setup_data_limit = 64;

constexpr uint32_t efi_loader_64 = 0x34364c45;  // "EL64"
constexpr uint32_t header_magic = 0x53726448;   // "HdrS"
// EFI system table: the configuration-table count and array.
constexpr uint64_t systab_table_count = 0x68;
constexpr uint64_t systab_tables = 0x70;
constexpr uint64_t config_table_entry = 24;  // GUID, vendor table pointer
// EFI memory descriptor: type, physical start, virtual start, pages, attribute.
constexpr uint64_t descriptor_type = 0, descriptor_start = 8, descriptor_pages = 24, descriptor_attribute = 32;
constexpr uint64_t descriptor_minimum = 40;
// The stub's memory-map table: u64 map size, ..., descriptors at 0x28.
constexpr uint64_t boot_memory_map_descriptors = 0x28;
constexpr uint8_t boot_memory_map_guid[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                              0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};

// One report line assembled from pieces.
class report_line {
 public:
  explicit report_line(const char* key) {
    text("PROBE ");
    text(key);
    put('=');
  }
  ~report_line() {
    put('\n');
    flush();
  }
  report_line& text(const char* s) {
    while (*s) put(*s++);
    return *this;
  }
  report_line& hex(uint64_t value, int min_digits = 1) {
    text("0x");
    return digits(value, min_digits);
  }
  report_line& digits(uint64_t value, int min_digits) {
    char d[16];
    int n = 0;
    do {
      d[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value);
    while (n < min_digits) d[n++] = '0';
    while (n) put(d[--n]);
    return *this;
  }
  report_line& decimal(uint64_t value) {
    char d[24];
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (n) put(d[--n]);
    return *this;
  }
  report_line& put(char c) {
    if (used_ == sizeof buffer_ - 1) flush();
    buffer_[used_++] = c;
    return *this;
  }

 private:
  void flush() {
    buffer_[used_] = 0;
    probe_serial_write(buffer_);
    used_ = 0;
  }
  char buffer_[128];
  unsigned used_ = 0;
};

void report_e820_entries(uint64_t table, uint64_t count) {
  map_or_fail(table, count * e820_entry_size);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = table + i * e820_entry_size;
    report_line("e820_entry")
        .hex(read_physical<uint64_t>(entry))
        .put(',')
        .hex(read_physical<uint64_t>(entry + 8))
        .put(',')
        .decimal(read_physical<uint32_t>(entry + 16));
  }
}

// The chain's types on one line; the e820 extension is read on the way.
void report_setup_data(uint64_t boot_params) {
  uint64_t node = read_physical<uint64_t>(boot_params + bp_setup_data);
  uint64_t extension = 0, extension_entries = 0;
  {
    report_line line("setup_data");
    if (!node) line.text("none");
    for (unsigned n = 0; node && n < setup_data_limit; ++n) {
      map_or_fail(node, setup_data_header);
      const uint32_t type = read_physical<uint32_t>(node + 8);
      const uint32_t length = read_physical<uint32_t>(node + 12);
      map_or_fail(node, setup_data_header + length);
      if (n) line.put(',');
      line.hex(type);
      if (type == setup_data_e820_extension && !extension) {
        extension = node + setup_data_header;
        extension_entries = length / e820_entry_size;
      }
      node = read_physical<uint64_t>(node);
    }
  }
  if (extension) report_e820_entries(extension, extension_entries);
}

// Which entry of the UEFI stub ran, from what the roads leave in the
// record. Only the stub points the record's EFI memory map at the
// descriptors of its own memory-map table (a boot loader that leaves boot
// services itself hands over a map of its own, a BIOS loader none). The
// PE road's record is the stub's, zeroed apart from a few fields, so the
// set-up header's magic is absent; a loader that calls the hand-over
// entry has copied the image's header, magic included, into its record.
const char* stub_road(uint64_t boot_params, uint64_t map, uint64_t boot_memory_map) {
  if (!boot_memory_map || map != boot_memory_map + boot_memory_map_descriptors) return "none";
  return read_physical<uint32_t>(boot_params + bp_header_magic) == header_magic ? "handover" : "pe";
}

void report_memory_map(uint64_t map, uint64_t size, uint64_t descriptor_size) {
  if (!map || descriptor_size < descriptor_minimum) return;
  map_or_fail(map, size);
  for (uint64_t at = map; at + descriptor_size <= map + size; at += descriptor_size)
    report_line("efi_memmap_entry")
        .decimal(read_physical<uint32_t>(at + descriptor_type))
        .put(',')
        .hex(read_physical<uint64_t>(at + descriptor_start))
        .put(',')
        .hex(read_physical<uint64_t>(at + descriptor_pages))
        .put(',')
        .hex(read_physical<uint64_t>(at + descriptor_attribute));
}

// A GUID in its usual text form: the first three fields little-endian.
void put_guid(report_line& line, uint64_t guid) {
  line.digits(read_physical<uint32_t>(guid), 8).put('-');
  line.digits(read_physical<uint16_t>(guid + 4), 4).put('-');
  line.digits(read_physical<uint16_t>(guid + 6), 4).put('-');
  for (int i = 0; i < 8; ++i) {
    if (i == 2) line.put('-');
    line.digits(read_physical<uint8_t>(guid + 8 + i), 2);
  }
}

// Tables the UEFI stub installs for the kernel proper, by their GUIDs.
constexpr uint8_t initrd_table_guid[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                           0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
constexpr uint8_t random_seed_table_guid[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                                0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
constexpr uint8_t tpm_event_log_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                            0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
// Larger seeds or logs are reported by their size only.
constexpr uint64_t reported_bytes_limit = 1 << 20;

void put_bytes(report_line& line, uint64_t at, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) line.digits(read_physical<uint8_t>(at + i), 2);
}

// initrd_table=BASE,SIZE; random_seed=SIZE,HEX;
// tpm_log=VERSION,SIZE,FINAL_PREBOOT and tpm_log_bytes=HEX.
void report_stub_table(uint64_t entry) {
  const uint64_t table = read_physical<uint64_t>(entry + 16);
  if (!table) return;
  if (guid_is(entry, initrd_table_guid)) {
    map_or_fail(table, 16);
    report_line("initrd_table")
        .hex(read_physical<uint64_t>(table))
        .put(',')
        .decimal(read_physical<uint64_t>(table + 8));
  } else if (guid_is(entry, random_seed_table_guid)) {
    map_or_fail(table, 4);
    const uint32_t size = read_physical<uint32_t>(table);
    report_line line("random_seed");
    line.decimal(size).put(',');
    if (size <= reported_bytes_limit) {
      map_or_fail(table, 4 + size);
      put_bytes(line, table + 4, size);
    }
  } else if (guid_is(entry, tpm_event_log_guid)) {
    map_or_fail(table, 9);
    const uint32_t size = read_physical<uint32_t>(table);
    report_line("tpm_log")
        .decimal(read_physical<uint8_t>(table + 8))
        .put(',')
        .decimal(size)
        .put(',')
        .decimal(read_physical<uint32_t>(table + 4));
    if (size <= reported_bytes_limit) {
      map_or_fail(table, 9 + size);
      report_line line("tpm_log_bytes");
      put_bytes(line, table + 9, size);
    }
  }
}

// Returns the address of the stub's memory-map table, 0 when absent.
uint64_t report_configuration_tables(uint64_t system_table) {
  map_or_fail(system_table, systab_tables + 8);
  const uint64_t count = read_physical<uint64_t>(system_table + systab_table_count);
  const uint64_t tables = read_physical<uint64_t>(system_table + systab_tables);
  if (!tables || count > 1024) return 0;
  map_or_fail(tables, count * config_table_entry);
  uint64_t boot_memory_map = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = tables + i * config_table_entry;
    report_line line("efi_table");
    put_guid(line, entry);
    if (guid_is(entry, boot_memory_map_guid)) boot_memory_map = read_physical<uint64_t>(entry + 16);
  }
  for (uint64_t i = 0; i < count; ++i) report_stub_table(tables + i * config_table_entry);
  if (boot_memory_map) {
    map_or_fail(boot_memory_map, 8);
    report_line("boot_memory_map").hex(boot_memory_map);
    report_line("boot_memory_map_size").decimal(read_physical<uint64_t>(boot_memory_map));
  }
  return boot_memory_map;
}

}  // namespace

void report_boot_facts(uint64_t boot_params) {
  report_line("type_of_loader").hex(read_physical<uint8_t>(boot_params + bp_type_of_loader));
  report_line("secure_boot").decimal(read_physical<uint8_t>(boot_params + bp_secure_boot));
  uint64_t entries = read_physical<uint8_t>(boot_params + bp_e820_entries);
  if (entries > e820_table_capacity) entries = e820_table_capacity;
  report_e820_entries(boot_params + bp_e820_table, entries);
  report_setup_data(boot_params);

  const uint32_t signature = read_physical<uint32_t>(boot_params + bp_efi_loader_signature);
  if (!signature) {
    report_line("efi_loader").text("none");
    report_line("stub_road").text("none");
    return;
  }
  {
    report_line line("efi_loader");
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>(signature >> (8 * i));
      line.put(c >= 0x20 && c <= 0x7e ? c : '?');
    }
  }
  const uint64_t system_table = read_physical<uint32_t>(boot_params + bp_efi_systab) |
                                uint64_t{read_physical<uint32_t>(boot_params + bp_efi_systab_hi)} << 32;
  report_line("efi_systab").hex(system_table);
  if (signature != efi_loader_64) {
    report_line("stub_road").text("none");
    return;
  }
  const uint64_t descriptor_size = read_physical<uint32_t>(boot_params + bp_efi_memdesc_size);
  const uint64_t map = read_physical<uint32_t>(boot_params + bp_efi_memmap) |
                       uint64_t{read_physical<uint32_t>(boot_params + bp_efi_memmap_hi)} << 32;
  const uint64_t size = read_physical<uint32_t>(boot_params + bp_efi_memmap_size);
  report_line("efi_memdesc_size").decimal(descriptor_size);
  report_line("efi_memmap").hex(map);
  report_line("efi_memmap_size").decimal(size);
  report_memory_map(map, size, descriptor_size);
  const uint64_t boot_memory_map = system_table ? report_configuration_tables(system_table) : 0;
  report_line("stub_road").text(stub_road(boot_params, map, boot_memory_map));
}
