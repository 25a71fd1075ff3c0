"""QEMU boot runner: boots an image through a named loader (SeaBIOS, GRUB
for BIOS or UEFI, OVMF directly or from a disk, systemd-boot, the firmware
fixture, or a disk the caller made, under SeaBIOS or OVMF) and returns the
probe's PROBE report with the serial text, QEMU's exit status and how the
run ended."""

from .boot import LOADER_KINDS, BootOptions, BootResult, BootSession, boot
from .esp_fat import copy_disk_with_fat_esp
from .given_disk import BootEntry
from .report import ProbeReport
from .tools import RunnerError

__all__ = ["LOADER_KINDS", "BootEntry", "BootOptions", "BootResult", "BootSession", "ProbeReport", "RunnerError",
           "boot", "copy_disk_with_fat_esp"]
