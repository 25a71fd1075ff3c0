"""SeaBIOS's debug log (the debug console at port 0x402) and what the boot
scenarios read from it."""

import re

DEBUGCON_PORT = 0x402

_E820_LINE = re.compile(r"^\s*\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", re.IGNORECASE)


def debugcon_args(path):
    """QEMU arguments that write the firmware's debug console to path."""
    return ["-chardev", f"file,id=firmware-log,path={path}",
            "-device", f"isa-debugcon,iobase={DEBUGCON_PORT:#x},chardev=firmware-log"]


def seabios_e820_map(text):
    """The last memory map SeaBIOS logged ("e820 map has N items:" and one
    "  i: START - END = TYPE NAME" line each), as (address, size, type)."""
    entries = None
    for line in text.splitlines():
        if line.startswith("e820 map has"):
            entries = []
            continue
        if entries is None:
            continue
        m = _E820_LINE.match(line)
        if m:
            start, end, kind = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))
            entries.append((start, end - start, kind))
        elif entries:
            break
    return entries or []
