#!/usr/bin/env python3
"""Boots that prove what the UEFI stub does with the firmware's devices,
under OVMF (TCG): the graphics mode "video=efifb:" asks for and the
framebuffer described in screen_info, the mode list with its key wait, the
5-level paging switch after ExitBootServices, the PCI option ROMs copied
into setup_data and the early PCI DMA shut-off. OVMF's own mode list (the
"list" request prints it) gives the expected modes; the ROM files the
scenario writes give the expected records.

The fixture-* scenarios boot through the firmware fixture
(testing/firmware-fixture), whose listings give the firmware's own values
(graphics output handles, PCI functions, its CR3) and whose fakes stand in
for what this OVMF lacks: the notebook vendor's firmware text, device
properties and set-OS protocols, EDID protocols, the memory-attribute
protocol; it also takes the SMBIOS protocol away and logs every
DisconnectController call.

  stub_device_scenarios.py SCENARIO --image IMAGE --probe PROBE_ELF [--fixture FIXTURE_EFI]
"""

import os
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "qemu"))

from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.report import clean_serial_text  # noqa: E402
from qemuboot.framebuffer_pattern import pattern_mismatches  # noqa: E402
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


def pattern_and_key(a, folder):
    """The probe fills the framebuffer the stub described (std VGA at
    1024x768, bochs-display at its default) and the screendump equals the
    pattern; the mode list goes on at once after a key sent through QMP
    (the key's log entry lies between the prompt and the probe's report)."""
    for request, options in (("video=efifb:1024x768", {}), ("", {"vga": "none", "devices": ["bochs-display"]})):
        result = boot(BootOptions(loader="ovmf-kernel", image=a.image, memory="1G", timeout=300,
                                  cmdline=f"console=ttyS0 {request} probe.pattern", stop_on="PROBE done",
                                  screendump=True, **options))
        expect(result.probe.get("pattern") == "drawn", "the probe drew no pattern", result)
        expect(result.screendump is not None, "no screendump", result)
        bad = pattern_mismatches(result.screendump, result.probe)
        expect(not bad, f"the screendump differs from the pattern: {bad}", result)
        print(f"pattern {request or 'bochs-display'}: {result.probe.get('screen_lfb')} equal")

    result = boot(BootOptions(loader="ovmf-kernel", image=a.image, memory="1G", timeout=300,
                              cmdline="console=ttyS0 video=efifb:list", keys=[(LIST_END, ["ret"])]))
    expect_stub_boot(result)
    mode_list(result)
    expect(len(result.keys_sent) == 1, f"keys sent: {result.keys_sent}", result)
    text = clean_serial_text(result.serial[0])
    prompt = text.index(LIST_END)
    report = text.index("PROBE ")
    sent = result.keys_sent[0].serial_position
    expect(prompt < sent <= report, f"the key at {sent} is not between the prompt ({prompt}) and the report "
           f"({report})", result)
    expect("Unable to read key" not in text, "the key could not be read", result)
    print("list: went on after the key")


# The fixture's fakes hand out these bytes.
def edid_bytes(size):
    return bytes((i * 7 + 3) & 0xff for i in range(size))


def property_bytes(size):
    return bytes((i * 11 + 5) & 0xff for i in range(size))


def fixture_boot(a, instructions, cmdline, product, **options):
    options.setdefault("timeout", 400)
    options.setdefault("memory", "1G")
    extra = ["-smbios", f"type=1,product={product.replace(',', ',,')}"]
    return boot(BootOptions(loader="fixture", image=a.image, fixture=a.fixture, cpu="max", extra_args=extra,
                            fixture_instructions="\n".join(["list-devices"] + instructions + [
                                "load-options-text console=ttyS0 " + cmdline, "start-image \\kernel-image"]) + "\n",
                            **options))


def expect_fixture_boot(result):
    f = result.fixture
    expect(f.get("start") == "1" and "failed" not in f and f.get("load_image") == "0x0",
           "the fixture did not start the image", result)
    expect_stub_boot(result)


def fixture_cr3(result):
    return int(result.fixture.get("cr3"), 16) & ~0xfff


def pci_listing(result):
    """{location: (vendor, device, class, command)} of the fixture's PCI I/O listing."""
    listing = {}
    for line in result.fixture.all("pci_io"):
        _, location, vendor, device, klass, command, _ = line.split(",")
        listing[location] = (int(vendor, 16), int(device, 16), int(klass, 16), int(command, 16))
    return listing


BEHIND_BRIDGE = ["pci-bridge,id=bridge1,chassis_nr=1,addr=6", "e1000,bus=bridge1,addr=1,romfile=",
                 "VGA,bus=bridge1,addr=2", "e1000,addr=5,romfile="]


def fixture_notebook(a, folder):
    """Four boots through the fixture with -cpu max.
    1. Vendor "Apple", product MacBookPro16,1 (the SMBIOS protocol), set-OS
       version 2, properties 0x10000 that grow once, an active EDID of 256
       bytes, efi=disable_early_pci_dma with an e1000 and a VGA behind a
       bridge: vendor then version set, a type-5 record of the grown bytes,
       the EDID's first 128 bytes, only the e1000 behind the bridge
       disconnected, the bridge's bus-master bit cleared; 5-level entry on
       the trampoline's table over the fixture's CR3, whose code page the
       memory-attribute fake saw made read-only and executable.
    2. The SMBIOS protocol removed and QEMU's 32-bit entry point, set-OS
       version 1, properties 0x20000, a discovered EDID alone, "no5lvl":
       only the version set, the version message and no type-5 record;
       entered on the fixture's own CR3.
    3. Product MacBookPro16,2: no set-OS call; an active EDID without data
       beside a discovered one: zeros; no option: nothing disconnected.
    4. OVMF's own vendor text: no call, no type-5 record; an active EDID of
       100 bytes: zeros; no_disable_early_pci_dma after the option: nothing
       disconnected."""
    zeros = "00" * 128
    rows = [
        (["firmware-vendor Apple", "fake-apple-set-os 2", "fake-apple-properties 0x10000 200 40",
          "fake-edid active 0 256", "fake-memory-attribute", "log-disconnect-controller"],
         "efi=disable_early_pci_dma", "MacBookPro16,1", {},
         ["vendor,Apple Inc.", "version,Mac OS X 10.9"], 240, edid_bytes(128).hex(), True, ["0:1:1.0"]),
        (["firmware-vendor Apple", "remove-smbios-protocol", "fake-apple-set-os 1",
          "fake-apple-properties 0x20000 200 0", "fake-edid discovered 0 128", "log-disconnect-controller"],
         "no5lvl", "MacBookPro16,1", {"machine": "pc,smbios-entry-point-type=32"},
         ["version,Mac OS X 10.9"], 0, edid_bytes(128).hex(), False, []),
        (["firmware-vendor Apple", "fake-apple-set-os 2", "fake-edid active 0 0", "fake-edid discovered 0 128",
          "log-disconnect-controller"],
         "", "MacBookPro16,2", {}, [], 0, zeros, True, []),
        (["fake-apple-set-os 2", "fake-apple-properties 0x10000 64 0", "fake-edid active 0 100",
          "log-disconnect-controller"],
         "efi=disable_early_pci_dma efi=no_disable_early_pci_dma", "MacBookPro16,1", {}, [], 0, zeros, True, []),
    ]
    for n, (instructions, cmdline, product, options, set_os, properties, edid, level5, disconnected) in \
            enumerate(rows, 1):
        result = fixture_boot(a, instructions, cmdline, product, devices=BEHIND_BRIDGE, **options)
        expect_fixture_boot(result)
        f, p = result.fixture, result.probe
        if "remove-smbios-protocol" in instructions:
            expect(int(f.get("smbios_protocol_removed", "0")) >= 1, "the SMBIOS protocol stayed", result)
        calls = [c for c in f.all("apple_set_os_fake") if not c.startswith("installed")]
        expect(calls == set_os, f"row {n}: set-OS calls {calls}, not {set_os}", result)
        records = p.all("device_properties")
        if properties:
            expect(records == [f"{properties},{zlib.crc32(property_bytes(properties)):#010x}"],
                   f"row {n}: device_properties {records}", result)
        else:
            expect(records == [], f"row {n}: a type-5 record {records}", result)
        text = clean_serial_text(result.serial[0])
        version_message = "EFI stub: ERROR: Unsupported properties proto version" in text
        expect(version_message == (n == 2), f"row {n}: the properties version message: {version_message}", result)
        expect(p.get("edid") == edid, f"row {n}: edid {p.get('edid')}", result)
        logged = [d.split(",")[0] for d in f.all("disconnect_controller")]
        expect(logged == disconnected, f"row {n}: disconnected {logged}, not {disconnected}", result)
        listing = pci_listing(result)
        bridge_before = listing["0:0:6.0"][3]
        expect(listing["0:0:6.0"][2] == 0x604 and bridge_before & BUS_MASTER, "the listing's bridge", result)
        bridge_after = int(p.get("pci_bridge").split(",")[1], 16)
        wanted = bridge_before & ~BUS_MASTER if disconnected else bridge_before
        expect(bridge_after == wanted, f"row {n}: bridge command {bridge_after:#x}, not {wanted:#x}", result)
        cr3, entry0, nonzero, _ = p.get("entry_cr3").split(",")
        cr3, entry0 = int(cr3, 16), int(entry0, 16)
        if level5:
            expect(p.get("la57") == "1" and cr3 < FOUR_GIB and nonzero == "1", f"row {n}: entry {p.get('entry_cr3')}",
                   result)
            expect(entry0 == fixture_cr3(result) | LA57_TOP_FLAGS, f"row {n}: entry 0 {entry0:#x}", result)
            attributes = f.all("memory_attribute_fake")
            if "fake-memory-attribute" in instructions:
                page = cr3 - 0x1000
                expect(attributes[1:3] == [f"set,{page:#x},0x1000,0x20000", f"clear,{page:#x},0x1000,0x4000"],
                       f"row {n}: the trampoline page's protection {attributes[1:3]}", result)
        else:
            expect(p.get("la57") == "0" and cr3 & ~0xfff == fixture_cr3(result),
                   f"row {n}: la57={p.get('la57')} on {cr3:#x}", result)
        print(f"row {n}: set-OS {calls}, properties {records}, disconnected {logged}, "
              f"bridge {bridge_before:#x}->{bridge_after:#x}, la57={p.get('la57')} {result.duration:.1f}s")


def fixture_graphics(a, folder):
    """The fixture's graphics-output listing gives the handle order and the
    console-out mark: std VGA beside a second VGA and virtio-gpu (no
    framebuffer, as the listing shows): the console-out handle's device and
    mode are the ones described."""
    result = fixture_boot(a, [], "", "Standard PC", vga="std",
                          devices=["VGA,addr=9", "virtio-gpu-pci,addr=0xa"])
    expect_fixture_boot(result)
    gops = [line.split(",") for line in result.fixture.all("gop")]
    consoles = [g for g in gops if g[1] == "1"]
    expect(len(consoles) >= 1, f"no console-out handle: {gops}", result)
    blt_only = [g for g in gops if int(g[4], 16) == 0]
    expect(blt_only, f"virtio-gpu offers a framebuffer here: {gops}", result)
    console = consoles[0]
    kind, base, _ = result.probe.get("video").split(",")
    expect(kind == EFI_FRAMEBUFFER and int(base, 16) == int(console[4], 16),
           f"video {result.probe.get('video')}, the console-out handle's framebuffer is {console[4]}", result)
    width, height = (int(v) for v in result.probe.get("screen_lfb").split(",")[:2])
    modes = {(m.split(",")[0], m.split(",")[1]): m.split(",") for m in result.fixture.all("gop_mode")}
    current = modes[(console[0], console[2])]
    expect((width, height) == (int(current[2]), int(current[3])), f"screen {width}x{height}, not {current}", result)
    print(f"{len(gops)} graphics handles, console-out {console[0]} at {console[4]}, {len(blt_only)} without framebuffer")


SCENARIOS = {
    "graphics-and-paging": graphics_and_paging,
    "pci-roms": pci_roms,
    "pattern-and-key": pattern_and_key,
    "fixture-notebook": fixture_notebook,
    "fixture-graphics": fixture_graphics,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--image", "--probe"), optional=("--fixture",), folder_prefix="kimage-stub-devices-"))
