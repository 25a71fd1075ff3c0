"""Booting a disk image the caller made (an installed system), instead of
media the runner builds itself.

Two loaders take such a disk as their image (kind "disk"):
- "seabios-disk": SeaBIOS starts the disk's boot sector (drive 0x80);
- "ovmf-given-disk": OVMF boots the disk, through its own boot order (the
  removable-media path EFI/BOOT/BOOTX64.EFI) or, with a BootEntry, through
  a firmware boot entry that names a partition of the disk and a loader
  path on it, as efibootmgr would have created it on a real machine.

The disk is attached as the first IDE drive; options.disks follow it. The
boot does not change the file unless options.disk_writable is set (QEMU
keeps the guest's writes in a temporary overlay).
"""

import json
from dataclasses import dataclass

from .tools import RunnerError, run_tool

ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
SECTOR = 512
DISK_LOADERS = ("seabios-disk", "ovmf-given-disk")


@dataclass
class BootEntry:
    """A firmware boot entry for ovmf-given-disk: the file at loader_path
    ("\\EFI\\vendor\\shimx64.efi"; forward slashes are accepted) on GPT
    partition number partition of the given disk. The runner reads the
    partition's start, size and GUID from the disk, as efibootmgr does."""
    loader_path: str
    partition: int = 1
    label: str = "malven test boot"
    load_options: str | None = None  # NUL-terminated UTF-16 optional data; None for none

    def firmware_path(self):
        path = self.loader_path.replace("/", "\\")
        return path if path.startswith("\\") else "\\" + path


def gpt_partitions(disk):
    """The disk's GPT partitions as dicts: number, start, size (sectors),
    type and uuid (upper case, as sfdisk prints them)."""
    out = run_tool(["sfdisk", "--json", disk], f"reading the partition table of {disk}")
    try:
        table = json.loads(out)["partitiontable"]
    except (ValueError, KeyError) as error:
        raise RunnerError(f"{disk}: sfdisk printed no partition table") from error
    if table.get("label") != "gpt":
        raise RunnerError(f"{disk} has no GPT (label {table.get('label')!r})")
    partitions = []
    for p in table.get("partitions", []):
        # The node is the disk's name followed by the partition's number.
        digits = p["node"][len(p["node"].rstrip("0123456789")):]
        partitions.append({"number": int(digits), "start": p["start"], "size": p["size"],
                           "type": p["type"].upper(), "uuid": p["uuid"].upper()})
    return partitions


def gpt_partition(disk, number):
    """(number, start LBA, size in sectors, partition GUID) of one partition."""
    for p in gpt_partitions(disk):
        if p["number"] == number:
            return (number, p["start"], p["size"], p["uuid"])
    raise RunnerError(f"{disk} has no partition {number}")


def check(options):
    """Refuses what the disk loaders cannot do; raises RunnerError."""
    disk_loader = options.loader in DISK_LOADERS
    if options.boot_entry is not None and options.loader != "ovmf-given-disk":
        raise RunnerError("a boot entry for a given disk needs the ovmf-given-disk loader")
    if not disk_loader:
        return
    if options.cmdline is not None:
        raise RunnerError(f"{options.loader} boots what the disk holds and takes no command line"
                          " (a boot entry carries load options)")
    if options.initrd is not None:
        raise RunnerError(f"{options.loader} boots what the disk holds and takes no initial RAM disk")
    if options.sign:
        raise RunnerError(f"{options.loader} boots the disk as it is; sign its files before")


def drive_args(disk, writable):
    """The given disk as the first IDE drive."""
    snapshot = "" if writable else ",snapshot=on"
    return ["-drive", f"file={disk},format=raw,if=ide,media=disk{snapshot}"]
