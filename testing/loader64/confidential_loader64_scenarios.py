#!/usr/bin/env python3
"""Confidential-computing boots through the 64-bit entry, in QEMU under OVMF
(TCG): there is no SEV or TDX here, so every path of the image stops at
detection, and the test loader (boot-protocol-loader64.efi) fabricates
what such a platform's firmware or loader would leave:

  cc-blob      junk in the record's cc_blob_address and a setup_data node
               of type 7: the image clears the one and leaves the other
               alone (no SEV), with the default processor, "max" and an
               AMD model (EPYC).
  unaccepted   an unaccepted-memory table with its base at the image's
               window: a set unit the kernel needs stops the boot (no
               platform here can accept memory), units beyond the window
               reach the kernel unchanged, and a table of another version
               or with unit size 0 stops it with its own message.

  confidential_loader64_scenarios.py SCENARIO --loader EFI --probe PROBE_ELF
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qemu"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from loader64_scenarios import CMDLINE, LOADER_SETUP_DATA_TYPE, loader_facts  # noqa: E402
from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.scenario_harness import (  # noqa: E402
    expect, expect_fatal_halt, expect_probe_done, probe_window_start, run_scenarios)

HALTED = " -- System halted"
UNIT = 0x200000


def boot_loader(a, words, cpu=None, stop_on=None):
    result = boot(BootOptions(loader="ovmf-kernel", kind="efi-app", image=a.loader,
                              cmdline=" ".join(words + [CMDLINE]), memory="512M", cpu=cpu, accel="tcg",
                              stop_on=stop_on, timeout=300))
    facts = loader_facts(result)
    expect("failed" not in facts, f"the loader failed at {facts.get('failed')}", result)
    expect("load" in facts, "the loader did not reach the jump", result)
    return result, facts


def cc_blob(a):
    for cpu in (None, "max", "EPYC"):
        result, facts = boot_loader(a, ["loader64.cc-blob-junk"], cpu=cpu)
        expect_probe_done(result)
        expect(result.probe.get("cc_blob") == "0x0", f"{cpu}: cc_blob was not cleared", result)
        expect(result.probe.all("setup_data") == [f"0x7,0x{LOADER_SETUP_DATA_TYPE:x}"],
               f"{cpu}: the type-7 node must reach the kernel as the loader left it", result)


def window_of(facts):
    load, alignment = int(facts["load"], 16), int(facts["kernel_alignment"], 16)
    return max((load + alignment - 1) // alignment * alignment, 0x1000000)


def unaccepted(a):
    # Units beyond the kernel's memory (it needs 33 units of 2 MiB from the
    # window's start): nothing to accept, the table reaches the kernel.
    result, facts = boot_loader(a, ["loader64.unaccepted=1,0x200000,40-41"])
    expect_probe_done(result)
    window = window_of(facts)
    expect(probe_window_start(result, a.probe) == window, "the probe was not entered at the window's start", result)
    p = result.probe
    expect(p.get("cc_blob") == "0x0", "cc_blob is not 0", result)
    expect(p.get("unaccepted_base") == f"0x{window:x}", "the table's base changed", result)
    expect(p.get("unaccepted_unit") == f"0x{UNIT:x}", "the table's unit changed", result)
    expect(p.get("unaccepted_length") == "16", "the table's length changed", result)
    expect(p.get("unaccepted_set") == "40-41", "the set units changed", result)

    for words, message in (
            (["loader64.unaccepted=1,0x200000,0"], "Cannot accept memory: unknown platform\n"),
            (["loader64.unaccepted=2,0x200000,0"], "Unknown version of unaccepted memory table\n"),
            (["loader64.unaccepted=1,0,0"], "Unaccepted memory table has an invalid unit size or length")):
        result, facts = boot_loader(a, words, stop_on="System halted")
        expect_fatal_halt(result, message.strip(), 0, 1)
        framed = "\n\n" + message + "\n\n" + HALTED
        expect(result.serial[0].replace("\r\n", "\n").endswith(framed), "the message is not framed as a halt",
               result)


SCENARIOS = {
    "cc-blob": cc_blob,
    "unaccepted": unaccepted,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--loader", "--probe"),
                           run=lambda scenario, a, folder: scenario(a), folder_prefix="kimage-confidential-"))
