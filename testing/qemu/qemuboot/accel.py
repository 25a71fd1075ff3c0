"""Choice of QEMU's accelerator.

Boots run under TCG unless the caller asks otherwise: KVM is nested on
these machines and a guest under it costs about a minute of host time.
"auto" uses KVM where it works on this kind of machine: the SeaBIOS roads.
OVMF stops with a KVM emulation failure here, so every OVMF road runs under
TCG, and so does a boot that asks for 5-level paging (only TCG offers it
whatever the host processor has). KVM is never required: when /dev/kvm is
not usable "auto" falls back to TCG.
"""

import fcntl
import os

_KVM_GET_API_VERSION = 0xAE00
_KVM_API_VERSION = 12


def kvm_usable(device="/dev/kvm"):
    """True when the KVM device opens read-write and speaks the stable API."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        return fcntl.ioctl(fd, _KVM_GET_API_VERSION) == _KVM_API_VERSION
    except OSError:
        return False
    finally:
        os.close(fd)


def asks_for_la57(cpu):
    """True when the CPU model names the 5-level paging feature."""
    if not cpu:
        return False
    return any(flag.lstrip("+") == "la57" for flag in cpu.split(",")[1:]) or "la57=on" in cpu


def choose_accelerator(requested, firmware, cpu, kvm_available):
    """"kvm" or "tcg" for a boot.

    requested: "auto", "kvm" or "tcg" (an explicit choice is honoured);
    firmware: "seabios" or "ovmf"; cpu: the -cpu text or None.
    """
    if requested in ("kvm", "tcg"):
        return requested
    if requested != "auto":
        raise ValueError(f"unknown accelerator {requested!r} (auto, kvm or tcg)")
    if firmware == "ovmf" or asks_for_la57(cpu) or not kvm_available:
        return "tcg"
    return "kvm"
