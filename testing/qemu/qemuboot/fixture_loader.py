"""The "fixture" loader: OVMF starts the firmware fixture (an EFI
application of testing/firmware-fixture) as EFI/BOOT/BOOTX64.EFI from the
ESP; it reads its instructions from \\fixture.txt there and starts the
image, \\kernel-image, the way they say (LoadImage with exact load options,
or the 64-bit hand-over entry). Its "FIXTURE key=value" lines on COM1 say
what the firmware offered and what it did."""

import os

FIXTURE_PREFIX = "FIXTURE "
REMOVABLE_PATH = "EFI/BOOT/BOOTX64.EFI"


def default_fixture():
    """The fixture a build named in MALVEN_FIRMWARE_FIXTURE (its qemu-boot
    wrapper and its tests set it), or None."""
    return os.environ.get("MALVEN_FIRMWARE_FIXTURE") or None


def fixture_esp_files(fixture, image, instructions, esp_files, initrd):
    """The ESP's files: the fixture, the image, the instructions, the
    scenario's own files and the initial RAM disk (\\initrd) if any."""
    files = {REMOVABLE_PATH: fixture, "kernel-image": image, "fixture.txt": instructions.encode()}
    files.update(esp_files)
    if initrd is not None:
        files["initrd"] = initrd
    return files
