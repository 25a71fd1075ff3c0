#!/usr/bin/env python3
"""Boots an installed ESP under OVMF through the firmware boot entry that
efibootmgr was asked to create.

  efi_esp_boot.py --disk IMG --tree DIR --entry LINE --expect TEXT... [--helper EFI]

IMG is the loop disk's image file, DIR the ESP stand-in's file tree and
LINE the entry as fake-efibootmgr recorded it ("ID<TAB>LABEL<TAB>
HD(N,GPT,GUID,0xSTART,0xSIZE)/File(PATH)"). The disk is copied with its
ESP rebuilt as FAT from DIR; the partition of the copy must be the one
the entry names (number, start, size, GUID). OVMF then boots the copy
through an entry with that label and loader path: the firmware must say
it starts that entry, and the serial console must show each TEXT after
it, in order. Prints "ok" lines, or the boot's whole result and exit
status 1.
"""

import argparse
import json
import os
import re
import sys
import tempfile

from qemuboot import BootEntry, BootOptions, boot, copy_disk_with_fat_esp
from qemuboot.report import clean_serial_text

_ENTRY = re.compile(r"^([0-9A-F]{4})\t(.*)\tHD\((\d+),GPT,([0-9A-Fa-f-]{36}),0x([0-9a-f]+),0x([0-9a-f]+)\)"
                    r"/File\((.*)\)$")


def fail(what, result=None):
    print(f"FAILED: {what}", file=sys.stderr)
    if result is not None:
        json.dump(result.to_json(), sys.stderr, indent=2)
    sys.exit(1)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--disk", required=True)
    p.add_argument("--tree", required=True)
    p.add_argument("--entry", required=True)
    p.add_argument("--expect", action="append", required=True)
    p.add_argument("--helper")
    p.add_argument("--timeout", type=float, default=300.0)
    a = p.parse_args()

    m = _ENTRY.match(a.entry)
    if m is None:
        fail(f"not an entry of fake-efibootmgr: {a.entry!r}")
    _, label, number, guid, start, size, path = m.groups()
    recorded = (int(number), int(start, 16), int(size, 16), guid.upper())

    with tempfile.TemporaryDirectory(prefix="esp-boot-") as folder:
        fat = os.path.join(folder, "disk-fat.img")
        partition = copy_disk_with_fat_esp(a.disk, a.tree, fat)
        if partition != recorded:
            fail(f"the FAT copy's ESP {partition} is not the partition of the entry {recorded}")
        print(f"ok the FAT copy keeps partition {number} of the entry")
        result = boot(BootOptions(loader="ovmf-given-disk", kind="disk", image=fat,
                                  boot_entry=BootEntry(path, int(number), label), helper=a.helper,
                                  stop_on=a.expect[-1], timeout=a.timeout))
    serial = clean_serial_text(result.serial[0])
    started = f'BdsDxe: starting Boot0100 "{label}" from HD({number},GPT,{guid.upper()},0x{start},0x{size})/{path}'
    at = serial.find(started)
    if at < 0:
        fail(f"the firmware did not start the entry ({started!r})", result)
    print(f"ok {started}")
    for text in a.expect:
        found = serial.find(text, at)
        if found < 0:
            fail(f"{text!r} did not show after what came before it", result)
        print(f"ok {text}")
        at = found + len(text)


if __name__ == "__main__":
    main()
