"""A bootable copy of a disk whose EFI system partition is a stand-in.

This machine has no VFAT driver, so the tests' ESPs are another file system
on a loop partition. To boot such a disk under OVMF, the disk image is
copied whole (GPT, partition GUIDs and every other partition unchanged)
and the ESP partition of the copy is formatted as FAT with mtools and
filled with the stand-in's file tree, read from where it is mounted.
"""

import os

from .given_disk import ESP_TYPE, SECTOR, gpt_partitions
from .tools import RunnerError, run_tool


def esp_partition_number(disk):
    """The number of the disk's one EFI system partition."""
    found = [p for p in gpt_partitions(disk) if p["type"].upper() == ESP_TYPE]
    if len(found) != 1:
        raise RunnerError(f"{disk} has {len(found)} EFI system partitions; name the one to copy")
    return found[0]["number"]


def copy_disk_with_fat_esp(disk, tree, output, partition=None, label="ESP"):
    """Writes output: a copy of disk (an image file or a block device) whose
    partition number partition (default: the EFI system partition) is a
    fresh FAT file system holding a copy of the directory tree (the
    contents of tree become the root of the FAT file system). Returns the
    partition as (number, start LBA, size in sectors, partition GUID).
    Nothing is left at output when the copy fails."""
    if not os.path.isdir(tree):
        raise RunnerError(f"ESP tree {tree} is not a directory")
    number = partition if partition is not None else esp_partition_number(disk)
    entry = next((p for p in gpt_partitions(disk) if p["number"] == number), None)
    if entry is None:
        raise RunnerError(f"{disk} has no partition {number}")
    partial = output + ".partial"
    try:
        # A sparse copy: the disks are mostly empty.
        run_tool(["cp", "--sparse=always", disk, partial], f"copying {disk}")
        image = f"{partial}@@{entry['start'] * SECTOR}"
        # mformat picks FAT12, 16 or 32 from the size (a 16 MiB partition is
        # too small for FAT32); UEFI firmware reads all three. The geometry
        # only has to divide the size; -H records the partition's offset.
        run_tool(["mformat", "-i", image, "-T", str(entry["size"]), "-h", "1", "-s", "1",
                  "-H", str(entry["start"]), "-v", label, "::"],
                 f"formatting partition {number} of the copy as FAT")
        names = sorted(os.listdir(tree))
        if names:
            run_tool(["mcopy", "-s", "-m", "-Q", "-i", image] + [os.path.join(tree, n) for n in names] + ["::/"],
                     f"copying {tree} onto the FAT partition")
        os.replace(partial, output)
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return (number, entry["start"], entry["size"], entry["uuid"])


def fat_tree(disk, partition, folder):
    """Copies the FAT file system of the disk's partition out into folder
    (for checks of what the copy holds)."""
    entry = next((p for p in gpt_partitions(disk) if p["number"] == partition), None)
    if entry is None:
        raise RunnerError(f"{disk} has no partition {partition}")
    os.makedirs(folder, exist_ok=True)
    run_tool(["mcopy", "-s", "-n", "-Q", "-i", f"{disk}@@{entry['start'] * SECTOR}", "::/*", folder],
             f"reading partition {partition} of {disk}")
    return folder

