#!/usr/bin/env python3
"""Boots of kernel-image through real loaders in QEMU (the runner of
testing/qemu), each scenario one proof of the boot-protocol road: GRUB for
BIOS enters the 32-bit entry, the image moves itself, maps, decompresses,
places and relocates the probe kernel and jumps to it; the probe reports
what it was handed.

  boot_scenarios.py SCENARIO --image IMAGE --probe PROBE_ELF --faulty-images DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "qemu"))

from qemuboot import BootOptions, boot  # noqa: E402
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


def setup_entry_stub(a, folder):
    """SeaBIOS -kernel enters the 16-bit set-up, which is not built yet: it
    says so through the BIOS teletype (here on a serial graphics adapter),
    names the entries that do start the image, and halts instead of running
    into what follows."""
    result = boot(BootOptions(loader="seabios-kernel", image=a.image, cmdline=CMDLINE, vga="none", devices=["sga"],
                              accel="tcg", stop_on="System halted", timeout=60))
    expect_fatal_halt(result, "the 16-bit set-up is not built")
    expect("Start it through its 32-bit entry (GRUB's 32-bit kernel command)" in result.serial[0],
           "the message does not name the entries that start the image", result)


SCENARIOS = {
    "grub-bios-probe": grub_bios_probe,
    "memory-sizes": memory_sizes,
    "five-level-paging": five_level_paging,
    "faulty-payloads": faulty_payloads,
    "second-serial-port": second_serial_port,
    "grub-efi": grub_efi,
    "setup-entry-stub": setup_entry_stub,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--image", "--probe", "--faulty-images"),
                           folder_prefix="kimage-boot-"))
