"""qemu-boot: the runner from the command line.

Exit status: 0 when the probe reported "done status=ok", 1 when the boot ran
but the report did not say so, 2 when the boot could not be set up.
"""

import argparse
import json
import signal
import sys

from .boot import LOADER_KINDS, BootOptions, boot
from .given_disk import BootEntry
from .tools import RunnerError


def _parser():
    p = argparse.ArgumentParser(prog="qemu-boot", description="Boot an image in QEMU through a named loader "
                                "and print the probe report.")
    p.add_argument("--loader", required=True, choices=list(LOADER_KINDS))
    p.add_argument("--image", required=True, help="the image (kernel image, Multiboot ELF or EFI application)")
    p.add_argument("--kind", default="kernel-image", choices=["kernel-image", "multiboot", "efi-app", "disk"],
                   help="what the image is (default: kernel-image, the boot image; disk for seabios-disk "
                   "and ovmf-given-disk)")
    p.add_argument("--cmdline", help="command line / load options (default: none at all)")
    p.add_argument("--initrd", help="initial RAM disk file")
    p.add_argument("--memory", default="512M", help="guest memory, QEMU -m syntax (default 512M)")
    p.add_argument("--cpu", help="CPU model, e.g. max or qemu64,+la57")
    p.add_argument("--smp", type=int, default=1)
    p.add_argument("--timeout", type=float, default=120.0, help="seconds for the whole boot (default 120)")
    p.add_argument("--serial-ports", type=int, default=1, help="number of serial ports (COM1 holds the report)")
    p.add_argument("--device", action="append", default=[], help="extra -device value (repeatable)")
    p.add_argument("--secure-boot", action="store_true", help="Secure Boot OVMF with the snakeoil key store")
    p.add_argument("--sign", action="store_true", help="sign the EFI image with the snakeoil test key")
    p.add_argument("--tpm", choices=["tis", "crb"], help="add a swtpm TPM 2.0 with this interface")
    p.add_argument("--accel", default="tcg", choices=["auto", "kvm", "tcg"],
                   help="accelerator (default tcg; auto: KVM on the SeaBIOS roads where usable)")
    p.add_argument("--machine", help="QEMU machine (default pc, q35 with SMM under Secure Boot)")
    p.add_argument("--vga", default="std", help="display adapter model (default std; none for none)")
    p.add_argument("--stop-on", help="stop once this text appears on a serial port and the guest stays up")
    p.add_argument("--settle", type=float, default=2.0, help="seconds to watch after --stop-on matched")
    p.add_argument("--helper", help="boot-entry-writer.efi (ovmf-disk with --cmdline; default: $MALVEN_QEMU_EFI_HELPER)")
    p.add_argument("--fixture", help="firmware-fixture.efi (loader fixture; default: $MALVEN_FIRMWARE_FIXTURE)")
    p.add_argument("--fixture-instructions", help="file of the fixture's instructions (loader fixture)")
    p.add_argument("--boot-entry", metavar="PART:PATH[:LABEL]",
                   help="ovmf-given-disk: boot through a firmware entry for PATH on partition PART")
    p.add_argument("--disk-writable", action="store_true", help="let the guest write the given disk")
    p.add_argument("--json", action="store_true", help="print the whole result as JSON")
    return p


def _boot_entry(text):
    if text is None:
        return None
    part, _, rest = text.partition(":")
    path, _, label = rest.partition(":")
    if not part.isdigit() or not path:
        raise SystemExit(f"qemu-boot: --boot-entry wants PART:PATH[:LABEL], not {text!r}")
    return BootEntry(path, int(part), label) if label else BootEntry(path, int(part))


def main(argv=None):
    # A terminated runner still removes its folder and stops QEMU.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    args = _parser().parse_args(argv)
    instructions = ""
    if args.fixture_instructions:
        with open(args.fixture_instructions) as f:
            instructions = f.read()
    options = BootOptions(loader=args.loader, image=args.image, kind=args.kind, cmdline=args.cmdline,
                          initrd=args.initrd, memory=args.memory, cpu=args.cpu, smp=args.smp, timeout=args.timeout,
                          serial_ports=args.serial_ports, devices=args.device, secure_boot=args.secure_boot,
                          sign=args.sign, tpm=args.tpm, accel=args.accel, machine=args.machine, vga=args.vga,
                          stop_on=args.stop_on, settle=args.settle, helper=args.helper,
                          boot_entry=_boot_entry(args.boot_entry), disk_writable=args.disk_writable,
                          fixture=args.fixture, fixture_instructions=instructions)
    try:
        result = boot(options)
    except RunnerError as error:
        print(f"qemu-boot: {error}", file=sys.stderr)
        return 2
    if args.json:
        json.dump(result.to_json(), sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        for key, value in result.fixture.pairs:
            print(f"FIXTURE {key}={value}")
        for key, value in result.probe.pairs:
            print(f"{key}={value}")
        halted = {True: ", processor halted", False: ", processor running", None: ""}[result.halted]
        print(f"# {result.outcome} after {result.duration:.1f}s under {result.accelerator}"
              f" (QEMU status {result.exit_status}{halted})")
        for number, text in enumerate(result.serial[1:], start=2):
            print(f"# COM{number}: {text!r}")
        for line in result.qemu_stderr.splitlines():
            print(f"# QEMU: {line}")
    return 0 if result.probe.ok else 1
