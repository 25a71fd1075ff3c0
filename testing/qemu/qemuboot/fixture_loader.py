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
    """Where the build puts the fixture."""
    env = os.environ.get("MALVEN_FIRMWARE_FIXTURE")
    if env:
        return env
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    return os.path.join(repo, "build", "testing", "firmware-fixture", "firmware-fixture.efi")


def fixture_esp_files(fixture, image, instructions, esp_files, initrd):
    """The ESP's files: the fixture, the image, the instructions, the
    scenario's own files and the initial RAM disk (\\initrd) if any."""
    files = {REMOVABLE_PATH: fixture, "kernel-image": image, "fixture.txt": instructions.encode()}
    files.update(esp_files)
    if initrd is not None:
        files["initrd"] = initrd
    return files
