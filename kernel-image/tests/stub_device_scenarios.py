#!/usr/bin/env python3
"""Boots that prove what the UEFI stub does with the firmware's devices,
under OVMF (TCG): the graphics mode "video=efifb:" asks for and the
framebuffer described in screen_info, the mode list with its key wait, the
5-level paging switch after ExitBootServices, the PCI option ROMs copied
into setup_data and the early PCI DMA shut-off. OVMF's own mode list (the
"list" request prints it) gives the expected modes; the ROM files the
scenario writes give the expected records.

  stub_device_scenarios.py SCENARIO --image IMAGE --probe PROBE_ELF
"""

import os
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "qemu"))

from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.report import clean_serial_text  # noqa: E402
from qemuboot.scenario_harness import Failure, expect, expect_probe_done, run_scenarios  # noqa: E402

EFI_FRAMEBUFFER = "0x70"
MODE_LINE = re.compile(r"^Mode +(\d+) (.)(.): Resolution (\d+)x(\d+)-(\w*)$")
LIST_HEAD = "Available graphics modes are 0-"
LIST_END = "Press any key to continue (or wait 10 seconds)"
INVALID_MODE = "EFI stub: ERROR: Requested mode is invalid"
LA57_TOP_FLAGS = 0x67
FOUR_GIB = 0x100000000
BUS_MASTER = 0x4


def serial_lines(result):
    return clean_serial_text(result.serial[0]).splitlines()


def expect_stub_boot(result):
    expect_probe_done(result)
    expect(result.probe.get("stub_road") == "pe", "the image was not started as an EFI application", result)


def boot_ovmf(a, cmdline, timeout=300, **options):
    return boot(BootOptions(loader="ovmf-kernel", image=a.image, cmdline="console=ttyS0 " + cmdline, memory="1G",
                            timeout=timeout, **options))


def framebuffer(result):
    """(width, height, depth, line length) and the video line's fields."""
    width, height, depth, line = (int(v) for v in result.probe.get("screen_lfb").split(","))
    kind, base, size = result.probe.get("video").split(",")
    return (width, height, depth, line), (kind, int(base, 16), int(size))


def expect_framebuffer(result, width, height):
    (w, h, depth, line), (kind, base, size) = framebuffer(result)
    expect(kind == EFI_FRAMEBUFFER, f"video type {kind}, not the EFI framebuffer", result)
    expect((w, h) == (width, height), f"screen_info {w}x{h}, not {width}x{height}", result)
    expect(depth == 32 and line >= 4 * w and size == line * h, f"depth {depth}, line {line}, size {size}", result)
    expect(base != 0 and base + size <= FOUR_GIB, f"framebuffer base {base:#x}", result)


def mode_list(result):
    """The list the stub printed: [(number, current, usable, width, height, format)] in order."""
    lines = serial_lines(result)
    heads = [i for i, line in enumerate(lines) if line.endswith(LIST_HEAD + line.split(LIST_HEAD)[-1])
             and LIST_HEAD in line]
    expect(len(heads) == 1, "not one mode list on the console", result)
    head = heads[0]
    count = int(lines[head].split(LIST_HEAD)[-1]) + 1
    expect(lines[head + 1:head + 3] == ["  * = current mode", "  - = unusable mode"], "the legend differs", result)
    modes = []
    for line in lines[head + 3:head + 3 + count]:
        m = MODE_LINE.match(line)
        expect(m is not None, f"not a mode line: {line!r}", result)
        modes.append((int(m[1]), m[2] == "*", m[3] == " ", int(m[4]), int(m[5]), m[6]))
    expect([m[0] for m in modes] == list(range(count)), "the modes are not listed in order", result)
    after = lines[head + 3 + count:head + 5 + count]
    expect(after == ["", LIST_END], f"the list does not end with the key prompt: {after}", result)
    # The report follows the prompt: the wait ended and the boot went on.
    report = [i for i, line in enumerate(lines) if line.startswith("PROBE ")]
    expect(report and report[0] > head + 4 + count, "the probe did not run after the list", result)
    return modes


def expect_five_level(result, wanted):
    """la57 as wanted; after a switch to 5 levels the entry CR3 is the
    trampoline's page below 4 GiB whose only entry, 0, is the firmware's
    4-level table | 0x67."""
    p = result.probe
    expect(p.get("la57") == ("1" if wanted else "0"), f"la57={p.get('la57')}", result)
    cr3, entry0, nonzero, _ = p.get("entry_cr3").split(",")
    cr3, entry0 = int(cr3, 16), int(entry0, 16)
    if wanted:
        expect(cr3 < FOUR_GIB and int(nonzero) == 1, f"entry CR3 {cr3:#x} with {nonzero} entries", result)
        expect(entry0 & 0xfff == LA57_TOP_FLAGS, f"entry 0 {entry0:#x} is not a 5-level top's", result)
    else:
        expect(entry0 & 0xfff != LA57_TOP_FLAGS or int(nonzero) > 1, "the firmware's table was replaced", result)


def graphics_and_paging(a, folder):
    """std VGA: the list (no key: the 10-second wait ends, nothing changes);
    then each request with its expected mode from that list, every boot
    also a 5-level row (-cpu max; "no5lvl" on alternate rows); then
    bochs-display; virtio-gpu alone and beside std VGA."""
    result = boot_ovmf(a, "video=efifb:list", cpu="max")
    expect_stub_boot(result)
    modes = mode_list(result)
    current = [m for m in modes if m[1]]
    expect(len(current) == 1, "not one current mode", result)
    default = current[0]
    expect_framebuffer(result, default[3], default[4])
    expect_five_level(result, True)
    print(f"list: {len(modes)} modes, current {default[0]} ({default[3]}x{default[4]}), la57=1")

    def number_of(width, height):
        return next(m[0] for m in modes if (m[3], m[4]) == (width, height) and m[2])

    usable = [m for m in modes if m[2]]
    largest = max(usable, key=lambda m: (m[3] * m[4], -m[0]))
    rows = [
        ("mode=%d" % number_of(800, 600), (800, 600), ""),
        ("800x600", (800, 600), ""),
        ("auto", (largest[3], largest[4]), ""),
        ("1024x768-bgr", (1024, 768), ""),
        ("1024x768-24", (default[3], default[4]), ""),  # no mode of 24 bits: the current stays
        ("mode=%d" % len(modes), (default[3], default[4]), INVALID_MODE),
    ]
    for n, (request, size, message) in enumerate(rows):
        no5lvl = n % 2 == 1
        result = boot_ovmf(a, "video=efifb:" + request + (" no5lvl" if no5lvl else ""), cpu="max")
        expect_stub_boot(result)
        expect_framebuffer(result, *size)
        lines = serial_lines(result)
        expect((message in lines) == bool(message), f"{request}: message {message!r} expected: {bool(message)}",
               result)
        expect_five_level(result, not no5lvl)
        print(f"{request}: {size[0]}x{size[1]} la57={result.probe.get('la57')}")

    std_base = framebuffer(result)[1][1]

    result = boot_ovmf(a, "", vga="none", devices=["bochs-display"])
    expect_stub_boot(result)
    (w, h, _, _), (kind, base, size) = framebuffer(result)
    expect_framebuffer(result, w, h)
    print(f"bochs-display: {w}x{h} at {base:#x}")

    # virtio-gpu's graphics output offers no framebuffer under this OVMF:
    # alone it leaves screen_info zero; beside std VGA, std VGA is used.
    result = boot_ovmf(a, "", vga="none", devices=["virtio-gpu-pci"])
    expect_stub_boot(result)
    expect(framebuffer(result) == ((0, 0, 0, 0), ("0x0", 0, 0)), "screen_info describes virtio-gpu", result)
    result = boot_ovmf(a, "", devices=["virtio-gpu-pci"])
    expect_stub_boot(result)
    expect_framebuffer(result, default[3], default[4])
    expect(framebuffer(result)[1][1] == std_base, "not std VGA's framebuffer beside virtio-gpu", result)
    print("virtio-gpu: skipped alone and beside std VGA")


def option_rom(path, device_id, size, seed):
    """A well-formed PCI option ROM image of size bytes: 0x55aa, its length
    in 512-byte units, a PCI data structure naming the device, the last-image
    flag, a zero checksum (PCI Firmware 3.0, 5.1)."""
    data = bytearray((i * 13 + seed) & 0xff for i in range(size))
    data[0:3] = b"\x55\xaa" + bytes([size // 512])
    data[0x18:0x1a] = struct.pack("<H", 0x40)
    pcir = b"PCIR" + struct.pack("<HHHHBBBBHHBBH", 0x8086, device_id, 0, 0x18, 0, 0, 0, 2, size // 512, 1, 0,
                                 0x80, 0)
    data[0x40:0x40 + len(pcir)] = pcir
    data[-1] = 0
    data[-1] = -sum(data) & 0xff
    with open(path, "wb") as f:
        f.write(data)
    return bytes(data)


def pci_roms(a, folder):
    """e1000s with ROM files the scenario writes (one behind a pci-bridge)
    and one with an empty romfile, a VGA behind the bridge: a type-3 record
    per ROM, its bytes those of the file, none for the empty one. With
    "efi=disable_early_pci_dma" the bridge's bus-master bit is clear and its
    other bits kept; without it, or with "no_disable_early_pci_dma" after
    it, the bridge stays as the firmware left it."""
    first = option_rom(os.path.join(folder, "first.rom"), 0x100e, 0x2000, 1)
    second = option_rom(os.path.join(folder, "second.rom"), 0x100e, 0x4000, 2)
    devices = [f"e1000,addr=5,romfile={folder}/first.rom",
               "pci-bridge,id=bridge1,chassis_nr=1,addr=6",
               f"e1000,bus=bridge1,addr=1,romfile={folder}/second.rom",
               "VGA,bus=bridge1,addr=2",
               "e1000,addr=7,romfile="]
    expected = {"0:0:5.0": first, "0:1:1.0": second}
    commands = {}
    for cmdline in ("", "efi=disable_early_pci_dma", "efi=disable_early_pci_dma efi=no_disable_early_pci_dma"):
        result = boot_ovmf(a, cmdline, vga="none", devices=devices)
        expect_stub_boot(result)
        records = {}
        for line in result.probe.all("pci_rom"):
            location, vendor, device, size, length, crc = line.split(",")
            records[location] = (int(vendor, 16), int(device, 16), int(size), int(length), int(crc, 16))
        for location, data in expected.items():
            expect(records.get(location) == (0x8086, 0x100e, len(data), len(data) + 0x30, zlib.crc32(data)),
                   f"the record at {location} is {records.get(location)}", result)
        expect("0:0:7.0" not in records, "a record for the empty romfile", result)
        expect(set(records) - set(expected) == {"0:1:2.0"}, f"records {sorted(records)}", result)
        bridges = result.probe.all("pci_bridge")
        expect(len(bridges) == 1 and bridges[0].startswith("00:06.0,"), f"bridges {bridges}", result)
        commands[cmdline] = int(bridges[0].split(",")[1], 16)
        expect_framebuffer(result, *framebuffer(result)[0][:2])
        print(f"{cmdline or '(no option)'}: {len(records)} ROM records, bridge command {commands[cmdline]:#06x}")
    untouched = commands[""]
    expect(untouched & BUS_MASTER, f"the firmware left bus mastering off on the bridge ({untouched:#x})")
    expect(commands["efi=disable_early_pci_dma"] == untouched & ~BUS_MASTER,
           f"the bridge's command register {commands['efi=disable_early_pci_dma']:#x}, not {untouched:#x} less bit 2")
    expect(commands["efi=disable_early_pci_dma efi=no_disable_early_pci_dma"] == untouched,
           "the later no_disable_early_pci_dma did not keep the bridge")


SCENARIOS = {
    "graphics-and-paging": graphics_and_paging,
    "pci-roms": pci_roms,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--image", "--probe"), folder_prefix="kimage-stub-devices-"))
