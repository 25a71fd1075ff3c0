#!/usr/bin/env python3
"""Boots of kernel-image through real loaders in QEMU (the runner of
testing/qemu), each scenario one proof of the boot-protocol road: GRUB for
BIOS enters the 32-bit entry, the image moves itself, maps, decompresses,
places and relocates the probe kernel and jumps to it; the probe reports
what it was handed.

  boot_scenarios.py SCENARIO --image IMAGE --probe PROBE_ELF --faulty-images DIR
"""

import argparse
import json
import os
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "qemu"))

from qemuboot import BootOptions, boot  # noqa: E402

EXIT_VALUE_OK = 0x10
CMDLINE = "nokaslr earlyprintk=serial,ttyS0,115200"
HALTED = " -- System halted"
# Framed fatal messages as they reach the serial line ("\n" goes out as "\r\n").
FATAL = {
    "bad-elf-magic": "\r\n\r\nKernel is not a valid ELF file\r\n\r\n" + HALTED,
    "alignment-4k": "\r\n\r\nAlignment of LOAD segment isn't multiple of 2MB\r\n\r\n" + HALTED,
}


class Failure(Exception):
    pass


def expect(condition, what, result=None):
    if not condition:
        dump = json.dumps(result.to_json(), indent=2) if result is not None else ""
        raise Failure(f"{what}\n{dump}")


def probe_entry(path):
    """e_entry of the probe kernel: it is entered at the window's start
    (16 MiB, where GRUB loads the image) plus e_entry - 16 MiB."""
    with open(path, "rb") as f:
        header = f.read(64)
    return struct.unpack_from("<Q", header, 24)[0]


def random_initrd(folder, size=300 * 1024 + 17):
    path = os.path.join(folder, "initrd.bin")
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return path, len(data), f"0x{zlib.crc32(data):08x}"


def expect_probe_ok(result, a, cmdline=CMDLINE, window=0x1000000):
    """The probe ran to its end and found everything as it should be.
    window: where the loader put the image (GRUB for BIOS: at the preferred
    16 MiB); None for a loader that chooses, when any 2 MiB-aligned window
    at or above 16 MiB will do."""
    p = result.probe
    expect(p.ok, "the probe did not report done status=ok", result)
    expect(result.outcome == "exited" and result.debug_exit_value == EXIT_VALUE_OK,
           "QEMU did not end through the probe's isa-debug-exit", result)
    entry_offset = probe_entry(a.probe) - 0x1000000
    start = int(p.get("entry"), 16) - entry_offset
    if window is None:
        expect(start >= 0x1000000 and start % 0x200000 == 0, "entry is not at a window start", result)
    else:
        expect(start == window, "entry is not at the window start", result)
    expect(int(p.get("virt_offset"), 16) == 0, "virt_offset is not 0", result)
    expect(p.get("relocs", "bad").isdigit() and int(p.get("relocs")) > 0, "relocations not correct", result)
    # GRUB puts the image's path first, as BOOT_IMAGE=.
    reported = p.get("cmdline")
    expect(reported is not None and reported.startswith("BOOT_IMAGE=") and reported.endswith(" " + cmdline),
           "the command line did not arrive intact", result)
    expect(int(p.get("e820", "0")) >= 3, "no e820 memory map", result)
    expect(int(p.get("loadflags"), 16) & 0x02 == 0, "loadflags says randomized", result)


def expect_halt(result, message, port, ports):
    expect(result.outcome == "stopped", f"the boot did not stop at the halt ({result.outcome})", result)
    expect(result.halted_quietly and result.halted, "the processor was not seen halted", result)
    for n, text in enumerate(result.serial[:ports]):
        expect((message in text) == (n == port), f"the fatal message must show on COM{port + 1} only", result)
    expect(result.probe.status is None, "the probe must not run", result)


def grub_bios_probe(a, folder):
    """GRUB for BIOS, 512 MiB, an initial RAM disk: every fact of the probe's
    report, KVM where usable."""
    initrd, size, crc = random_initrd(folder)
    result = boot(BootOptions(loader="grub-bios", image=a.image, cmdline=CMDLINE, initrd=initrd, memory="512M"))
    expect_probe_ok(result, a)
    p = result.probe
    expect(p.get("initrd_size") == str(size), "initial RAM disk size differs", result)
    expect(p.get("initrd_crc32") == crc, "initial RAM disk content differs", result)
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
        expect_halt(result, message, 0, 1)


def second_serial_port(a, folder):
    """earlyprintk on ttyS1: the fatal message goes to COM2 and not to COM1."""
    image = os.path.join(a.faulty_images, "bad-elf-magic.img")
    result = boot(BootOptions(loader="grub-bios", image=image, cmdline="nokaslr earlyprintk=serial,ttyS1,115200",
                              serial_ports=2, accel="tcg", stop_on="System halted", timeout=60))
    expect_halt(result, FATAL["bad-elf-magic"], 1, 2)


def grub_efi(a, folder):
    """GRUB for UEFI (OVMF) loads the image where the firmware has room (not
    at 16 MiB) and enters its 32-bit entry too: the window follows the load
    address."""
    result = boot(BootOptions(loader="grub-efi", image=a.image, cmdline=CMDLINE, memory="512M", timeout=300))
    expect_probe_ok(result, a, window=None)


def setup_entry_stub(a, folder):
    """SeaBIOS -kernel enters the 16-bit set-up, which is not built yet: it
    says so through the BIOS teletype (here on a serial graphics adapter)
    and halts instead of running into what follows."""
    result = boot(BootOptions(loader="seabios-kernel", image=a.image, cmdline=CMDLINE, vga="none", devices=["sga"],
                              accel="tcg", stop_on="System halted", timeout=60))
    expect(result.outcome == "stopped" and result.halted_quietly, "the 16-bit entry did not halt quietly", result)
    expect("the 16-bit set-up is not built" in result.serial[0], "no message from the 16-bit entry", result)
    expect(result.probe.status is None, "the probe must not run", result)


SCENARIOS = {
    "grub-bios-probe": grub_bios_probe,
    "memory-sizes": memory_sizes,
    "five-level-paging": five_level_paging,
    "faulty-payloads": faulty_payloads,
    "second-serial-port": second_serial_port,
    "grub-efi": grub_efi,
    "setup-entry-stub": setup_entry_stub,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--image", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--faulty-images", required=True)
    a = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kimage-boot-") as folder:
        try:
            SCENARIOS[a.scenario](a, folder)
        except Failure as e:
            print(f"FAILED {a.scenario}: {e}", file=sys.stderr)
            return 1
    print(f"ok {a.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
