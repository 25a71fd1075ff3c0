#!/usr/bin/env python3
"""Boots of kernel-image as a UEFI application under OVMF (TCG), each
scenario one proof of the UEFI stub's road: the firmware (or its legacy
loader, through the EFI hand-over entry) starts the stub, which builds or
takes the boot record, places the probe kernel, converts the firmware's
memory map, leaves boot services and jumps. Every proof names the entry
that ran: the record's type_of_loader and the probe's stub_road, which it
derives from what the roads leave in the record (the EFI memory map in
the stub's own table; the set-up header's magic only in a loader's record).

  uefi_boot_scenarios.py SCENARIO --image IMAGE --probe PROBE_ELF --kimage KIMAGE --faulty-images DIR
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "qemu"))

from boot_scenarios import FATAL  # noqa: E402
from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.report import clean_serial_text  # noqa: E402
from qemuboot.scenario_harness import (  # noqa: E402
    Failure, expect, expect_fatal_halt, expect_probe_done, probe_window_start, random_initrd, run_scenarios)

MIB = 0x100000
TWO_MIB = 2 * MIB
SERIAL = "earlyprintk=serial,ttyS0,115200"
# Quotes, a bare "--" (the stub stops reading its own options there, the
# command line goes on) and a byte above 0x7f.
SPECIAL = 'nokaslr ' + SERIAL + ' quoted="a b c" caf\u00e9 -- after=1'
LOADER_TYPE_STUB = "0x21"
BOOT_MEMORY_MAP_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
DESCRIPTOR_HEADER = 0x28  # the table's descriptors follow its 40-byte header
ANY_WINDOW = None
SETUP_DATA_INDIRECT, SETUP_DATA_TYPE_MAX = 0x80000000, 9

# EFI memory type -> e820 type, as the stub converts the final map.
E820_RAM, E820_RESERVED, E820_ACPI, E820_NVS, E820_UNUSABLE, E820_PMEM = 1, 2, 3, 4, 5, 7
EFI_TO_E820 = {0: E820_RESERVED, 1: E820_RAM, 2: E820_RAM, 3: E820_RAM, 4: E820_RAM, 5: E820_RESERVED,
               6: E820_RESERVED, 7: E820_RAM, 8: E820_UNUSABLE, 9: E820_ACPI, 10: E820_NVS,
               11: E820_RESERVED, 12: E820_RESERVED, 13: E820_RESERVED, 14: E820_PMEM, 15: E820_RAM}
# Loader code and data, boot-services code and data, conventional memory:
# the kernel proper may use all of it once boot services are gone.
EFI_USABLE = {1, 2, 3, 4, 7}
EFI_CONVENTIONAL, EFI_LOADER_CODE = 7, 1
SPECIFIC_PURPOSE = 0x40000


def report_form(text):
    """The probe's escaped form of a command line (bytes outside 0x20..0x7e
    and the backslash as \\xNN)."""
    out = []
    for b in text.encode("utf-8") if isinstance(text, str) else text:
        out.append(chr(b) if 0x20 <= b <= 0x7e and b != 0x5c else f"\\x{b:02x}")
    return "".join(out)


def widened_form(text):
    """What the PE road makes of an -append text: OVMF widens each byte to
    one UTF-16 unit, the stub encodes each unit as UTF-8 (so C3 A9 becomes
    U+00C3 U+00A9, then C3 83 C2 A9)."""
    return report_form("".join(chr(b) for b in text.encode("utf-8")))


def image_facts(kimage, image):
    """decompressed_length and memory_footprint as kimage check reads them."""
    out = subprocess.run([kimage, "check", image], check=True, capture_output=True, text=True).stdout
    facts = {}
    for key in ("decompressed_length", "memory_footprint"):
        m = re.search(rf"^\s+{key}\s+0x([0-9a-f]+)", out, re.M)
        if not m:
            raise Failure(f"kimage check does not print {key}:\n{out}")
        facts[key] = int(m.group(1), 16)
    return facts


def allocation_size(facts):
    need = max(facts["decompressed_length"], facts["memory_footprint"])
    return (need + TWO_MIB - 1) // TWO_MIB * TWO_MIB


def e820_entries(p):
    out = []
    for value in p.all("e820_entry"):
        addr, size, kind = value.split(",")
        out.append((int(addr, 16), int(size, 16), int(kind)))
    return out


def efi_descriptors(p):
    out = []
    for value in p.all("efi_memmap_entry"):
        kind, start, pages, attribute = value.split(",")
        out.append((int(kind), int(start, 16), int(pages, 16), int(attribute, 16)))
    return out


def expected_e820(descriptors):
    """The conversion of the final map: each descriptor in map order, merged
    into the last entry written when the type matches and it ends where the
    descriptor starts; types above 15 write nothing."""
    entries = []
    for kind, start, pages, attribute in descriptors:
        if kind not in EFI_TO_E820:
            continue
        e820 = EFI_TO_E820[kind]
        if e820 == E820_RAM and kind != 15 and attribute & SPECIFIC_PURPOSE:
            e820 = 0xefffffff
        size = pages * 4096
        if entries and entries[-1][2] == e820 and entries[-1][0] + entries[-1][1] == start:
            entries[-1] = (entries[-1][0], entries[-1][1] + size, e820)
        else:
            entries.append((start, size, e820))
    return entries


def inside(ranges, start, end):
    return any(a <= start and end <= a + n for a, n in ranges)


def expect_memory_handed_over(result):
    """EL64, the e820 map as the stub converts the memory map it hands over
    (RAM for every conventional, boot-services and loader range, no two
    entries overlapping), and that map published as the boot_memory_map
    configuration table."""
    p = result.probe
    expect(p.get("efi_loader") == "EL64", "efi_loader is not EL64", result)
    descriptors = efi_descriptors(p)
    expect(int(p.get("efi_memdesc_size", "0")) >= 40 and descriptors, "no EFI memory map handed over", result)
    expect(len(descriptors) * int(p.get("efi_memdesc_size")) == int(p.get("efi_memmap_size")),
           "the memory map's size is not its descriptors'", result)
    e820 = e820_entries(p)
    expect(int(p.get("e820")) == min(len(e820), 128), "e820 count differs from the entries", result)
    expect(e820 == expected_e820(descriptors), "the e820 map is not the conversion of the EFI memory map", result)
    ordered = sorted(e820)
    for (a, n, _), (b, _, _) in zip(ordered, ordered[1:]):
        expect(a + n <= b, f"e820 entries overlap at {b:#x}", result)
    ram = [(a, n) for a, n, kind in e820 if kind == E820_RAM]
    for kind, start, pages, _ in descriptors:
        end = start + pages * 4096
        if kind in EFI_USABLE:
            expect(inside(ram, start, end), f"EFI type {kind} at {start:#x} is not RAM in the e820 map", result)
        elif kind in EFI_TO_E820 and kind != 15:
            expect(not any(a < end and start < a + n for a, n in ram),
                   f"EFI type {kind} at {start:#x} overlaps e820 RAM", result)
    tables = p.all("efi_table")
    expect(BOOT_MEMORY_MAP_GUID in tables, "no boot_memory_map configuration table", result)
    table = int(p.get("boot_memory_map"), 16)
    expect(table + DESCRIPTOR_HEADER == int(p.get("efi_memmap"), 16),
           "efi_memmap does not point into the boot_memory_map table", result)
    expect(p.get("boot_memory_map_size") == p.get("efi_memmap_size"),
           "the boot_memory_map table's size differs from efi_memmap_size", result)


def expect_placement(result, a, nokaslr, facts):
    """Physical base 2 MiB aligned at or above 16 MiB, inside the loader-code
    memory the stub allocated; with nokaslr the lowest such slot that
    conventional memory offers, virt_offset 0 and loadflags bit 1 clear,
    else loadflags bit 1 set and a 2 MiB-aligned virtual offset."""
    p = result.probe
    base = probe_window_start(result, a.probe)
    size = allocation_size(facts)
    expect(base % TWO_MIB == 0 and base >= 16 * MIB, f"physical base {base:#x}", result)
    descriptors = efi_descriptors(p)
    expect(any(kind == EFI_LOADER_CODE and start <= base and base + size <= start + pages * 4096
               for kind, start, pages, _ in descriptors),
           f"[{base:#x}, +{size:#x}) is not loader code in the memory map", result)
    virt = int(p.get("virt_offset"), 16)
    randomized = int(p.get("loadflags"), 16) & 0x02
    if nokaslr:
        expect(virt == 0 and not randomized, "nokaslr: virt_offset must be 0 and loadflags bit 1 clear", result)
        for kind, start, pages, _ in descriptors:
            first = max(start, 16 * MIB)
            first = (first + TWO_MIB - 1) // TWO_MIB * TWO_MIB
            if kind == EFI_CONVENTIONAL and first + size <= start + pages * 4096:
                expect(first >= base, f"nokaslr: a lower slot at {first:#x} was free", result)
    else:
        expect(randomized, "loadflags bit 1 must say the placement was randomized", result)
        expect(virt % TWO_MIB == 0 and virt <= 0x3f000000 - facts["memory_footprint"],
               f"virt_offset {virt:#x} out of range", result)


def expect_uefi_boot(result, a, facts, road, cmdline=None, nokaslr=True):
    p = result.probe
    expect_probe_done(result)
    expect(p.get("stub_road") == road, f"the stub's road is not {road}", result)
    chain = [int(t, 16) for t in p.get("setup_data", "none").split(",") if t != "none"]
    expect(all(t & ~SETUP_DATA_INDIRECT <= SETUP_DATA_TYPE_MAX for t in chain),
           f"setup_data types outside the boot protocol's: {p.get('setup_data')}", result)
    if road == "pe":
        expect(p.get("type_of_loader") == LOADER_TYPE_STUB, "the PE road's record says another loader", result)
    expect(p.get("relocs", "bad").isdigit(), "relocations not correct", result)
    if cmdline is not None:
        expect(p.get("cmdline") == cmdline, f"command line {p.get('cmdline')!r}, not {cmdline!r}", result)
    expect_memory_handed_over(result)
    expect_placement(result, a, nokaslr, facts)
    show(result, a)


def show(result, a, label=""):
    p = result.probe
    print(f"{label}road={p.get('stub_road')} type_of_loader={p.get('type_of_loader')} "
          f"base={probe_window_start(result, a.probe):#x} virt_offset={p.get('virt_offset')} loadflags={p.get('loadflags')} "
          f"e820={len(p.all('e820_entry'))} efi_memmap={len(p.all('efi_memmap_entry'))} "
          f"boot_memory_map={p.get('boot_memory_map')} {result.accelerator} {result.duration:.1f}s")
    print(f"  cmdline={p.get('cmdline')}")


def ovmf_kernel_pe(a, folder, facts):
    """OVMF's -kernel with -append and -initrd: LoadImage of the PE face
    succeeds, the firmware enters pe_entry with the command line as load
    options (each byte widened to UTF-16, " initrd=initrd" appended)."""
    initrd, _, _ = random_initrd(folder)
    result = boot(BootOptions(loader="ovmf-kernel", image=a.image, cmdline=SPECIAL, initrd=initrd, timeout=300))
    expect_uefi_boot(result, a, facts, "pe", widened_form(SPECIAL) + " initrd=initrd")


def ovmf_kernel_handover(a, folder, facts):
    """Secure Boot refuses the unsigned image to LoadImage; OVMF's -kernel
    then falls back to its legacy loader, which fills a record of its own
    (the command line as bytes) and calls the 64-bit EFI hand-over entry."""
    result = boot(BootOptions(loader="ovmf-kernel", image=a.image, cmdline=SPECIAL, secure_boot=True, timeout=300))
    expect_uefi_boot(result, a, facts, "handover", report_form(SPECIAL))
    expect(result.probe.get("type_of_loader") != LOADER_TYPE_STUB, "the hand-over record is the loader's", result)


def ovmf_disk(a, folder, facts):
    """EFI/BOOT/BOOTX64.EFI on a FAT disk: first with no load options (the
    placement is randomized), then through a firmware boot entry whose load
    options carry the command line (proper UTF-16: "é" arrives as C3 A9)."""
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, timeout=300))
    expect_uefi_boot(result, a, facts, "pe", "", nokaslr=False)
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, cmdline=SPECIAL, timeout=300))
    expect_uefi_boot(result, a, facts, "pe", report_form(SPECIAL))


def systemd_boot(a, folder, facts):
    """systemd-boot starts the image from its loader entry with the entry's
    options as load options."""
    result = boot(BootOptions(loader="systemd-boot", image=a.image, cmdline=SPECIAL, timeout=300))
    expect_uefi_boot(result, a, facts, "pe", report_form(SPECIAL))


def random_bases(a, folder, facts):
    """With a virtio RNG for the firmware's RNG protocol and no nokaslr, the
    physical base and the virtual offset change from boot to boot, and the
    kernel runs every time."""
    bases, offsets = set(), set()
    for _ in range(3):
        result = boot(BootOptions(loader="ovmf-kernel", image=a.image, cmdline=SERIAL, devices=["virtio-rng-pci"],
                                  timeout=300))
        expect_uefi_boot(result, a, facts, "pe", widened_form(SERIAL), nokaslr=False)
        bases.add(probe_window_start(result, a.probe))
        offsets.add(result.probe.get("virt_offset"))
    expect(len(bases) > 1 and len(offsets) > 1, f"three boots gave bases {bases} and offsets {offsets}")


def secure_boot(a, folder, facts):
    """Secure Boot with Debian's snakeoil keys, the image as BOOTX64.EFI (not
    -kernel, whose fallback would bypass the check): signed with the
    snakeoil key it boots to the probe; unsigned the firmware refuses it."""
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, secure_boot=True, sign=True, timeout=300))
    expect_uefi_boot(result, a, facts, "pe", "", nokaslr=False)
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, secure_boot=True, timeout=120,
                              stop_on="No bootable option"))
    serial = clean_serial_text(result.serial[0])
    expect(result.probe.status is None, "the unsigned image ran", result)
    expect(re.search(r"BdsDxe: failed to load Boot0001 .*: Access Denied", serial) is not None,
           "the firmware did not refuse the unsigned image", result)
    print("unsigned under Secure Boot: " + re.search(r"BdsDxe: failed to load Boot0001 .*", serial).group(0))


def faulty_payloads(a, folder, facts):
    """A payload whose deflate data is corrupt or cut short: the stub's
    warning with the decompressor's text, its two errors, and the load error
    the firmware gets back. A payload that is no ELF file halts through the
    decompressor's fatal path on the serial port the command line names."""
    for fault in ("corrupt", "truncated"):
        image = os.path.join(a.faulty_images, f"{fault}.img")
        result = boot(BootOptions(loader="ovmf-disk", image=image, timeout=120, stop_on="loading Boot0002"))
        serial = clean_serial_text(result.serial[0])
        expect(result.probe.status is None, "the probe must not run", result)
        m = re.search(r"EFI stub: WARNING: Decompression failed: [^\n]+\n"
                      r"EFI stub: ERROR: Failed to decompress kernel\n"
                      r"EFI stub: ERROR: efi_stub_entry\(\) failed!\n"
                      r"BdsDxe: failed to start Boot0001 [^\n]*: Load Error\n", serial)
        expect(m is not None, f"{fault}: not the stub's messages followed by the firmware's load error", result)
        print(f"{fault}:\n  " + m.group(0).rstrip("\n").replace("\n", "\n  "))
    image = os.path.join(a.faulty_images, "bad-elf-magic.img")
    result = boot(BootOptions(loader="ovmf-kernel", image=image, cmdline=SERIAL, timeout=120,
                              stop_on="System halted"))
    expect_fatal_halt(result, FATAL["bad-elf-magic"])


SCENARIOS = {
    "ovmf-kernel-pe": ovmf_kernel_pe,
    "ovmf-kernel-handover": ovmf_kernel_handover,
    "ovmf-disk": ovmf_disk,
    "systemd-boot": systemd_boot,
    "random-bases": random_bases,
    "secure-boot": secure_boot,
    "faulty-payloads": faulty_payloads,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--image", "--probe", "--kimage", "--faulty-images"),
                           run=lambda scenario, a, folder: scenario(a, folder, image_facts(a.kimage, a.image)),
                           folder_prefix="kimage-uefi-"))
