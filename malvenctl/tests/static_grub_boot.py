#!/usr/bin/env python3
"""Boots of a disk prepared by both components and the static GRUB
configuration (static_grub_boot_disk.sh, run in a sandbox root on a loop
device): SeaBIOS starts GRUB from the disk's boot code, which reads the
static grub.cfg in /boot/grub2, finds /boot by the UUID of bootuuid.cfg and
boots the menu entry of malven/entries.cfg into the probe; then the ESP,
copied into FAT, boots under OVMF through the firmware entry for shim,
which starts GRUB, which reads the static EFI file in the vendor directory,
which loads the same static grub.cfg from /boot.

  static_grub_boot.py boot --kernel IMAGE --tool TOOL --fat-shim SO --hdio-shim SO
      --make-os-image SCRIPT --grub2-static DIR --sandbox DIR
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "qemu"))

from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.esp_fat import copy_disk_with_fat_esp  # noqa: E402
from qemuboot.given_disk import BootEntry  # noqa: E402
from qemuboot.scenario_harness import Failure, expect, expect_probe_done, random_initrd, run_scenarios  # noqa: E402

CMDLINE = "malven.static-grub=1"


def prepare_disk(a, folder, disk, tree, initrd):
    script = os.path.join(HERE, "static_grub_boot_disk.sh")
    binds = [folder]
    ro_binds = sorted({os.path.dirname(p) for p in (a.kernel, a.tool, a.fat_shim, a.hdio_shim)}
                      | {os.path.dirname(a.make_os_image), a.grub2_static, a.sandbox, HERE})
    argv = [os.path.join(a.sandbox, "sandbox-run"), "--chroot", "--size", "1g"]
    for b in binds:
        argv += ["--bind", b]
    for b in ro_binds:
        argv += ["--ro-bind", b]
    argv += ["--", "env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", f"SANDBOX_TOOLS={a.sandbox}", f"DISK={disk}",
             f"ESP_TREE={tree}", f"KERNEL={a.kernel}", f"INITRD={initrd}", f"CMDLINE={CMDLINE}", f"TOOL={a.tool}",
             f"FAT_SHIM={a.fat_shim}", f"MALVEN_HDIO_SHIM={a.hdio_shim}", f"MAKE_OS_IMAGE={a.make_os_image}",
             f"MALVEN_GRUB2_STATIC_DIR={a.grub2_static}", script]
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"preparing the disk failed ({done.returncode}):\n{done.stdout}{done.stderr}")


def expect_entry_booted(result, size, crc, firmware):
    expect_probe_done(result, f"the probe under {firmware}")
    p = result.probe
    # GRUB puts the kernel's path in front of the entry's command line.
    expect(p.get("cmdline") == f"BOOT_IMAGE=/kernel-image {CMDLINE}",
           f"{firmware}: not the command line of malven/entries.cfg", result)
    expect(p.get("initrd_size") == str(size), f"{firmware}: initial RAM disk size differs", result)
    expect(p.get("initrd_crc32") == f"0x{crc:08x}", f"{firmware}: initial RAM disk content differs", result)


def boot_installed_disk(a, folder):
    disk = os.path.join(folder, "disk.img")
    tree = os.path.join(folder, "esp-tree")
    initrd, size, crc = random_initrd(folder)
    prepare_disk(a, folder, disk, tree, initrd)

    bios = boot(BootOptions(loader="seabios-disk", kind="disk", image=disk, memory="512M", timeout=300))
    expect_entry_booted(bios, size, crc, "SeaBIOS")
    expect(bios.probe.get("type_of_loader") == "0x72", "SeaBIOS: not entered by GRUB", bios)

    fat = os.path.join(folder, "disk-fat.img")
    partition = copy_disk_with_fat_esp(disk, tree, fat)
    entry = BootEntry("\\EFI\\vendorA\\shimx64.efi", partition[0], "Sample OS")
    uefi = boot(BootOptions(loader="ovmf-given-disk", kind="disk", image=fat, boot_entry=entry, memory="512M",
                            timeout=300))
    expect_entry_booted(uefi, size, crc, "OVMF")
    expect("malven payload 1" in uefi.serial[0], "OVMF: the payload's GRUB did not run", uefi)
    expect("\\EFI\\vendorA\\shimx64.efi" in uefi.serial[0], "OVMF: not started through the entry for shim", uefi)


SCENARIOS = {"boot": boot_installed_disk}

if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS,
                           required=("--kernel", "--tool", "--fat-shim", "--hdio-shim", "--make-os-image",
                                     "--grub2-static", "--sandbox"),
                           folder_prefix="static-grub-boot-"))
