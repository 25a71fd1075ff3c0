#!/usr/bin/env python3
"""Boots of kernel-image through its 64-bit entry under OVMF with records
the test loader shapes (record_options64.h): an EL64 record with the
firmware's system table and final memory map, the sentinel set over a
record full of stale bytes, a type-4 node naming an array of the loader's
own, ACPI tables of its own whose XSDT and RSDT lead to different SRATs,
setup_data chains with an indirect node and nodes above 4 GiB, and an EFI
map with one usable slot beside the item under test. The
placement is randomized in every boot (no "nokaslr"). Boots that can share
one are one boot.

  loader64_record_scenarios.py SCENARIO --loader EFI --probe PROBE_ELF [--kimage KIMAGE --image IMAGE]
"""

import os
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "qemu"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "kernel-image", "tests"))
sys.path.insert(0, HERE)

from boot_scenarios import e820_ram, probe_size  # noqa: E402
from loader64_scenarios import loader_facts  # noqa: E402
from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.scenario_harness import expect, expect_probe_done, probe_window_start, run_scenarios  # noqa: E402

CMDLINE = "earlyprintk=serial,ttyS0,115200"
ACPI20_GUID = "8868e871-e4f1-11d3-bc22-0080c73c8881"
NO_SLOT = "Physical KASLR disabled: no suitable memory region!"
TWO_MIB = 0x200000
# The bytes of acpi_rsdp_addr: the only ones outside the kept ranges the
# image writes into a sanitized record.
ACPI_RSDP_FIELD = range(0x70, 0x78)


def boot_with(a, loader_words, kernel_cmdline=CMDLINE, memory="512M"):
    """The loader's words (below 16 MiB unless they place the image
    elsewhere: randomization keeps the kernel at or above the load address
    when that lies below 512 MiB, and the highest room below 4 GiB leaves
    none above it)."""
    if "loader64.high" not in loader_words:
        loader_words = ["loader64.below-16m"] + loader_words
    result = boot(BootOptions(loader="ovmf-kernel", kind="efi-app", image=a.loader,
                              cmdline=" ".join(loader_words + [kernel_cmdline]), memory=memory, accel="tcg",
                              timeout=300))
    facts = {k: int(v, 16) if v.startswith("0x") else v for k, v in loader_facts(result).items()}
    expect("failed" not in facts, f"the loader failed at {facts.get('failed')}", result)
    expect_probe_done(result)
    p = result.probe
    expect(p.get("efi_loader") == "EL64", "the record does not say EL64", result)
    expect(int(p.get("efi_systab"), 16) == facts["efi_systab"], "not the loader's system table", result)
    expect(int(p.get("efi_memmap"), 16) == facts["efi_memmap"], "not the loader's memory map", result)
    expect(int(p.get("efi_memmap_size")) == facts["efi_memmap_size"], "not the loader's map size", result)
    expect(p.get("stub_road") == "none", "a UEFI stub road on the boot-protocol road", result)
    expect(int(p.get("e820")) == facts["e820"], "the e820 map is not the loader's", result)
    expect_randomized_into_conventional_memory(result, a)
    return result, facts


def conventional_memory(result):
    """The conventional-memory descriptors of the reported EFI map, merged:
    [(start, end)]."""
    ranges = []
    for entry in result.probe.all("efi_memmap_entry"):
        kind, first, pages, _ = entry.split(",")
        if kind == "7":
            ranges.append((int(first, 16), int(first, 16) + int(pages, 16) * 4096))
    merged = []
    for s, e in sorted(ranges):
        if merged and merged[-1][1] == s:
            merged[-1] = (merged[-1][0], e)
        else:
            merged.append((s, e))
    return merged


def expect_randomized_into_conventional_memory(result, a):
    p = result.probe
    start = probe_window_start(result, a.probe)
    size = probe_size(a.probe)
    expect(int(p.get("loadflags"), 16) & 0x02, "loadflags bit 1 is clear", result)
    expect(start % TWO_MIB == 0 and start >= 0x1000000, f"physical start {start:#x} misplaced", result)
    expect(any(s <= start and start + size <= e for s, e in conventional_memory(result)),
           f"physical start {start:#x} outside the map's conventional memory", result)
    expect(any(s <= start and start + size <= e for s, e in e820_ram(result)),
           f"physical start {start:#x} outside every e820 RAM entry", result)
    virt = int(p.get("virt_offset"), 16)
    expect(virt % TWO_MIB == 0, f"virt_offset {virt:#x} is not a 2 MiB multiple", result)


def expect_inside(result, a, base, size, what):
    start = probe_window_start(result, a.probe)
    expect(base <= start and start + probe_size(a.probe) <= base + size,
           f"physical start {start:#x} outside {what} [{base:#x}, {base + size:#x})", result)
    expect(NO_SLOT not in result.serial[0], "no slot found", result)
    print(f"  placed at {start:#x} inside {what} [{base:#x}, {base + size:#x})")


def stray_runs(result):
    """The probe's runs of non-zero bytes outside the kept ranges."""
    text = result.probe.get("record_stray")
    expect(text is not None, "no record_stray line", result)
    if text == "none":
        return []
    runs = []
    for run in text.split(","):
        expect(run != "...", "too many stray runs to list", result)
        offset, length = run.split("+")
        runs.append((int(offset, 16), int(length, 16)))
    return runs


def el64(a):
    """One boot with an EL64 record and the sentinel set over a record whose
    every byte outside the kept ranges holds a pattern and whose
    acpi_rsdp_addr is junk: no pattern byte is left, e820, efi_info and the
    command line arrive as written, and the junk pointer is replaced by the
    search, which finds the firmware's ACPI 2.0 table. A second boot names
    a configuration-table array of the loader's own in a type-4 node: the
    root pointer is its ACPI 2.0 entry."""
    result, facts = boot_with(a, ["loader64.el64", "loader64.sentinel"])
    p = result.probe
    for offset, length in stray_runs(result):
        expect(all(o in ACPI_RSDP_FIELD for o in range(offset, offset + length)),
               f"stale bytes left at {offset:#x}+{length:#x}", result)
    expect(p.get("cmdline") == CMDLINE, "the command line did not arrive intact", result)
    expect(int(p.get("acpi_rsdp"), 16) not in (0, facts["junk_rsdp"]), "the junk root pointer was kept", result)
    expect(p.get("acpi_rsdp") == p.get("efi_acpi20"), "acpi_rsdp is not the firmware's ACPI 2.0 table", result)
    tables = dict(t.split(",") for t in p.all("efi_config_table"))
    expect(int(tables.get(ACPI20_GUID, "0"), 16) == int(p.get("efi_acpi20"), 16),
           "the configuration-table list lacks the ACPI 2.0 table", result)
    print(f"sentinel: acpi_rsdp={p.get('acpi_rsdp')} record_stray={p.get('record_stray')} "
          f"tables={len(tables)}")

    result, facts = boot_with(a, ["loader64.type4-array"])
    p = result.probe
    expect(int(p.get("acpi_rsdp"), 16) == facts["rsdp"], "acpi_rsdp is not the type-4 array's ACPI 2.0 entry", result)
    tables = dict(t.split(",") for t in p.all("efi_config_table"))
    expect(int(tables.get(ACPI20_GUID, "0"), 16) == facts["rsdp"], "the listed array is not the type-4 node's", result)
    nodes = [n.split(",") for n in p.all("setup_data_node")]
    expect([int(n[0], 16) for n in nodes if int(n[1], 16) == 4] == [facts["efi_node"]], "the type-4 node is missing",
           result)
    print(f"type-4 array: acpi_rsdp={p.get('acpi_rsdp')} (the loader's {facts['rsdp']:#x})")


def acpi_tables(a):
    """The loader's ACPI tables, named on the command line: "acpi_rsdp=" of
    its revision-2 RSDP keeps the kernel in the XSDT's SRAT range; with
    "acpi=rsdt", or the revision-0 RSDP, in the RSDT's; with "acpi=off" no
    SRAT restricts it."""
    rows = [
        (["loader64.acpi-rsdp-cmdline"], "", "rsdp", "srat_xsdt"),
        (["loader64.acpi-rsdp-cmdline"], " acpi=rsdt", "rsdp", "srat_rsdt"),
        (["loader64.acpi-rsdp0-cmdline"], "", "rsdp0", "srat_rsdt"),
        (["loader64.acpi-rsdp-cmdline"], " acpi=off", "rsdp", None),
    ]
    for words, extra, pointer, window in rows:
        print(f"{' '.join(words)}{extra}:")
        result, facts = boot_with(a, ["loader64.el64"] + words, kernel_cmdline=CMDLINE + extra)
        p = result.probe
        expect(p.get("cmdline") == f"{CMDLINE}{extra} acpi_rsdp={facts[pointer]:#x}",
               f"command line {p.get('cmdline')!r}", result)
        if window:
            expect_inside(result, a, facts[window + "_base"], facts[window + "_size"], window)
        else:
            expect(NO_SLOT not in result.serial[0], "acpi=off: no slot found", result)
            print(f"  placed at {probe_window_start(result, a.probe):#x}")


def setup_chain(a):
    """8 GiB, the image at 5 GiB, a setup_data node above 4 GiB and an
    indirect node whose block lies there: the probe finds every node and
    block as the loader wrote it, and the kernel lies clear of them. The
    loader's root pointer in the record is kept (no sentinel), and
    "acpi_rsdp=xyz" is no address: the SRAT search starts from the record's
    pointer and keeps the kernel in the XSDT's range."""
    result, facts = boot_with(a, ["loader64.high", "loader64.el64", "loader64.setup-chain", "loader64.rsdp-in-record"],
                              kernel_cmdline=CMDLINE + " acpi_rsdp=xyz", memory="8G")
    p = result.probe
    expect(int(p.get("acpi_rsdp"), 16) == facts["rsdp"], "the loader's root pointer was not kept", result)
    nodes = [[int(f, 16) for f in n.split(",")] for n in p.all("setup_data_node")]
    by_address = {n[0]: n for n in nodes}
    expect(facts["setup_data_high"] in by_address, "the node above 4 GiB is missing", result)
    indirect = by_address.get(facts["setup_data_indirect"])
    expect(indirect is not None and indirect[1] == 0x80000000 and indirect[3:] == [
        facts["indirect_block"], facts["indirect_block_size"]], "the indirect node's block is not the loader's", result)
    start, size = probe_window_start(result, a.probe), probe_size(a.probe)
    for n in nodes:
        ranges = [(n[0], 16 + n[2])] + ([(n[3], n[4])] if len(n) == 5 else [])
        for s, length in ranges:
            expect(s + length <= start or start + size <= s, f"the kernel overlaps {s:#x}+{length:#x}", result)
    expect_inside(result, a, facts["srat_xsdt_base"], facts["srat_xsdt_size"], "srat_xsdt")


def expected_initrd_crc32():
    """The CRC-32 of the loader's fake initial RAM disk (byte i = i * 7 +
    i / 256, 64 KiB)."""
    return zlib.crc32(bytes((i * 7 + (i >> 8)) & 0xff for i in range(0x10000)))


def one_slot(a):
    """A handed EFI map altered so that one piece of conventional memory, 2
    MiB larger than the kernel's room, is the only usable one (the rest
    specific-purpose, or the piece alone more reliable), with the item
    under test at its bottom: the kernel goes to the piece's upper slot,
    clear of the item, which arrives intact. One boot per item."""
    from uefi_boot_scenarios import allocation_size, image_facts
    room = allocation_size(image_facts(a.kimage, a.image))
    rows = [("initrd", False), ("node", True), ("indirect", False), ("cmdline", True)]
    for item, reliable in rows:
        words = [f"loader64.one-slot={item}", f"loader64.one-slot-room={room:#x}"]
        words += ["loader64.one-slot-reliable"] if reliable else []
        # The loader moves the command line after its own tables are made;
        # the protocol wants it mapped: the firmware's tables map it.
        words += ["loader64.firmware-tables"] if item == "cmdline" else []
        print(" ".join(words) + ":")
        result, facts = boot_with(a, words)
        p = result.probe
        start = probe_window_start(result, a.probe)
        expect(start == facts["one_slot"], f"the kernel is at {start:#x}, not in the one slot {facts['one_slot']:#x}",
               result)
        expect(NO_SLOT not in result.serial[0], "no slot found", result)
        where = facts["one_slot_item"]
        nodes = [[int(f, 16) for f in n.split(",")] for n in p.all("setup_data_node")]
        if item == "initrd":
            expect(int(p.get("initrd_addr"), 16) == where and int(p.get("initrd_size")) == 0x10000,
                   "the initial RAM disk is not the loader's", result)
            expect(int(p.get("initrd_crc32"), 16) == expected_initrd_crc32(), "the initial RAM disk was damaged",
                   result)
        elif item == "node":
            expect([where, 0x5434364c, 64] in nodes, "the node beside the slot did not arrive", result)
        elif item == "indirect":
            expect(any(n[1] == 0x80000000 and n[3:] == [where, 0x10000] for n in nodes),
                   "the indirect block beside the slot did not arrive", result)
        else:
            expect(int(p.get("cmdline_addr"), 16) == where and p.get("cmdline") == CMDLINE,
                   "the command line beside the slot did not arrive intact", result)
        print(f"  placed at {start:#x}, the item at {where:#x}")


SCENARIOS = {
    "el64": el64,
    "acpi-tables": acpi_tables,
    "setup-chain": setup_chain,
    "one-slot": one_slot,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--loader", "--probe"), optional=("--kimage", "--image"),
                           run=lambda scenario, a, folder: scenario(a), folder_prefix="kimage-loader64-record-"))
