/*
 * Prints the record's video fields and EDID, its setup_data nodes, the command registers of PCI
 * bridges and the page table in force at entry. The record at boot_params must already be mapped,
 * whereas each chained node is mapped as it is reached. The bridge scan asks the hardware through
 * I/O ports, and the entry table comes from the copy in probe_state, so neither maps anything
 * here. Values with several parts are joined in a line_text and printed as one raw line.
 */
#include "stub_facts_report.h"

#include "crc32.h"
#include "physical_memory.h"
#include "probe_layout.h"
#include "probe_report.h"

namespace {

// Record offsets, written out here as the probe's independent reading.
constexpr uint64_t bp_orig_video_isvga = 0x0f, bp_lfb_base = 0x18, bp_lfb_size = 0x1c, bp_ext_lfb_base = 0x3a,
                   bp_edid_info = 0x140, bp_setup_data = 0x250;
constexpr uint64_t edid_size = 128;
constexpr uint32_t setup_data_pci_rom = 3, setup_data_device_properties = 5;
constexpr uint64_t setup_data_header = 16, pci_rom_header = 0x40;
// Bounds the walk, so a chain that loops back still ends after 64 nodes.
constexpr unsigned setup_data_limit = 64;

// PCI configuration mechanism 1 (PCI Local Bus 3.0, 3.2.2.3.2).
constexpr uint16_t pci_address_port = 0xcf8, pci_data_port = 0xcfc;
constexpr uint8_t pci_class_bridge = 0x06, pci_subclass_pci_bridge = 0x04;

// A value line built from several numbers and texts.
class line_text {
 public:
  line_text& hex(uint64_t v, int min_digits = 1) {
    put('0');
    put('x');
    return digits(v, 16, min_digits);
  }
  line_text& decimal(uint64_t v) { return digits(v, 10, 1); }
  line_text& bare_hex(uint64_t v, int min_digits) { return digits(v, 16, min_digits); }
  line_text& put(char c) {
    // A full buffer drops further characters; 319 fit, and the EDID's 128 bytes take 256.
    if (length_ < sizeof buffer_ - 1) buffer_[length_++] = c;
    return *this;
  }
  const char* text() {
    buffer_[length_] = 0;
    return buffer_;
  }

 private:
  // Pads with zeros on the left up to min_digits: bare_hex(5, 2) appends 05.
  line_text& digits(uint64_t v, unsigned base, int min_digits) {
    char d[24];
    int n = 0;
    do {
      d[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v);
    while (n < min_digits && n < 24) d[n++] = '0';
    while (n) put(d[--n]);
    return *this;
  }
  char buffer_[320];
  unsigned length_ = 0;
};

void out32(uint16_t port, uint32_t value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
uint32_t in32(uint16_t port) {
  uint32_t value;
  asm volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

// The address write selects the register that the data port then returns, so the two accesses must
// stay paired. Bus 0, device 2, function 1, offset 8 gives 0x80001108, where the top bit enables
// the configuration cycle.
uint32_t pci_read32(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  out32(pci_address_port, 0x80000000u | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
  return in32(pci_data_port);
}

void report_video(uint64_t bp) {
  // The high half of the framebuffer base lies in a separate field: 0x80000000 with 0x40 gives
  // 0x4080000000.
  const uint64_t base =
      read_physical<uint32_t>(bp + bp_lfb_base) | uint64_t{read_physical<uint32_t>(bp + bp_ext_lfb_base)} << 32;
  report_raw("video", line_text()
                          .hex(read_physical<uint8_t>(bp + bp_orig_video_isvga))
                          .put(',')
                          .hex(base)
                          .put(',')
                          .decimal(read_physical<uint32_t>(bp + bp_lfb_size))
                          .text());
  line_text edid;
  for (uint64_t i = 0; i < edid_size; ++i) edid.bare_hex(read_physical<uint8_t>(bp + bp_edid_info + i), 2);
  report_raw("edid", edid.text());
}

void report_records(uint64_t bp) {
  uint64_t node = read_physical<uint64_t>(bp + bp_setup_data);
  for (unsigned n = 0; node && n < setup_data_limit; ++n) {
    map_or_fail(node, setup_data_header);
    const uint32_t type = read_physical<uint32_t>(node + 8);
    const uint32_t length = read_physical<uint32_t>(node + 12);
    // The length is known only once the header is mapped, hence the second mapping of the same
    // node; the sum is 64-bit and cannot wrap.
    map_or_fail(node, setup_data_header + length);
    const auto* data = reinterpret_cast<const volatile uint8_t*>(node + setup_data_header);
    // Ensures that the fixed fields up to 0x40 exist: the payload must hold 0x40 - 16 = 48 bytes
    // ahead of the ROM image.
    if (type == setup_data_pci_rom && length >= pci_rom_header - setup_data_header) {
      const uint64_t size = read_physical<uint64_t>(node + 0x18);
      // A size beyond the payload is printed as found, but no bytes are checksummed. Length 32816
      // leaves 32816 - 48 = 32768, so size 32768 is read in full and 32769 gives rom_length 0.
      const uint64_t rom_length = size <= length - (pci_rom_header - setup_data_header) ? size : 0;
      report_raw("pci_rom",
                 line_text()
                     .decimal(read_physical<uint64_t>(node + 0x20))
                     .put(':')
                     .decimal(read_physical<uint64_t>(node + 0x28))
                     .put(':')
                     .decimal(read_physical<uint64_t>(node + 0x30))
                     .put('.')
                     .decimal(read_physical<uint64_t>(node + 0x38))
                     .put(',')
                     .hex(read_physical<uint16_t>(node + 0x10), 4)
                     .put(',')
                     .hex(read_physical<uint16_t>(node + 0x12), 4)
                     .put(',')
                     .decimal(size)
                     .put(',')
                     .decimal(length)
                     .put(',')
                     .hex(crc32_of(reinterpret_cast<const volatile uint8_t*>(node + pci_rom_header), rom_length), 8)
                     .text());
    } else if (type == setup_data_device_properties) {
      report_raw("device_properties", line_text().decimal(length).put(',').hex(crc32_of(data, length), 8).text());
    }
    node = read_physical<uint64_t>(node);
  }
}

// Every function on every bus through configuration mechanism 1; for
// PCI-to-PCI bridges the command register.
void report_bridges() {
  for (unsigned bus = 0; bus < 256; ++bus)
    for (unsigned device = 0; device < 32; ++device)
      for (unsigned function = 0; function < 8; ++function) {
        const uint32_t id = pci_read32(bus, device, function, 0);
        if ((id & 0xffff) == 0xffff) {
          // Without function 0 the device is taken as absent and the function loop ends; a gap at
          // a higher number is only skipped.
          if (function == 0) break;
          continue;
        }
        const uint32_t class_word = pci_read32(bus, device, function, 8);
        // The dword at 8 has the class in bits 31..24 and the subclass in bits 23..16, so
        // 0x06040001 is a match.
        if (class_word >> 24 == pci_class_bridge && (class_word >> 16 & 0xff) == pci_subclass_pci_bridge) {
          // The upper half of this dword is the status register, so only the lower 16 bits are
          // kept.
          const uint32_t command = pci_read32(bus, device, function, 4) & 0xffff;
          report_raw("pci_bridge", line_text()
                                       .bare_hex(bus, 2)
                                       .put(':')
                                       .bare_hex(device, 2)
                                       .put('.')
                                       .decimal(function)
                                       .put(',')
                                       .hex(command, 4)
                                       .text());
        }
        // Functions beyond 0 only on multi-function devices (header type bit 7).
        if (function == 0 && !(pci_read32(bus, device, 0, 0x0c) >> 16 & 0x80)) break;
      }
}

// Reads the copy saved at entry, not the table CR3 names now, because the probe builds tables of
// its own; the count and the CRC cover all 512 entries, 4096 bytes.
void report_entry_tables() {
  const probe_boot_state& state = probe_state;
  unsigned nonzero = 0;
  for (uint64_t entry : state.entry_top_table) nonzero += entry != 0;
  report_raw("entry_cr3", line_text()
                              .hex(state.entry_cr3)
                              .put(',')
                              .hex(state.entry_top_table[0])
                              .put(',')
                              .decimal(nonzero)
                              .put(',')
                              .hex(crc32_of(reinterpret_cast<const volatile uint8_t*>(state.entry_top_table),
                                            sizeof state.entry_top_table),
                                   8)
                              .text());
}

}  // namespace

void report_stub_facts(uint64_t boot_params) {
  report_video(boot_params);
  report_records(boot_params);
  report_bridges();
  report_entry_tables();
}
