"""QEMU boot runner: boots an image through a named loader (SeaBIOS, GRUB
for BIOS or UEFI, OVMF directly or from a disk, systemd-boot, the firmware
fixture) and returns the probe's PROBE report with the serial text, QEMU's
exit status and how the run ended."""

from .boot import LOADER_KINDS, BootOptions, BootResult, BootSession, boot
from .report import ProbeReport
from .tools import RunnerError

__all__ = ["LOADER_KINDS", "BootOptions", "BootResult", "BootSession", "ProbeReport", "RunnerError", "boot"]
