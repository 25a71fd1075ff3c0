"""Boot media made at test time without root: a GPT disk whose one EFI
system partition is a FAT file system written with mtools, and GRUB rescue
ISO images made with grub-mkrescue and xorriso."""

import os
import shutil
import uuid

from .tools import RunnerError, run_tool

ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
SECTOR = 512
_MIB = 1024 * 1024
_START_LBA = 2048


def _content_size(files):
    size = 0
    for source in files.values():
        size += len(source) if isinstance(source, (bytes, bytearray)) else os.path.getsize(source)
    return size


def fixed_partition_guid(number):
    """The partition GUID of further disk number: the same in every boot."""
    return str(uuid.uuid5(uuid.NAMESPACE_URL, f"malven-test-fat-disk-{number}"))


def make_esp_disk(path, files, workdir, guid=None):
    """Writes a GPT disk image at path with one EFI system partition holding
    files ({"EFI/BOOT/BOOTX64.EFI": source path or bytes}). Returns the
    partition as (number, start LBA, size in sectors, partition GUID);
    the GUID is random unless given."""
    # FAT32 wants at least 65525 clusters; 64 MiB with 512-byte clusters
    # is the smallest size that mformat lays out without complaint.
    payload = _content_size(files)
    fat_bytes = max(64 * _MIB, (payload + payload // 4 + 16 * _MIB + _MIB - 1) // _MIB * _MIB)
    fat_sectors = fat_bytes // SECTOR
    guid = guid or str(uuid.uuid4())
    with open(path, "wb") as disk:
        disk.truncate((_START_LBA + fat_sectors + 64) * SECTOR)
    table = (f"label: gpt\nstart={_START_LBA}, size={fat_sectors}, type={ESP_TYPE}, uuid={guid}, name=ESP\n")
    run_tool(["sfdisk", "--no-reread", "--no-tell-kernel", "-q", path], "partitioning the disk image",
             input_bytes=table.encode())
    image = f"{path}@@{_START_LBA * SECTOR}"
    run_tool(["mformat", "-i", image, "-T", str(fat_sectors), "-h", "64", "-s", "32", "-H", str(_START_LBA),
              "-F", "-v", "ESP", "::"], "formatting the EFI system partition")
    made = set()
    for dest in sorted(files):
        parts = dest.strip("/").split("/")
        for depth in range(1, len(parts)):
            folder = "/".join(parts[:depth])
            if folder.upper() not in made:
                run_tool(["mmd", "-i", image, "::/" + folder], "making a folder on the EFI system partition")
                made.add(folder.upper())
        source = files[dest]
        if isinstance(source, (bytes, bytearray)):
            staged = os.path.join(workdir, "staged-" + parts[-1])
            with open(staged, "wb") as f:
                f.write(source)
            source = staged
        run_tool(["mcopy", "-o", "-i", image, source, "::/" + "/".join(parts)],
                 f"copying {dest} onto the EFI system partition")
    return (1, _START_LBA, fat_sectors, guid)


def make_grub_iso(path, platform, files, grub_cfg, workdir):
    """A GRUB rescue ISO for platform ("i386-pc" or "x86_64-efi") whose root
    holds files ({"kernel-image": source path}) and boot/grub/grub.cfg."""
    platform_dir = os.path.join("/usr/lib/grub", platform)
    if not os.path.isdir(platform_dir):
        raise RunnerError(f"GRUB for {platform} is not installed ({platform_dir} is missing)")
    root = os.path.join(workdir, "iso-root-" + platform)
    os.makedirs(os.path.join(root, "boot", "grub"))
    for dest, source in files.items():
        target = os.path.join(root, dest)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write(grub_cfg)
    run_tool(["grub-mkrescue", "-d", platform_dir, "-o", path, root],
             f"making the GRUB image for {platform}")
