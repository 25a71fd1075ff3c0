// What the UEFI stub hands over beyond the boot protocol's basics: the
// EFI framebuffer in one line, the EDID, the PCI option ROM and device
// property records, the PCI bridges' command registers as the probe finds
// them in configuration space, and the top-level page table the probe
// was entered with.
#pragma once

#include <stdint.h>

// Keys:
//   video=TYPE,BASE,SIZE          orig_video_isVGA, 64-bit lfb base, lfb_size
//   edid=HEX                      the 128 bytes of edid_info
//   pci_rom=S:B:D.F,VENDOR,DEVICE,SIZE,LEN,CRC32   per type-3 record, in chain order
//   device_properties=LEN,CRC32   per type-5 record
//   pci_bridge=B:D.F,COMMAND      per PCI-to-PCI bridge on the buses scanned
//   entry_cr3=CR3,ENTRY0,NONZERO,CRC32   CR3 at entry, its table's entry 0,
//                                 non-zero entries and the table's CRC-32
void report_stub_facts(uint64_t boot_params);
