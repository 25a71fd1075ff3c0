#!/usr/bin/env python3
"""Boot time of kernel-image under GRUB for BIOS in QEMU (KVM where usable):
from QEMU's start to the probe's report, for the image around the small
probe (the baseline) and around the probe with a 56 MiB blob (a payload of
about 64 MiB). The difference, per MiB of inflated payload, is what the
decompressor costs per MiB in the guest (inflate, placement, relocation,
and GRUB reading the larger file); it is printed as a ratio to the host's
zlib inflate cost per MiB of the same payload, measured in the same run.

  boot_time_bench.py --small IMAGE --large IMAGE [--runs N] [--accel kvm|tcg|auto]
                     [--timeout SECONDS]

On a machine where starting and filling a KVM guest is slow (nested
virtualisation), a boot of the large image can take many minutes of host
kernel time: raise --timeout, or compare under --accel tcg.
"""

import argparse
import os
import statistics
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "qemu"))

from qemuboot import BootOptions, boot  # noqa: E402

MiB = 1 << 20
CMDLINE = "nokaslr earlyprintk=serial,ttyS0,115200"
HEAD = 0x4000  # file offset of the protected-mode image


def payload(path):
    """The image's gzip member and its inflated length (the set-up header
    and the member's trailer)."""
    with open(path, "rb") as f:
        data = f.read()
    payload_offset, payload_length = struct.unpack_from("<II", data, 0x248)
    member = data[HEAD + payload_offset:HEAD + payload_offset + payload_length]
    inflated_length = struct.unpack_from("<I", member, len(member) - 4)[0]
    return member, inflated_length


def host_inflate_seconds(member, runs):
    """Best time of zlib's raw inflate of the member's deflate data."""
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        inflater = zlib.decompressobj(-15)
        inflater.decompress(member[10:])
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return best


def boot_seconds(image, accel, timeout):
    result = boot(BootOptions(loader="grub-bios", image=image, cmdline=CMDLINE, memory="512M", accel=accel,
                              timeout=timeout))
    if not result.probe.ok:
        raise SystemExit(f"{image}: the probe did not report done status=ok ({result.outcome})")
    return result.duration, result.accelerator


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--small", required=True)
    parser.add_argument("--large", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--accel", default="auto", choices=("auto", "kvm", "tcg"))
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds for one boot")
    a = parser.parse_args()

    small_member, small_inflated = payload(a.small)
    large_member, large_inflated = payload(a.large)
    small_times, large_times, accelerators = [], [], set()
    for run in range(a.runs):
        # Alternate, so that a change in the machine's load hits both.
        seconds, accel = boot_seconds(a.small, a.accel, a.timeout)
        small_times.append(seconds)
        accelerators.add(accel)
        seconds, accel = boot_seconds(a.large, a.accel, a.timeout)
        large_times.append(seconds)
        accelerators.add(accel)
        print(f"run {run + 1}: small {small_times[-1]:.2f} s, large {large_times[-1]:.2f} s", flush=True)

    small = statistics.median(small_times)
    large = statistics.median(large_times)
    extra_mib = (large_inflated - small_inflated) / MiB
    guest_per_mib = (large - small) / extra_mib
    host_per_mib = host_inflate_seconds(large_member, 5) / (large_inflated / MiB)

    print(f"accelerator:            {', '.join(sorted(accelerators))}")
    print(f"small payload:          {small_inflated / MiB:.1f} MiB inflated ({len(small_member) / MiB:.2f} MiB carried)")
    print(f"large payload:          {large_inflated / MiB:.1f} MiB inflated ({len(large_member) / MiB:.2f} MiB carried)")
    print(f"boot to report, small:  {small:.2f} s (median of {a.runs})")
    print(f"boot to report, large:  {large:.2f} s (median of {a.runs})")
    print(f"large / small:          {large / small:.2f}")
    print(f"guest cost per MiB:     {guest_per_mib * 1000:.2f} ms")
    print(f"host inflate per MiB:   {host_per_mib * 1000:.2f} ms")
    print(f"ratio guest / host:     {guest_per_mib / host_per_mib:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
