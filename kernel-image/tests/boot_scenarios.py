#!/usr/bin/env python3
"""Boots of kernel-image through real loaders in QEMU (the runner of
testing/qemu), each scenario one proof of the boot-protocol road: GRUB for
BIOS enters the 32-bit entry, the image moves itself, maps, decompresses,
places and relocates the probe kernel and jumps to it; the probe reports
what it was handed.

  boot_scenarios.py SCENARIO --image IMAGE --probe PROBE_ELF --faulty-images DIR
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "qemu"))

from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.firmware_log import seabios_e820_map  # noqa: E402
from qemuboot.framebuffer_pattern import pattern_mismatches  # noqa: E402
from qemuboot.key_input import keys_for_text  # noqa: E402
from qemuboot.guest_dumps import ppm_size  # noqa: E402
from qemuboot.scenario_harness import (  # noqa: E402
    expect, expect_fatal_halt, expect_kernel_as_linked, expect_probe_done, probe_window_start, random_initrd,
    run_scenarios)

CMDLINE = "nokaslr earlyprintk=serial,ttyS0,115200"
HALTED = " -- System halted"
# Framed fatal messages as they reach the serial line ("\n" goes out as "\r\n").
FATAL = {
    "bad-elf-magic": "\r\n\r\nKernel is not a valid ELF file\r\n\r\n" + HALTED,
    "alignment-4k": "\r\n\r\nAlignment of LOAD segment isn't multiple of 2MB\r\n\r\n" + HALTED,
}


def expect_probe_ok(result, a, cmdline=CMDLINE, window=0x1000000):
    """The probe ran to its end and found everything as it should be.
    window: where the loader put the image (GRUB for BIOS: at the preferred
    16 MiB); None for a loader that chooses, when any 2 MiB-aligned window
    at or above 16 MiB will do."""
    p = result.probe
    expect_probe_done(result)
    start = probe_window_start(result, a.probe)
    if window is None:
        expect(start >= 0x1000000 and start % 0x200000 == 0, "entry is not at a window start", result)
    else:
        expect(start == window, "entry is not at the window start", result)
    expect_kernel_as_linked(result)
    # GRUB puts the image's path first, as BOOT_IMAGE=.
    reported = p.get("cmdline")
    expect(reported is not None and reported.startswith("BOOT_IMAGE=") and reported.endswith(" " + cmdline),
           "the command line did not arrive intact", result)


def grub_bios_probe(a, folder):
    """GRUB for BIOS, 512 MiB, an initial RAM disk: every fact of the probe's
    report."""
    initrd, size, crc = random_initrd(folder)
    result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=CMDLINE, initrd=initrd, memory="512M"))
    expect_probe_ok(result, a)
    p = result.probe
    expect(p.get("initrd_size") == str(size), "initial RAM disk size differs", result)
    expect(p.get("initrd_crc32") == f"0x{crc:08x}", "initial RAM disk content differs", result)
    address = int(p.get("initrd_addr"), 16)
    expect(address != 0 and address % 4096 == 0 and address + size <= 0x7fffffff,
           "initial RAM disk address not where a loader may put it", result)
    expect(p.get("la57") == "0", "4-level paging expected on this CPU model", result)


def memory_sizes(a, folder):
    """The same boot with 512 MiB, 4 GiB and 8 GiB (memory above 4 GiB is
    only mapped on demand)."""
    counts = {}
    for memory in ("512M", "4G", "8G"):
        result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=CMDLINE, memory=memory, accel="tcg"))
        expect_probe_ok(result, a)
        counts[memory] = int(result.probe.get("e820"))
    expect(counts["8G"] > counts["512M"], f"the memory maps do not grow with memory: {counts}")


def five_level_paging(a, folder):
    """A processor with 5-level paging: the image switches to it, unless
    the command line says no5lvl."""
    for cmdline, la57 in ((CMDLINE, "1"), (CMDLINE + " no5lvl", "0")):
        result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=cmdline, cpu="qemu64,+la57",
                                  memory="1G", accel="tcg"))
        expect_probe_ok(result, a, cmdline)
        expect(result.probe.get("la57") == la57, f"{cmdline}: la57 is not {la57}", result)


def faulty_payloads(a, folder):
    """A payload with a bad ELF magic and one with 4 KiB alignment: the
    framed message and " -- System halted"; no reset."""
    for fault, message in FATAL.items():
        image = os.path.join(a.faulty_images, f"{fault}.img")
        result = boot(BootOptions(loader="grub-bios", image=image, cmdline=CMDLINE, accel="tcg",
                                  stop_on="System halted", timeout=60))
        expect_fatal_halt(result, message, 0, 1)


def second_serial_port(a, folder):
    """earlyprintk on ttyS1: the fatal message goes to COM2 and not to COM1."""
    image = os.path.join(a.faulty_images, "bad-elf-magic.img")
    result = boot(BootOptions(loader="grub-bios", image=image, cmdline="nokaslr earlyprintk=serial,ttyS1,115200",
                              serial_ports=2, accel="tcg", stop_on="System halted", timeout=60))
    expect_fatal_halt(result, FATAL["bad-elf-magic"], 1, 2)


def grub_efi(a, folder):
    """GRUB for UEFI (OVMF) loads the image where the firmware has room (not
    at 16 MiB) and enters its 32-bit entry too: the window follows the load
    address."""
    result = boot(BootOptions(loader="grub-efi", image=a.image, cmdline=CMDLINE, memory="512M", timeout=300))
    expect_probe_ok(result, a, window=None)


def seabios_kernel_probe(a, folder):
    """SeaBIOS -kernel enters the 16-bit set-up at 0x200 (type_of_loader
    0xb0) with the protected-mode image at 1 MiB: the set-up collects the
    memory map and the screen and enters the 32-bit entry, which moves the
    image so that the probe runs at 16 MiB. The e820 entries are SeaBIOS's
    own map, entry for entry, as its debug log shows it."""
    initrd, size, crc = random_initrd(folder)
    # "nokaslr": the load address is kept, so the move from 1 MiB to the
    # window at 16 MiB is what puts the probe there.
    cmdline = CMDLINE
    result = boot(BootOptions(loader="seabios-kernel", image=a.image, cmdline=cmdline, initrd=initrd,
                              accel="tcg", firmware_log=True))
    p = result.probe
    expect_probe_done(result)
    expect(probe_window_start(result, a.probe) == 0x1000000, "the probe does not run at 16 MiB", result)
    expect_kernel_as_linked(result)
    expect(p.get("type_of_loader") == "0xb0", "not entered by SeaBIOS's loader", result)
    expect(p.get("cmdline") == cmdline, "the command line did not arrive intact", result)
    expect(p.get("initrd_size") == str(size), "initial RAM disk size differs", result)
    expect(p.get("initrd_crc32") == f"0x{crc:08x}", "initial RAM disk content differs", result)
    firmware_map = seabios_e820_map(result.firmware_log or "")
    reported = [tuple(int(x, 0) for x in entry.split(",")) for entry in p.all("e820_entry")]
    expect(firmware_map and reported == firmware_map,
           f"the e820 entries {reported} are not SeaBIOS's map {firmware_map}", result)
    expect(p.get("e820") == str(len(firmware_map)), "e820_entries differs from the map", result)
    expect(p.get("vid_mode") == "0xf00", "vid_mode is not 0x0f00 (80x25)", result)
    expect((p.get("screen_cols"), p.get("screen_lines")) == ("80", "25"), "the screen is not 80x25", result)
    expect(p.get("screen_isVGA") == "0x1", "the VGA was not recognised", result)
    expect("Probing EDD (edd=off to disable)... ok" in result.serial[0], "no EDD progress on serial", result)


def setup_signature(a, folder):
    """A loader that loads only the old default of four set-up sectors (a
    copy of the image with setup_sects 0) gets the bell and the message
    from the set-up's first sectors, and a halt (here through the BIOS
    teletype on a serial graphics adapter)."""
    image = os.path.join(folder, "setup-sects-0.img")
    with open(a.image, "rb") as f:
        data = bytearray(f.read())
    data[0x1f1] = 0
    with open(image, "wb") as f:
        f.write(data)
    result = boot(BootOptions(loader="seabios-kernel", image=image, cmdline=CMDLINE, vga="none", devices=["sga"],
                              accel="tcg", stop_on="No setup signature found", timeout=60))
    expect(result.halted_quietly, f"the set-up did not halt ({result.outcome})", result)
    # The serial graphics adapter puts a carriage return before what it
    # draws at a new position.
    expect("\x07No setup signature found...\n" in result.serial[0].replace("\r", ""),
           "no bell and message on the teletype", result)


UNABLE = "Unable to boot - please use a kernel appropriate for your CPU.\r\n"
FEATURES = "This kernel requires the following features not present on the CPU:\r\n"
PAE_DISABLED = "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\r\n"


def processor_checks(a, folder):
    """Processors the kernel proper cannot run on: the set-up names why on
    the serial line and halts without a reset. A Pentium M that hides PAE
    gets the warning; with "forcepae" the set-up goes on instead, and the
    32-bit entry's own check, which wants PAE reported, stops silently."""
    cpu_intel_pm = "qemu64,vendor=GenuineIntel,family=6,model=13,-pae"
    rows = (
        ("qemu32", CMDLINE, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n" + UNABLE),
        ("qemu64,-cmov", CMDLINE, FEATURES + "cmov \r\n" + UNABLE),
        (cpu_intel_pm, CMDLINE, PAE_DISABLED + FEATURES + "pae \r\n" + UNABLE),
        (cpu_intel_pm, CMDLINE + " forcepae", "WARNING: Forcing PAE in CPU flags\r\n"),
    )
    for cpu, cmdline, text in rows:
        stop_on = "appropriate for your CPU" if text.endswith(UNABLE) else "Forcing PAE"
        result = boot(BootOptions(loader="seabios-kernel", image=a.image, cmdline=cmdline, cpu=cpu, accel="tcg",
                                  stop_on=stop_on, timeout=60))
        expect(text in result.serial[0], f"{cpu}: the set-up did not say {text!r}", result)
        expect(result.halted_quietly, f"{cpu}: no quiet halt ({result.outcome})", result)
        expect(not result.probe.pairs, f"{cpu}: the probe ran", result)
        if "forcepae" in cmdline:
            expect(PAE_DISABLED not in result.serial[0] and UNABLE not in result.serial[0],
                   "forcepae: the set-up refused the processor", result)


def raw_disk(folder, name, sectors, signature, boot_flag):
    """A raw disk of sectors sectors whose first sector carries signature
    at 0x1b8 and, when boot_flag, 0x55 0xaa at its end."""
    path = os.path.join(folder, name)
    first = bytearray(512)
    first[0x1b8:0x1bc] = signature.to_bytes(4, "little")
    if boot_flag:
        first[0x1fe:0x200] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(first)
        f.truncate(sectors * 512)
    return path


def disk_data(a, folder):
    """Two raw disks, only the first with a boot-sector flag: two EDD
    records (drives 0x80 and 0x81, sectors = file size / 512), both
    signatures, signature entries up to the first drive. "edd=skipmbr"
    keeps the records only, "edd=off" records nothing and prints nothing,
    "quiet" records everything without the progress text."""
    disks = [raw_disk(folder, "disk0.img", 4096, 0x11223344, True),
             raw_disk(folder, "disk1.img", 6144, 0x55667788, False)]
    probing = "Probing EDD (edd=off to disable)... ok"
    rows = (
        ("", 2, ["0x80,0x11223344", "0x81,0x55667788"], "1", True),
        (" edd=skipmbr", 2, [], "0", True),
        (" edd=off", 0, [], "0", False),
        (" quiet", 2, ["0x80,0x11223344", "0x81,0x55667788"], "1", False),
    )
    for extra, records, signatures, signature_entries, progress in rows:
        cmdline = CMDLINE + extra
        result = boot(BootOptions(loader="seabios-kernel", image=a.image, cmdline=cmdline, disks=disks, accel="tcg"))
        p = result.probe
        expect_probe_done(result)
        expect(p.get("eddbuf_entries") == str(records), f"{cmdline}: EDD records", result)
        if records:
            devices = [tuple(e.split(",")[::2]) for e in p.all("edd")]
            expect(devices == [("0x80", "4096"), ("0x81", "6144")], f"{cmdline}: EDD devices and sectors", result)
        expect(p.all("edd_mbr_sig") == signatures, f"{cmdline}: boot-sector signatures", result)
        expect(p.get("edd_mbr_sig_buf_entries") == signature_entries, f"{cmdline}: signature entries", result)
        expect((probing in result.serial[0]) == progress, f"{cmdline}: EDD progress text", result)


def text_modes(a, folder):
    """vid_mode (QEMU's loader writes "vga=" into it) chooses a VGA text
    mode by its number, its position in the mode list or (rows << 8) +
    columns; the probe sees the mode set and its geometry. An unknown
    number is named and the firmware's mode kept (0x0f04)."""
    rows = (
        ("0xf01", "0xf01", "50", ""),
        ("1", "0xf01", "50", ""),
        ("0x3250", "0xf01", "50", ""),
        ("0xf05", "0xf05", "30", ""),
        ("0xf07", "0xf07", "60", ""),
        # Named, then the menu, where Enter alone keeps the mode.
        ("0x1234", "0xf04", "25", "Undefined video mode number: 1234\r\n"),
    )
    for vga, vid_mode, lines, text in rows:
        cmdline = f"{CMDLINE} vga={vga}"
        keys = [(MENU_QUESTION, ["ret"])] if text else []
        result = boot(BootOptions(loader="seabios-kernel", image=a.image, cmdline=cmdline, accel="tcg", keys=keys))
        p = result.probe
        expect_probe_done(result)
        expect(p.get("vid_mode") == vid_mode, f"vga={vga}: vid_mode is not {vid_mode}", result)
        expect((p.get("screen_cols"), p.get("screen_lines")) == ("80", lines), f"vga={vga}: not 80x{lines}", result)
        expect(text in result.serial[0], f"vga={vga}: {text!r} missing", result)


PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n"
MENU_HEADER = "Mode: Resolution:  Type: "
MENU_QUESTION = 'Enter a video mode or "scan" to scan for additional modes: '
VGA_MENU_ENTRIES = ["0 F00   80x25      VGA   ", "1 F01   80x50      VGA   ", "2 F02   80x43      VGA   ",
                    "3 F03   80x28      VGA   ", "4 F05   80x30      VGA   ", "5 F06   80x34      VGA   ",
                    "6 F07   80x60      VGA   "]


def video_vesa(a, folder):
    """-vga std, "vga=0x317" (and 0x344, 32 bits per pixel with a reserved
    field): the set-up sets the VESA mode with its linear frame buffer and
    describes it in screen_info (the base and size SeaBIOS's VGA BIOS
    logs); the probe fills the frame buffer with its pattern
    ("probe.pattern") and halts, and the screendump shows it."""
    rows = (
        ("0x317", "1024,768,16,2048", "5,11,6,5,5,0,0,0"),
        ("0x344", "1024,768,32,4096", "8,16,8,8,8,0,8,24"),
    )
    for vga, geometry, colours in rows:
        result = boot(BootOptions(loader="seabios-kernel", image=a.image,
                                  cmdline=f"{CMDLINE} vga={vga} probe.pattern", accel="tcg", stop_on="PROBE done",
                                  timeout=120, screendump=True, firmware_log=True))
        p = result.probe
        expect(p.ok, f"vga={vga}: the probe did not report done status=ok", result)
        expect(result.halted_quietly, f"vga={vga}: the probe did not halt after its report ({result.outcome})", result)
        expect(p.get("vid_mode") == vga, f"vga={vga}: vid_mode differs", result)
        expect(p.get("screen_isVGA") == "0x23", f"vga={vga}: not a VESA linear frame buffer", result)
        expect(p.get("screen_lfb") == geometry, f"vga={vga}: not {geometry}", result)
        expect(p.get("screen_colours") == colours, f"vga={vga}: not the colour fields {colours}", result)
        log = clean_log(result.firmware_log)
        expect(f"VBE DISPI: lfb_addr={int(p.get('screen_lfb_base', '0'), 16):x}, "
               f"size {int(p.get('screen_lfb_size', '0')) // 16} MB" in log,
               f"vga={vga}: the frame buffer's base and size differ from SeaBIOS's", result)
        expect(p.get("pattern") == "drawn", f"vga={vga}: the probe drew no pattern", result)
        bad = pattern_mismatches(result.screendump or b"", p)
        expect(not bad, f"vga={vga}: the screendump differs from the pattern: {bad}", result)


def clean_log(text):
    return (text or "").replace("\r", "")


def serial_lines(result):
    return result.serial[0].replace("\r", "")


def video_menu(a, folder):
    """"vga=ask" driven by keys sent through QMP once each prompt shows on
    serial: Enter shows the menu (the VGA entries exact, VESA mode 0x117
    among the rest); "scan" tries every BIOS mode number from 0x14 to 0x7f
    (SeaBIOS's debug log names each mode set), finds only graphics modes
    there (0x6a, 800x600 in 16 colours, is set and left out), sets mode 3
    again and shows the same menu; "1234" is named as undefined and the
    menu comes back; "1" selects 80x50. Space at the prompt keeps the mode,
    and so do 30 clock seconds without a key: no key is sent, and the
    probe's report follows the prompt."""
    steps = [("or wait 30 sec", ["ret"]),
             (MENU_QUESTION, keys_for_text("scan") + ["ret"]),
             (MENU_QUESTION, keys_for_text("1234") + ["ret"]),
             (MENU_QUESTION, ["1", "ret"])]
    result = boot(BootOptions(loader="seabios-kernel", image=a.image, cmdline=CMDLINE + " vga=ask", accel="tcg",
                              keys=steps, timeout=180, firmware_log=True))
    p = result.probe
    expect_probe_done(result)
    expect(len(result.keys_sent) == len(steps), f"keys sent: {result.keys_sent}", result)
    text = serial_lines(result)
    expect(PROMPT in text, "no prompt", result)
    menus = text.split(MENU_HEADER)
    expect(len(menus) >= 4, "the menu was not shown three times", result)
    # menus[1] is the first menu, menus[2] the one after "scan".
    expect(menus[1].split(MENU_QUESTION)[0] == menus[2].split(MENU_QUESTION)[0],
           "the menu after scan differs from the one before", result)
    expect(" BIOS " not in menus[2], "a BIOS mode was listed", result)
    modes_set = [line.split()[-1] for line in clean_log(result.firmware_log).splitlines()
                 if line.startswith("set VGA mode ")]
    # SeaBIOS refuses every number but 0x6a (keeping its mode), so each
    # refused number is followed by the mode before it: 3, then 0x6a once
    # that graphics mode is set; mode 3 again at the end.
    expected = []
    for n in range(0x14, 0x80):
        expected += [n] if n == 0x6a else [n, 0x6a if n > 0x6a else 3]
    expected.append(3)
    tried = [int(m, 16) for m in modes_set]
    start = tried.index(0x14) if 0x14 in tried else len(tried)
    expect(tried[start:start + len(expected)] == expected,
           f"the scan did not set the modes 0x14 to 0x7f and mode 3 again as expected: {modes_set}", result)
    for entry in VGA_MENU_ENTRIES:
        expect(entry in menus[-1], f"menu entry {entry!r} missing", result)
    expect("317 1024x768x16  VESA  " in menus[-1], "no VESA mode 0x317 in the menu", result)
    expect(MENU_QUESTION + "scan\n" in text, "scan was not echoed", result)
    expect(MENU_QUESTION + "1234\nUndefined video mode number: 1234\n" + MENU_HEADER in text,
           "1234 was not named as undefined before the menu", result)
    expect(MENU_QUESTION + "1\n" in text, "1 was not echoed", result)
    expect(p.get("vid_mode") == "0xf01", "vid_mode is not 0x0f01", result)
    expect((p.get("screen_cols"), p.get("screen_lines")) == ("80", "50"), "the screen is not 80x50", result)

    # "scan", then Enter: the mode kept is the firmware's mode 3 that the
    # scan set again (the last mode SeaBIOS sets), with its 80x25 text.
    keys = [("or wait 30 sec", ["ret"]), (MENU_QUESTION, keys_for_text("scan") + ["ret"]), (MENU_QUESTION, ["ret"])]
    result = boot(BootOptions(loader="seabios-kernel", image=a.image, cmdline=CMDLINE + " vga=ask", accel="tcg",
                              keys=keys, timeout=180, firmware_log=True))
    p = result.probe
    expect_probe_done(result)
    expect(len(result.keys_sent) == len(keys), f"scan, then Enter: keys sent: {result.keys_sent}", result)
    modes_set = [line.split()[-1] for line in clean_log(result.firmware_log).splitlines()
                 if line.startswith("set VGA mode ")]
    expect(modes_set[-3:] == ["7f", "6a", "3"], f"scan, then Enter: not mode 3 at the end: {modes_set}", result)
    expect((p.get("vid_mode"), p.get("screen_mode"), p.get("screen_cols"), p.get("screen_lines"))
           == ("0xf04", "0x3", "80", "25"), "scan, then Enter: not the firmware's 80x25 mode 3", result)

    for keys, what in (([("or wait 30 sec", ["spc"])], "space"), ([], "30 clock seconds")):
        result = boot(BootOptions(loader="seabios-kernel", image=a.image, cmdline=CMDLINE + " vga=ask", accel="tcg",
                                  keys=keys, timeout=240))
        p = result.probe
        expect_probe_done(result)
        text = serial_lines(result)
        expect(len(result.keys_sent) == len(keys), f"{what}: keys sent: {result.keys_sent}", result)
        expect(PROMPT in text and text.index(PROMPT) < text.index("PROBE "), f"{what}: no prompt before the report",
               result)
        expect(MENU_HEADER not in text, f"{what}: a menu was shown", result)
        expect(p.get("vid_mode") == "0xf04", f"{what}: vid_mode is not 0x0f04", result)
        expect((p.get("screen_cols"), p.get("screen_lines")) == ("80", "25"), f"{what}: not 80x25", result)


def grub_bios_16bit(a, folder):
    """GRUB for BIOS with its 16-bit kernel and initial RAM disk commands,
    which enter the 16-bit set-up: the probe runs with GRUB's loader type,
    the command line and the initial RAM disk intact."""
    initrd, size, crc = random_initrd(folder)
    result = boot(BootOptions(loader="grub-bios", kind="kernel-image-16", image=a.image, cmdline=CMDLINE,
                              initrd=initrd, accel="tcg"))
    expect_probe_ok(result, a)
    p = result.probe
    expect(p.get("type_of_loader") == "0x72", "not entered by GRUB", result)
    expect(p.get("initrd_size") == str(size), "initial RAM disk size differs", result)
    expect(p.get("initrd_crc32") == f"0x{crc:08x}", "initial RAM disk content differs", result)


def text_rows(memory, columns=80, lines=25):
    """The character bytes of a text screen dump, one string per row."""
    return ["".join(chr(memory[(y * columns + x) * 2]) for x in range(columns)) for y in range(lines)]


def text_screen_cursor(a, folder):
    """The firmware's 80x25 mode kept (vga=0x0f04), and 80x50 set
    (vga=0x0f01), which clears the screen: the set-up puts the saved text
    back, so SeaBIOS's lines and the set-up's own "Probing EDD" line are
    still there, and the cursor it writes back puts the decompressor's fatal
    message below that line, not over it (text memory saved with pmemsave
    at the stop); the display is 720x400 (screendump)."""
    image = os.path.join(a.faulty_images, "bad-elf-magic.img")
    for vga, lines in (("0xf04", 25), ("0xf01", 50)):
        result = boot(BootOptions(loader="seabios-kernel", image=image, cmdline=f"{CMDLINE} vga={vga}", accel="tcg",
                                  stop_on="System halted", timeout=60, screendump=True,
                                  memory_dumps=[(0xb8000, 80 * lines * 2)]))
        expect_fatal_halt(result, FATAL["bad-elf-magic"], 0, 1)
        rows = text_rows(result.memory_dumps.get(0xb8000, bytes(80 * lines * 2)), lines=lines)
        probing = [y for y, row in enumerate(rows) if row.startswith("Probing EDD (edd=off to disable)... ok")]
        fatal = [y for y, row in enumerate(rows) if row.startswith("Kernel is not a valid ELF file")]
        expect(probing and fatal and fatal[0] > probing[0],
               f"vga={vga}: the fatal message is not below the set-up's line:\n" + "\n".join(rows), result)
        expect(any(row.startswith("SeaBIOS") for row in rows[:probing[0] if probing else 0]),
               f"vga={vga}: SeaBIOS's lines are gone:\n" + "\n".join(rows), result)
        expect(result.screendump is not None and ppm_size(result.screendump) == (720, 400),
               f"vga={vga}: the screendump is not the 720x400 text display", result)


KASLR_CMDLINE = "earlyprintk=serial,ttyS0,115200"


def e820_ram(result):
    """The usable RAM entries of the probe's e820 report: [(start, end)]."""
    ram = []
    for entry in result.probe.all("e820_entry"):
        start, size, kind = entry.split(",")
        if kind == "1":
            ram.append((int(start, 16), int(start, 16) + int(size, 16)))
    return ram


def expect_randomized(result, a, size, excluded=()):
    """The probe ran at a randomized placement: loadflags bit 1 set, a
    2 MiB-aligned physical start at or above 16 MiB inside one e820 RAM
    entry and clear of the excluded ranges [(start, end)], a 2 MiB-multiple
    virtual offset with the kernel's end at or below 1 GiB, and the root
    pointer the probe finds itself. Returns (physical, virtual offset)."""
    p = result.probe
    expect_probe_done(result)
    expect(int(p.get("loadflags"), 16) & 0x02, "loadflags bit 1 is clear", result)
    start = probe_window_start(result, a.probe)
    expect(start >= 0x1000000 and start % 0x200000 == 0, f"physical start {start:#x} misplaced", result)
    expect(any(s <= start and start + size <= e for s, e in e820_ram(result)),
           f"physical start {start:#x} outside every e820 RAM entry", result)
    for s, e in excluded:
        expect(start + size <= s or start >= e, f"kernel at {start:#x} overlaps [{s:#x}, {e:#x})", result)
    offset = int(p.get("virt_offset"), 16)
    expect(offset % 0x200000 == 0 and 0x1000000 + offset + size <= 0x40000000, f"virt_offset {offset:#x}", result)
    expect(p.get("acpi_rsdp") == p.get("acpi_rsdp_scan") and int(p.get("acpi_rsdp"), 16) != 0,
           "acpi_rsdp differs from the probe's own scan", result)
    return start, offset


def probe_size(probe):
    """The 2 MiB-rounded span of the probe's loadable segments."""
    with open(probe, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    low, high = None, 0
    for i in range(phnum):
        kind, _, _, _, paddr, _, memsz, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if kind == 1:
            low = paddr if low is None else min(low, paddr)
            high = max(high, paddr + memsz)
    return (high - low + 0x1fffff) & ~0x1fffff


def kaslr_bios(a, folder):
    """GRUB for BIOS, 4 GiB, a 64 MiB initial RAM disk, a processor with
    RDRAND and a virtio-rng device: every boot randomizes both addresses,
    and they differ between boots."""
    initrd, size, _ = random_initrd(folder, 64 * 1024 * 1024)
    kernel = probe_size(a.probe)
    seen = set()
    for _ in range(3):
        result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=KASLR_CMDLINE, initrd=initrd,
                                  memory="4G", cpu="max", accel="tcg", devices=["virtio-rng-pci"], timeout=300))
        p = result.probe
        initrd_at = int(p.get("initrd_addr"), 16)
        record = int(p.get("boot_params"), 16)
        line = int(p.get("cmdline_addr"), 16)
        seen.add(expect_randomized(result, a, kernel, [(initrd_at, initrd_at + size), (record, record + 4096),
                                                       (line, line + len(KASLR_CMDLINE) + 64)]))
    expect(len({s for s, _ in seen}) > 1 and len({o for _, o in seen}) > 1,
           f"placements did not vary between boots: {sorted(seen)}")


def kaslr_options(a, folder):
    """The options the placement honours, one boot each: "nokaslr" keeps
    the window start with its warning; mem=1G, memmap=64M$0x40000000 and
    hugepagesz=1G hugepages=2 never place the kernel in what they exclude;
    five reservations in one memmap argument keep the window start with a
    random virtual offset."""
    kernel = probe_size(a.probe)
    result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=CMDLINE, memory="1G", accel="tcg"))
    expect_probe_ok(result, a)
    expect("KASLR disabled: 'nokaslr' on cmdline." in result.serial[0], "no nokaslr warning", result)
    cases = (
        ("mem=1G", [(0x40000000, 1 << 48)]),
        ("memmap=64M$0x40000000", [(0x40000000, 0x44000000)]),
        # QEMU's 4 GiB: RAM below 3 GiB and [4 GiB, 5 GiB); the whole
        # gigabytes kept are [1 GiB, 2 GiB) and [4 GiB, 5 GiB).
        ("hugepagesz=1G hugepages=2", [(0x40000000, 0x80000000), (0x100000000, 0x140000000)]),
    )
    for option, excluded in cases:
        for _ in range(2):
            result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=f"{KASLR_CMDLINE} {option}",
                                      memory="4G", cpu="max", accel="tcg", timeout=300))
            expect_randomized(result, a, kernel, excluded)
    five = "memmap=1M$0x50000000,1M$0x51000000,1M$0x52000000,1M$0x53000000,1M$0x54000000"
    result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=f"{KASLR_CMDLINE} {five}", memory="2G",
                              cpu="max", accel="tcg", timeout=300))
    expect_probe_done(result)
    expect("Physical KASLR disabled: no suitable memory region!" in result.serial[0], "no disabled warning", result)
    expect(probe_window_start(result, a.probe) == 0x1000000, "the kernel left the window start", result)
    expect(int(result.probe.get("loadflags"), 16) & 0x02, "loadflags bit 1 is clear", result)


def kaslr_grub_efi(a, folder):
    """GRUB for UEFI (OVMF): the kernel is randomized into conventional
    memory of the firmware's map when the record carries one (EL64), else
    into e820 RAM, and the root pointer comes from the firmware."""
    kernel = probe_size(a.probe)
    result = boot(BootOptions(loader="grub-efi", image=a.image, cmdline=KASLR_CMDLINE, memory="1G", timeout=300))
    p = result.probe
    expect_probe_done(result)
    expect(int(p.get("loadflags"), 16) & 0x02, "loadflags bit 1 is clear", result)
    start = probe_window_start(result, a.probe)
    expect(start % 0x200000 == 0, f"physical start {start:#x} misplaced", result)
    if p.get("efi_loader") == "EL64":
        conventional = []
        for entry in p.all("efi_memmap_entry"):
            kind, first, pages, _ = entry.split(",")
            if kind == "7":
                conventional.append((int(first, 16), int(first, 16) + int(pages, 16) * 4096))
        conventional.sort()
        merged = []
        for s, e in conventional:
            if merged and merged[-1][1] == s:
                merged[-1] = (merged[-1][0], e)
            else:
                merged.append((s, e))
        expect(any(s <= start and start + kernel <= e for s, e in merged),
               f"physical start {start:#x} outside the map's conventional memory", result)
    else:
        expect(any(s <= start and start + kernel <= e for s, e in e820_ram(result)),
               f"physical start {start:#x} outside every e820 RAM entry", result)
    expect(int(p.get("acpi_rsdp", "0"), 16) != 0, "no ACPI root pointer", result)
    if p.get("efi_loader") == "EL64":
        expect(p.get("acpi_rsdp") == p.get("efi_acpi20"), "acpi_rsdp is not the firmware's ACPI 2.0 table", result)
        listed = dict(t.split(",") for t in p.all("efi_config_table"))
        expect(listed.get("8868e871-e4f1-11d3-bc22-0080c73c8881") == p.get("acpi_rsdp"),
               "acpi_rsdp is not the ACPI 2.0 table of the configuration-table list", result)


def relocation_outside_span(a, folder):
    """Payloads with a relocation outside the kernel halt with their framed
    message once the virtual offset is not 0 (relocations are applied only
    then); a boot that drew offset 0 is repeated."""
    for width in ("32", "64"):
        image = os.path.join(a.faulty_images, f"relocation{width}-outside-span.img")
        message = f"\r\n\r\n{width}-bit relocation outside of kernel!\r\n\r\n\r\n" + HALTED
        for attempt in range(4):
            result = boot(BootOptions(loader="grub-bios", image=image, cmdline=KASLR_CMDLINE, cpu="max", accel="tcg",
                                      stop_on="System halted", timeout=120))
            if result.outcome == "stopped" or attempt == 3:
                break
        expect_fatal_halt(result, message)


def kaslr_numa(a, folder):
    """Two NUMA nodes and memory-hotplug slots: QEMU's SRAT lists the
    nodes' memory as fixed and the hotplug area as hot-pluggable; the boot
    stays randomized inside the nodes' RAM, without a warning."""
    kernel = probe_size(a.probe)
    numa = ["-object", "memory-backend-ram,id=m0,size=2G", "-object", "memory-backend-ram,id=m1,size=2G",
            "-numa", "node,nodeid=0,memdev=m0", "-numa", "node,nodeid=1,memdev=m1"]
    for _ in range(2):
        result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=KASLR_CMDLINE,
                                  memory="4G,slots=2,maxmem=8G", cpu="max", accel="tcg", extra_args=numa,
                                  timeout=300))
        expect_randomized(result, a, kernel)
        expect("KASLR disabled" not in result.serial[0], "a placement warning", result)


def kaslr_reserved(a, folder):
    """Reservations that leave the placement one choice: "memmap=" over the
    image's whole window from 16 MiB and "mem=" one kernel above it leave
    exactly one slot, and the kernel lands there every time (no initial RAM
    disk); "memmap=" over all RAM below 4 GiB from 16 MiB puts it above
    4 GiB, which the 32-bit entry's map does not reach (the page-fault
    handler maps it)."""
    from uefi_boot_scenarios import allocation_size, image_facts
    kernel = probe_size(a.probe)
    needed = allocation_size(image_facts(a.kimage, a.image))  # what the placement asks room for
    with open(a.image, "rb") as f:
        f.seek(0x260)
        init_size, = struct.unpack("<I", f.read(4))
    reserved = (init_size + 0x1fffff) & ~0x1fffff
    slot = 0x1000000 + reserved
    option = f"memmap={reserved >> 20}M${0x1000000:#x} mem={(slot + needed) >> 20}M"
    for _ in range(2):
        result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=f"{KASLR_CMDLINE} {option}",
                                  memory="1G", cpu="max", accel="tcg", timeout=300))
        start, _ = expect_randomized(result, a, kernel)
        expect(start == slot, f"{option}: the kernel is at {start:#x}, not in the one slot {slot:#x}", result)
        expect("KASLR disabled" not in result.serial[0], "a placement warning", result)
    # QEMU's 4 GiB: RAM below 3 GiB and [4 GiB, 5 GiB).
    option = "memmap=3056M$16M"
    result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=f"{KASLR_CMDLINE} {option}", memory="4G",
                              cpu="max", accel="tcg", timeout=300))
    start, _ = expect_randomized(result, a, kernel)
    expect(0x100000000 <= start and start + kernel <= 0x140000000, f"{option}: the kernel is at {start:#x}", result)
    print(f"{option}: placed at {start:#x}")


SCENARIOS = {
    "grub-bios-probe": grub_bios_probe,
    "memory-sizes": memory_sizes,
    "five-level-paging": five_level_paging,
    "faulty-payloads": faulty_payloads,
    "second-serial-port": second_serial_port,
    "grub-efi": grub_efi,
    "seabios-kernel-probe": seabios_kernel_probe,
    "setup-signature": setup_signature,
    "processor-checks": processor_checks,
    "disk-data": disk_data,
    "text-modes": text_modes,
    "video-vesa": video_vesa,
    "video-menu": video_menu,
    "grub-bios-16bit": grub_bios_16bit,
    "text-screen-cursor": text_screen_cursor,
    "kaslr-bios": kaslr_bios,
    "kaslr-options": kaslr_options,
    "kaslr-grub-efi": kaslr_grub_efi,
    "relocation-outside-span": relocation_outside_span,
    "kaslr-numa": kaslr_numa,
    "kaslr-reserved": kaslr_reserved,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--image", "--probe", "--faulty-images"),
                           optional=("--kimage",), folder_prefix="kimage-boot-"))
