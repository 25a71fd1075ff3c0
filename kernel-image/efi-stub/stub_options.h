// The options the stub itself obeys, parsed from the kernel command line.
#pragma once

#include <stdint.h>

#include "efi_types.h"

struct stub_option_record {
  bool nokaslr;
  bool noinitrd;
  bool no5lvl;
  bool nochunk;
  bool nosoftreserve;
  bool disable_early_pci_dma;
  int8_t mem_encrypt;  // 1 "on", -1 "off", 0 not given
};

extern stub_option_record stub_options;

// Soft-reserved (specific-purpose) memory is kept out of the general pool
// unless "nosoftreserve" was given.
bool soft_reserved_honoured();

// Reads the first 2047 bytes of command_line (none: nothing to do) into a
// pool copy and applies, in command-line order, "nokaslr", "quiet",
// "noinitrd", "no5lvl", "mem_encrypt=", "efi=" and "video=efifb:"; a bare
// "--" ends the options. Returns the pool allocation's failure, else
// success.
efi_status parse_stub_options(const char* command_line);

inline constexpr uint32_t stub_command_line_limit = 2047;
