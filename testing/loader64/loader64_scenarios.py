#!/usr/bin/env python3
"""Boots of kernel-image through its 64-bit entry, in QEMU under OVMF: the
test loader (boot-protocol-loader64.efi, started by the firmware with the
command line as its load options) loads the image it carries, leaves boot
services and enters the image at the protected-mode start + 0x200 in long
mode. No other loader here takes that entry (GRUB for BIOS and for UEFI
take the 32-bit one), so these boots are the proof of the image's own
page tables on that road: it finds a loader's tables, not those of its
32-bit entry, starts a fresh top-level table that maps only itself, the
record, the command line and the setup_data chain, and everything else
(the kernel's destination, the setup_data node that no loader table maps)
comes through its page-fault handler. A mistake there ends in a reset or a
hang, not in the probe's report.

  loader64_scenarios.py SCENARIO --loader EFI --probe PROBE_ELF
      --zero-tail-loader EFI --zero-tail-probe PROBE_ELF
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu"))

from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.report import clean_serial_text  # noqa: E402
from qemuboot.scenario_harness import (  # noqa: E402
    expect, expect_kernel_as_linked, expect_probe_done, probe_window_start, run_scenarios)

CMDLINE = "nokaslr earlyprintk=serial,ttyS0,115200"
# The type of the setup_data node the loader adds (its own, "L64T").
LOADER_SETUP_DATA_TYPE = 0x5434364c


def loader_facts(result):
    """The loader's "LOADER64 key=value" lines on COM1."""
    facts = {}
    for line in clean_serial_text(result.serial[0]).split("\n"):
        m = re.match(r"LOADER64 (\w+)=(\S+)", line)
        if m:
            facts[m.group(1)] = m.group(2)
    return facts


def boot_through_loader(a, loader_words, kernel_cmdline=CMDLINE, memory="512M", cpu=None, zero_tail=False):
    loader, probe = (a.zero_tail_loader, a.zero_tail_probe) if zero_tail else (a.loader, a.probe)
    result = boot(BootOptions(loader="ovmf-kernel", kind="efi-app", image=loader,
                              cmdline=" ".join(loader_words + [kernel_cmdline]), memory=memory, cpu=cpu,
                              accel="tcg", timeout=300))
    facts = loader_facts(result)
    expect("failed" not in facts, f"the loader failed at {facts.get('failed')}", result)
    expect("load" in facts, "the loader did not reach the jump", result)
    p = result.probe
    expect_probe_done(result)
    # The image works in the window that starts at its load address
    # aligned up to kernel_alignment, at 16 MiB at the lowest; the kernel
    # goes to the window's start (as linked, no randomization).
    load, alignment = int(facts["load"], 16), int(facts["kernel_alignment"], 16)
    window = max((load + alignment - 1) // alignment * alignment, 0x1000000)
    expect(probe_window_start(result, probe) == window, "the probe was not entered at the window's start", result)
    expect_kernel_as_linked(result)
    expect(p.get("cmdline") == kernel_cmdline, "the command line did not arrive intact", result)
    expect(int(p.get("e820")) == int(facts["e820"], 16), "the e820 map is not the loader's", result)
    expect(p.all("setup_data") == [f"0x{LOADER_SETUP_DATA_TYPE:x}"], "the loader's setup_data node did not arrive",
           result)
    return result, facts, load


def own_tables(a):
    """The loader's own tables, which map only what the protocol promises;
    the image goes to the highest room below 4 GiB."""
    result, facts, load = boot_through_loader(a, [])
    expect(facts.get("tables") == "minimal", "the loader did not use its own tables", result)
    expect(load < 1 << 32, "the image should lie below 4 GiB", result)
    expect(result.probe.get("la57") == "0", "4-level paging expected on this processor", result)


def above_4g(a):
    """The image loaded at 5 GiB (it says it may be loaded above 4 GiB):
    the move, the tables and the kernel's destination all lie there."""
    result, facts, load = boot_through_loader(a, ["loader64.high"], memory="8G")
    expect(load == 0x140000000, "the image is not at 5 GiB", result)


def window_start(a):
    """Loaded half an alignment past a boundary, the image works from the
    next boundary; loaded below 16 MiB, from 16 MiB (the entry check of
    the probe's report compares with both)."""
    result, facts, load = boot_through_loader(a, ["loader64.unaligned"])
    alignment = int(facts["kernel_alignment"], 16)
    expect(load % alignment == alignment // 2, "the image was not loaded half an alignment off", result)
    result, facts, load = boot_through_loader(a, ["loader64.below-16m"])
    expect(load < 0x1000000, "the image is not below 16 MiB", result)


def five_level_paging(a):
    """A processor with 5-level paging: from the loader's 4-level tables the
    image switches through its trampoline below 1 MiB (which the loader
    maps) and builds its fresh table under the new top level; "no5lvl"
    keeps 4 levels."""
    for cmdline, la57 in ((CMDLINE, "1"), (CMDLINE + " no5lvl", "0")):
        result, facts, load = boot_through_loader(a, [], kernel_cmdline=cmdline, memory="1G", cpu="qemu64,+la57")
        expect(result.probe.get("la57") == la57, f"{cmdline}: la57 is not {la57}", result)


def firmware_tables(a):
    """On the firmware's own page tables (everything mapped): the image
    still starts its fresh table, and the kernel's destination comes
    through faults."""
    result, facts, load = boot_through_loader(a, ["loader64.firmware-tables"])
    expect(facts.get("tables") == "firmware", "the loader did not keep the firmware's tables", result)


def zero_tail(a):
    """A kernel proper whose zero-initialised memory reaches 24 MiB beyond
    the bytes decompression writes, and which clears it at entry, before
    it builds page tables of its own: the image must hand it a map of all
    its memory (the fresh table maps only what was written otherwise, and
    no fault handler is left after the teardown)."""
    result, facts, load = boot_through_loader(a, [], zero_tail=True)
    expect(facts.get("tables") == "minimal", "the loader did not use its own tables", result)


SCENARIOS = {
    "own-tables": own_tables,
    "above-4g": above_4g,
    "window-start": window_start,
    "five-level-paging": five_level_paging,
    "firmware-tables": firmware_tables,
    "zero-tail": zero_tail,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS,
                           required=("--loader", "--probe", "--zero-tail-loader", "--zero-tail-probe"),
                           run=lambda scenario, a, folder: scenario(a), folder_prefix="kimage-loader64-"))
