#!/usr/bin/env python3
"""Boots of the runner's self-test payloads through every loader.

Each scenario proves one piece of the runner's plumbing with a real loader
and firmware: command line and initial RAM disk delivery, memory and CPU
options, the accelerator choice, serial ports, how a run ends (exit, reset,
quiet halt), the firmware boot entry with load options, TPM and Secure Boot.

  boot_selftest.py SCENARIO --multiboot ELF --efi-app EFI [--helper EFI]
"""

import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.esp_fat import copy_disk_with_fat_esp  # noqa: E402
from qemuboot.given_disk import BootEntry, gpt_partition  # noqa: E402
from qemuboot.scenario_harness import (  # noqa: E402
    EXIT_VALUE_OK, expect, expect_on_port_only, expect_probe_done, random_initrd, run_scenarios)

# Configuration table that the firmware installs when it found a TPM 2.0.
TCG2_FINAL_EVENTS_TABLE = "1e2ed096-30e2-4254-bd89-863bbef82325"


def expect_initrd(result, size, crc):
    expect(result.probe.get("initrd_size") == str(size), "initial RAM disk size differs", result)
    expect(result.probe.get("initrd_crc32") == f"0x{crc:x}", "initial RAM disk content differs", result)


def seabios_multiboot(a, folder):
    """QEMU -kernel under SeaBIOS with the default accelerator (TCG):
    command line (QEMU puts the file name first), module, memory size, exit
    value."""
    initrd, size, crc = random_initrd(folder)
    cmdline = 'a="b c" -- x=1'
    result = boot(BootOptions(loader="seabios-kernel", kind="multiboot", image=a.multiboot, cmdline=cmdline,
                              initrd=initrd, memory="512M"))
    expect_probe_done(result, "the payload")
    expect(result.accelerator == "tcg", "a boot that names no accelerator must run under TCG", result)
    expect(result.probe.get("cmdline") == f"{a.multiboot} {cmdline}", "command line differs", result)
    expect_initrd(result, size, crc)
    # SeaBIOS keeps a little below the top of RAM for itself.
    upper = int(result.probe.get("mem_upper_kib", "0"))
    expect(511 * 1024 - 1024 <= upper <= 511 * 1024, "memory size not 512 MiB", result)


def endings(a, folder):
    """Reset, quiet halt (stopped on a text, or at the timeout), and a fatal
    message that goes to the second port only."""
    cases = [
        # cmdline, ports, stop_on, timeout, outcome, port that shows the halt
        ("selftest=halt2", 2, "System halted", 60, "stopped", 1),
        ("selftest=halt", 2, None, 10, "timeout", 0),
        ("selftest=reset", 1, None, 60, "reset", None),
    ]
    for cmdline, ports, stop_on, timeout, outcome, halt_port in cases:
        result = boot(BootOptions(loader="seabios-kernel", kind="multiboot", image=a.multiboot, cmdline=cmdline,
                                  serial_ports=ports, stop_on=stop_on, timeout=timeout, accel="tcg"))
        expect(result.probe.get("hello") == "1" and result.probe.status is None,
               f"{cmdline}: the payload did not run to its ending", result)
        expect(result.outcome == outcome, f"{cmdline}: outcome {result.outcome}, wanted {outcome}", result)
        expect(len(result.serial) == ports, f"{cmdline}: not one capture per port", result)
        if halt_port is None:
            expect(not result.halted_quietly, f"{cmdline}: a reset must not look like a halt", result)
            continue
        expect(result.halted_quietly and result.halted, f"{cmdline}: processor not seen halted", result)
        expect_on_port_only(result, "System halted", halt_port, what=f"{cmdline}: the fatal message")


def grub_bios_multiboot(a, folder):
    """GRUB for BIOS from a rescue ISO: words of the command line, module,
    and a CPU model with 5-level paging, which moves the boot to TCG."""
    initrd, size, crc = random_initrd(folder)
    cmdline = "nokaslr earlyprintk=serial,ttyS0,115200 -- x=1"
    result = boot(BootOptions(loader="grub-bios", kind="multiboot", image=a.multiboot, cmdline=cmdline,
                              initrd=initrd, cpu="qemu64,+la57", memory="256M"))
    expect_probe_done(result, "the payload")
    expect(result.accelerator == "tcg", "5-level paging must run under TCG", result)
    expect(result.probe.get("cmdline") == cmdline, "command line differs", result)
    expect(result.probe.get("la57_cpu") == "1", "CPU model without 5-level paging", result)
    expect_initrd(result, size, crc)
    upper = int(result.probe.get("mem_upper_kib", "0"))
    expect(255 * 1024 - 1024 <= upper <= 255 * 1024, "memory size not 256 MiB", result)


def grub_efi_chainload(a, folder):
    """GRUB for UEFI under OVMF chain-loads the application with its
    command line as load options, quotes and "--" intact."""
    cmdline = 'a="b c" -- x=1'
    result = boot(BootOptions(loader="grub-efi", kind="efi-app", image=a.efi_app, cmdline=cmdline))
    expect_probe_done(result, "the payload")
    expect(result.accelerator == "tcg", "OVMF must run under TCG", result)
    expect(result.probe.get("cmdline") == cmdline, "load options differ", result)


def ovmf_kernel(a, folder):
    """OVMF's own -kernel: load options from -append, extra device, SMP."""
    cmdline = 'console=ttyS0 q="1 2"'
    result = boot(BootOptions(loader="ovmf-kernel", kind="efi-app", image=a.efi_app, cmdline=cmdline,
                              devices=["virtio-rng-pci"], smp=2))
    expect_probe_done(result, "the payload")
    expect(result.probe.get("cmdline") == cmdline, "load options differ", result)
    expect(result.probe.get("secure_boot") == "0", "Secure Boot must be off", result)


def ovmf_disk(a, folder):
    """BOOTX64.EFI on a GPT disk: without a command line the firmware's own
    removable-media boot; with one, a firmware boot entry whose load options
    the firmware hands over (UTF-16, so "é" arrives as one character)."""
    for cmdline in (None, 'x="y z" é -- w'):
        result = boot(BootOptions(loader="ovmf-disk", kind="efi-app", image=a.efi_app, cmdline=cmdline,
                                  helper=a.helper))
        expect_probe_done(result, "the payload")
        expect(result.probe.get("cmdline") == (cmdline or ""), f"load options differ for {cmdline!r}", result)
        expect((result.setup_serial is not None) == (cmdline is not None),
               "the boot entry run must happen exactly when a command line is given", result)


def systemd_boot_tpm(a, folder):
    """systemd-boot starts the entry's EFI program with the entry's options;
    a swtpm TPM 2.0 reaches the firmware (it publishes its event table)."""
    cmdline = "sd.option=1 -- tail"
    result = boot(BootOptions(loader="systemd-boot", kind="efi-app", image=a.efi_app, cmdline=cmdline, tpm="tis"))
    expect_probe_done(result, "the payload")
    expect(result.probe.get("cmdline") == cmdline, "entry options differ", result)
    expect(TCG2_FINAL_EVENTS_TABLE in result.probe.all("efi_table"), "the firmware saw no TPM", result)


def secure_boot(a, folder):
    """Secure Boot with the snakeoil store: the unsigned application is
    refused by the firmware, the signed one runs with SecureBoot=1 (and its
    boot entry helper, signed by the runner, is accepted too)."""
    refused = boot(BootOptions(loader="ovmf-disk", kind="efi-app", image=a.efi_app, secure_boot=True,
                               stop_on="Access Denied", settle=1.0))
    expect(not refused.probe.pairs, "the unsigned application ran", refused)
    expect(refused.outcome == "stopped" and "Access Denied" in refused.serial[0],
           "the firmware did not refuse the unsigned application", refused)

    cmdline = "signed=1"
    signed = boot(BootOptions(loader="ovmf-disk", kind="efi-app", image=a.efi_app, secure_boot=True, sign=True,
                              cmdline=cmdline, helper=a.helper))
    expect_probe_done(signed, "the payload")
    expect(signed.probe.get("secure_boot") == "1", "Secure Boot not enforced", signed)
    expect(signed.probe.get("cmdline") == cmdline, "load options differ", signed)


def boot_sector_disk(path, message):
    """A 1 MiB raw disk whose boot sector prints message on COM1 and leaves
    through isa-debug-exit with the probes' value (16-bit code at 0:7C00)."""
    code = bytearray([
        0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0xFC,   # cli; xor ax,ax; mov ds,ax; cld
        0xBA, 0xF8, 0x03,                     # mov dx,0x3f8
        0xBE, 0x00, 0x00,                     # mov si,message (set below)
        0xAC, 0x84, 0xC0, 0x74, 0x03,         # next: lodsb; test al,al; jz done
        0xEE, 0xEB, 0xF8,                     # out dx,al; jmp next
        0xBA, 0xF4, 0x00, 0xB0, EXIT_VALUE_OK, 0xEE,  # done: mov dx,0xf4; mov al,value; out dx,al
        0xF4, 0xEB, 0xFD])                    # hlt; jmp hlt
    struct.pack_into("<H", code, 10, 0x7C00 + len(code))
    sector = bytes(code) + message.encode() + b"\r\n\0"
    with open(path, "wb") as f:
        f.write(sector.ljust(510, b"\0") + b"\x55\xAA")
        f.truncate(1024 * 1024)
    return path


def gpt_disk_with_esp_tree(folder, files):
    """A GPT disk image (a 16 MiB EFI system partition, then a Linux one)
    and a folder tree holding files ({"EFI/x/y.efi": source path}), as an
    installed ESP stand-in would be."""
    disk = os.path.join(folder, "installed.img")
    with open(disk, "wb") as f:
        f.truncate(40 * 1024 * 1024)
    subprocess.run(["sfdisk", "-q", disk], check=True, input=(
        "label: gpt\nsize=16MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
        "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n").encode())
    tree = os.path.join(folder, "esp-tree")
    for dest, source in files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, dest)), exist_ok=True)
        shutil.copyfile(source, os.path.join(tree, dest))
    return disk, tree


def given_disks(a, folder):
    """Disks the caller made: SeaBIOS starts the first given disk's boot
    sector (a second disk follows it); OVMF boots a GPT disk whose ESP tree
    was copied into FAT, once through its own boot order (the removable
    path, no load options) and once through a firmware boot entry naming
    another loader path with load options. The disk files stay unchanged."""
    first = boot_sector_disk(os.path.join(folder, "first.img"), "given disk one")
    second = boot_sector_disk(os.path.join(folder, "second.img"), "given disk two")
    before = open(first, "rb").read()
    bios = boot(BootOptions(loader="seabios-disk", kind="disk", image=first, disks=[second]))
    expect("given disk one" in bios.serial[0] and "given disk two" not in bios.serial[0],
           "SeaBIOS did not start the first given disk", bios)
    expect(bios.debug_exit_value == EXIT_VALUE_OK, "the boot sector did not end the run", bios)
    expect(open(first, "rb").read() == before, "the given disk changed", bios)

    disk, tree = gpt_disk_with_esp_tree(folder, {"EFI/BOOT/BOOTX64.EFI": a.efi_app,
                                                 "EFI/vendorA/probe.efi": a.efi_app})
    fat = os.path.join(folder, "installed-fat.img")
    partition = copy_disk_with_fat_esp(disk, tree, fat)
    expect(partition == gpt_partition(disk, 1), f"the copy's ESP differs from the disk's: {partition}")
    for entry, cmdline in ((None, ""), (BootEntry("\\EFI\\vendorA\\probe.efi", 1, "Sample OS", "entry=1"),
                                         "entry=1")):
        result = boot(BootOptions(loader="ovmf-given-disk", kind="disk", image=fat, boot_entry=entry,
                                  helper=a.helper))
        expect_probe_done(result, "the payload")
        expect(result.probe.get("cmdline") == cmdline, f"load options differ for {entry}", result)
        expect((result.setup_serial is not None) == (entry is not None),
               "the boot entry run must happen exactly when an entry is given", result)
        # OVMF names the entry it starts on the console.
        expect((f'starting Boot0100 "Sample OS" from HD(1,GPT,{partition[3]},0x800,0x8000)/'
                '\\EFI\\vendorA\\probe.efi' in result.serial[0]) == (entry is not None),
               "the firmware did not start the boot entry", result)


SCENARIOS = {f.__name__.replace("_", "-"): f for f in (
    seabios_multiboot, endings, grub_bios_multiboot, grub_efi_chainload, ovmf_kernel, ovmf_disk,
    systemd_boot_tpm, secure_boot, given_disks)}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--multiboot", "--efi-app"), optional=("--helper",),
                           folder_prefix="boot-selftest-"))
