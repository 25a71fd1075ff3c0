"""What every boot-scenario script shares: the failure a scenario raises,
the checks of a boot's result and its probe report, and the command line
that runs one named scenario.

A scenario script names its scenarios and calls run_scenarios():

  SCENARIOS = {"grub-bios-probe": grub_bios_probe, ...}
  sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--image", "--probe")))

It prints "ok SCENARIO" and returns 0 when the scenario ran through, or
prints "FAILED SCENARIO: what" with the boot's whole result and returns 1
when one of its checks failed.
"""

import argparse
import json
import os
import signal
import struct
import sys
import tempfile
import zlib

# The value the probe (and the runner's self-test payloads) write to the
# isa-debug-exit port once their report is done.
EXIT_VALUE_OK = 0x10
# The physical address the probe kernel is linked at.
PROBE_LINK_ADDRESS = 0x1000000


class Failure(Exception):
    pass


def expect(condition, what, result=None):
    """Fails the scenario with what and, when given, the boot's result."""
    if not condition:
        dump = json.dumps(result.to_json(), indent=2) if result is not None else ""
        raise Failure(f"{what}\n{dump}")


def expect_probe_done(result, who="the probe"):
    """The report ran to "done status=ok" and QEMU ended through the
    isa-debug-exit value written after it."""
    expect(result.probe.ok, f"{who} did not report done status=ok", result)
    expect(result.outcome == "exited" and result.debug_exit_value == EXIT_VALUE_OK,
           f"QEMU did not end through {who}'s isa-debug-exit", result)
    # No machine here runs an SEV guest: every kernel proper must find the
    # record's cc_blob_address cleared, whatever a loader left there.
    expect(result.probe.get("cc_blob") in (None, "0x0"), f"{who} was handed a cc_blob", result)


def expect_on_port_only(result, text, port, ports=None, what="the fatal message"):
    """text shows on serial port number port (0 is COM1) and on no other
    of the first ports ports (all of them when None)."""
    for n, serial in enumerate(result.serial[:ports]):
        expect((text in serial) == (n == port), f"{what} must show on COM{port + 1} only", result)


def expect_fatal_halt(result, message, port=0, ports=1):
    """The boot stopped at a quiet halt (run with stop_on) after message
    showed on serial port number port only, and the probe never ran."""
    expect(result.outcome == "stopped", f"the boot did not stop at the halt ({result.outcome})", result)
    expect(result.halted_quietly, "the processor was not seen halted", result)
    expect_on_port_only(result, message, port, ports)
    expect(result.probe.status is None, "the probe must not run", result)


def elf_entry(path):
    """e_entry of an ELF64 file."""
    with open(path, "rb") as f:
        header = f.read(64)
    return struct.unpack_from("<Q", header, 24)[0]


def probe_window_start(result, probe):
    """Where the probe kernel was placed: the physical entry it reports less
    its entry's distance from the link address (probe: its ELF file)."""
    return int(result.probe.get("entry"), 16) - (elf_entry(probe) - PROBE_LINK_ADDRESS)


def expect_kernel_as_linked(result):
    """The kernel proper was not randomized (virtual offset 0, loadflags
    bit 1 clear), its relocations were applied, and it got an e820 map."""
    p = result.probe
    expect(int(p.get("virt_offset"), 16) == 0, "virt_offset is not 0", result)
    expect(p.get("relocs", "bad").isdigit() and int(p.get("relocs")) > 0, "relocations not correct", result)
    expect(int(p.get("e820", "0")) >= 3, "no e820 memory map", result)
    expect(int(p.get("loadflags"), 16) & 0x02 == 0, "loadflags says randomized", result)


def random_initrd(folder, size=300 * 1024 + 17):
    """An initial RAM disk of random bytes in folder: (path, size, CRC-32)."""
    path = os.path.join(folder, "initrd.bin")
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return path, len(data), zlib.crc32(data)


def run_scenarios(description, scenarios, required=(), optional=(), run=None, folder_prefix="boot-scenario-"):
    """Parses "SCENARIO --option VALUE ..." (the options named in required
    and optional) and runs that scenario in a temporary folder:
    run(scenario, arguments, folder), by default scenario(arguments,
    folder). Returns the exit status."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(scenarios))
    for option in required:
        parser.add_argument(option, required=True)
    for option in optional:
        parser.add_argument(option)
    a = parser.parse_args()
    # CTest ends a test past its timeout: still remove the folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with tempfile.TemporaryDirectory(prefix=folder_prefix) as folder:
        try:
            if run is None:
                scenarios[a.scenario](a, folder)
            else:
                run(scenarios[a.scenario], a, folder)
        except Failure as e:
            print(f"FAILED {a.scenario}: {e}", file=sys.stderr)
            return 1
    print(f"ok {a.scenario}")
    return 0
