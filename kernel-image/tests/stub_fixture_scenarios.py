#!/usr/bin/env python3
"""What the UEFI stub gathers from the firmware, proven under OVMF (TCG)
through the firmware fixture (testing/firmware-fixture): OVMF starts the
fixture from the ESP; it sets what the boot needs (variables, a previous
seed table, fakes of protocols this OVMF lacks, a stale first
ExitBootServices), then starts the image with exact load-option bytes
(LoadImage, StartImage) or enters its 64-bit hand-over entry with a record
of its own, and reports what it did as FIXTURE lines. Rows that can share a
boot share one; boots of one scenario run on the same machine (variable
store), one after the other.

  stub_fixture_scenarios.py SCENARIO --image IMAGE --probe PROBE_ELF --kimage KIMAGE --fixture FIXTURE_EFI
"""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "qemu"))

from qemuboot import BootOptions, BootSession  # noqa: E402
from qemuboot.load_option import end_node, file_path_node, load_option, utf16z  # noqa: E402
from qemuboot.scenario_harness import expect, probe_window_start, run_scenarios  # noqa: E402
from stub_firmware_data_scenarios import (  # noqa: E402
    EV_EVENT_TAG, FILES_MESSAGE, INITRD_TAG, LOAD_FILE2_MESSAGE, LOAD_OPTIONS_TAG, RANDOM_SEED_GUID, TPM_LOG_GUID,
    event_log_copy, expect_initrd, expect_no_initrd, expect_pcr9_measurements, serial_text, show, stub_lines,
    tagged_event, write_file)
from uefi_boot_scenarios import expect_uefi_boot, image_facts, report_form  # noqa: E402

MIB = 0x100000
PAGE = 4096
NOT_FOUND = 0x800000000000000E
RANDOM_SEED_VENDOR = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
MOK_VENDOR = "605dab50-e046-4300-abb6-3dd810dd8b23"
NV_BS_RT, BS_RT = 7, 6
MEMORY_RO, MEMORY_XP = 0x20000, 0x4000
MISSING_LINES = ("EFI stub: ERROR: Failed to open file: missing.img\n"
                 "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\n"
                 "EFI stub: ERROR: efi_stub_entry() failed!\n")
DESCRIPTOR_WARNING = "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n"


def wrapped_options(cmdline):
    """A whole EFI_LOAD_OPTION whose optional data is the command line in
    UTF-16, as a firmware that hands over the descriptor does."""
    return load_option("malven fixture", file_path_node("\\kernel-image") + end_node(), utf16z(cmdline))


def fixture_boot(session, a, instructions, **options):
    options.setdefault("timeout", 400)
    return session.boot(BootOptions(loader="fixture", image=a.image, fixture=a.fixture,
                                    fixture_instructions="\n".join(instructions) + "\n", **options))


def fixture_values(result, key):
    return result.fixture.all(key)


def expect_fixture_ran(result, starts):
    """The fixture read its instructions; each start loaded the image."""
    f = result.fixture
    expect(f.get("start") == "1" and "failed" not in f, "the fixture did not run its instructions", result)
    expect(f.all("load_image") == ["0x0"] * starts, f"load_image {f.all('load_image')}", result)


def other_volume(result):
    """The device-path text of the file system that is not the fixture's own."""
    own = result.fixture.get("own_volume")
    others = [v for v in fixture_values(result, "file_system") if v != own]
    expect(len(others) == 1, f"not one further file system: {others}", result)
    return others[0]


def cc_events(result):
    """[(mr, type, data_size, data_crc, (tag id, description))] the CC fake logged."""
    events = []
    for value in fixture_values(result, "cc_fake_event"):
        mr, kind, _flags, size, crc, event = value.split(",")
        events.append((int(mr), int(kind, 16), int(size), int(crc, 16), tagged_event(bytes.fromhex(event))))
    return events


def executable_ranges(probe_elf):
    """(offset from the window start, length) of the probe's first and last
    executable segments, in whole pages: the ranges the stub protects."""
    with open(probe_elf, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    segments = []
    for i in range(phnum):
        kind, flags, _, _, paddr, _, memsz = struct.unpack_from("<IIQQQQQ", data, phoff + i * phentsize)
        if kind == 1 and flags & 1:
            segments.append((paddr - 16 * MIB, memsz))
    first, last = segments[0], segments[-1]
    page_up = lambda n: (n + PAGE - 1) // PAGE * PAGE  # noqa: E731
    return [(0, page_up(first[0] + first[1])), (last[0], page_up(last[1]))]


def expect_protected_ranges(result, a, calls):
    """The memory-attribute fake got, for each of the kernel's two ranges,
    read-only set and execute-protect cleared."""
    base = probe_window_start(result, a.probe)
    wanted = []
    for offset, length in executable_ranges(a.probe):
        wanted += [f"set,{base + offset:#x},{length:#x},{MEMORY_RO:#x}",
                   f"clear,{base + offset:#x},{length:#x},{MEMORY_XP:#x}"]
    expect(calls == wanted, f"memory-attribute calls {calls}, not {wanted}", result)


def initrd_and_seed(a, folder, facts):
    """Two boots of one machine with 4 GiB.
    First (virtio-rng): the fixture sets a 64-byte non-volatile RandomSeed,
    installs a previous seed table of 16 bytes, the CC measurement and
    memory-attribute fakes and a stale first ExitBootServices. It starts
    the image with "initrd=\\missing.img" (the stub's three lines,
    EFI_NOT_FOUND from StartImage, the same loader pages), then with a
    whole EFI_LOAD_OPTION naming a then b: one table of their summed size
    below 2 GiB, measured through the fake (MapPcrToMrIndex(9)), the fake's
    log as the event-log table, the seed of 32 RNG bytes, the variable and
    the previous table, the two ranges protected, the exit retried once.
    Second: RandomSeed is gone; a previous table of 600 bytes is left out
    of the new seed; with "efi=nochunk" a is read whole and c is named by
    the device-path text of a second FAT disk."""
    a_path, a_data = write_file(folder, "a.img", 123457)
    b_path, b_data = write_file(folder, "b.img", 5 * MIB + 4321)
    c_path, c_data = write_file(folder, "c.img", 2 * MIB + 77)
    variable = os.urandom(64)
    files = {"boot/a.img": a_path, "boot/b.img": b_path}
    disks = [{"c.img": c_path}]
    cmdline = "efi=debug initrd=\\boot\\a.img initrd=/boot/b.img"
    options = wrapped_options(cmdline)
    with BootSession() as session:
        result = fixture_boot(session, a, [
            f"set-variable RandomSeed {RANDOM_SEED_VENDOR} {NV_BS_RT} {variable.hex()}",
            f"set-variable MalvenStoreMark {RANDOM_SEED_VENDOR} {NV_BS_RT} 5a",
            "previous-seed-table 16",
            "fake-cc-measurement",
            "fake-memory-attribute",
            "stale-exit-boot-services",
            "load-options-text initrd=\\missing.img",
            "start-image \\kernel-image",
            f"load-options-hex {options.hex()}",
            "start-image \\kernel-image",
        ], memory="4G", devices=["virtio-rng-pci"], esp_files=files, fat_disks=disks)
        f = result.fixture
        expect_fixture_ran(result, 2)
        expect("rng,present" in f.all("protocol")
               and "cc_measurement,absent" in f.all("protocol") and "memory_attribute,absent" in f.all("protocol"),
               f"the firmware's offer {f.all('protocol')}", result)
        # The missing file: exactly the stub's three lines, Not Found,
        # nothing kept.
        serial = serial_text(result)
        first_start = serial[:serial.index("FIXTURE start_status=")]
        stub_said = "".join(line + "\n" for line in first_start.splitlines() if line.startswith("EFI stub: "))
        expect(stub_said == MISSING_LINES, f"the stub said {stub_said!r} for the missing file", result)
        expect(f.get("start_status") == f"{NOT_FOUND:#x}", f"StartImage returned {f.get('start_status')}", result)
        before, after = f.get("loader_pages").split(",")
        expect(before == after, f"loader pages {before} before and {after} after the failed start", result)
        # The second start: a then b from the descriptor's optional data.
        expect_uefi_boot(result, a, facts, "pe", report_form(cmdline), nokaslr=False)
        expect_initrd(result, a_data + b_data)
        base = int(result.probe.get("initrd_addr"), 16)
        expect(base + len(a_data) + len(b_data) <= 0x80000000, f"the data at {base:#x} is not below 2 GiB", result)
        expect(FILES_MESSAGE in serial and LOAD_FILE2_MESSAGE not in serial, "not the initrd= route", result)
        expect(DESCRIPTOR_WARNING in serial, "the descriptor was not recognised", result)
        # The CC fake: each measurement (the options of both starts, the
        # initrd) asked for PCR 9's index and was logged at it.
        mr = fixture_values(result, "cc_fake_map")
        expect(mr == ["9,3"] * 3, f"MapPcrToMrIndex calls {mr}", result)
        missing_options = utf16z("initrd=\\missing.img")
        wanted = [(3, EV_EVENT_TAG, len(missing_options), zlib.crc32(missing_options), LOAD_OPTIONS_TAG),
                  (3, EV_EVENT_TAG, len(options), zlib.crc32(options), LOAD_OPTIONS_TAG),
                  (3, EV_EVENT_TAG, len(a_data + b_data), zlib.crc32(a_data + b_data), INITRD_TAG)]
        expect(cc_events(result) == wanted, f"CC events {cc_events(result)}, not {wanted}", result)
        expect(event_log_copy(result) == bytes.fromhex(f.get("cc_fake_log", "")),
               "the event-log table is not the CC fake's log", result)
        # The seed: RNG bytes, the variable, the previous table.
        size, _, seed = result.probe.get("random_seed", ",").partition(",")
        seed = bytes.fromhex(seed)
        previous = bytes.fromhex(f.get("previous_seed_table").split(",")[1])
        expect(int(size) == 32 + 64 + 16 and seed[32:96] == variable and seed[96:] == previous,
               f"random_seed={result.probe.get('random_seed')}", result)
        # The protected ranges (both starts), the retried exit.
        calls = fixture_values(result, "memory_attribute_fake")[1:]
        expect(len(calls) == 8, f"memory-attribute calls {calls}", result)
        expect_protected_ranges(result, a, calls[4:])
        expect(fixture_values(result, "exit_boot_services") == ["1,stale", "2,passed"],
               f"ExitBootServices calls {fixture_values(result, 'exit_boot_services')}", result)
        show(result, "fixture: missing, then a and b")

        disk_text = other_volume(result)
        cmdline = f"efi=debug efi=nochunk initrd=\\boot\\a.img initrd={disk_text}/\\c.img"
        result = fixture_boot(session, a, [
            f"show-variable MalvenStoreMark {RANDOM_SEED_VENDOR}",
            f"show-variable RandomSeed {RANDOM_SEED_VENDOR}",
            "previous-seed-table 600",
            f"load-options-text {cmdline}",
            "start-image \\kernel-image",
        ], memory="4G", devices=["virtio-rng-pci"], esp_files=files, fat_disks=disks)
        expect_fixture_ran(result, 1)
        # The store is the first boot's (its mark is there); the seed is not.
        expect(result.fixture.all("variable") == ["MalvenStoreMark,0x7,1,5a", "RandomSeed,absent"],
               f"variables {result.fixture.all('variable')}: not the first boot's store less RandomSeed", result)
        expect_uefi_boot(result, a, facts, "pe", report_form(cmdline), nokaslr=False)
        expect_initrd(result, a_data + c_data)
        base = int(result.probe.get("initrd_addr"), 16)
        expect(base + len(a_data) + len(c_data) <= 0x80000000, f"the data at {base:#x} is not below 2 GiB", result)
        size, _, seed = result.probe.get("random_seed", ",").partition(",")
        expect(size == "32" and len(seed) == 64, f"random_seed={result.probe.get('random_seed')}", result)
        show(result, "fixture: nochunk, a and c from a second disk")


def noinitrd_and_handover(a, folder, facts):
    """No RNG (QEMU's default processor, no virtio-rng; the fixture reports
    it) and no variable: no seed table, no message; "noinitrd" with an
    initrd= option: no table, fields 0, no message. Then the hand-over
    entry with the fixture's record (ramdisk fields preset to b, secure_boot
    3, "initrd=\\a.img" on its command line): the fields survive, no file is
    read, the Secure Boot byte is kept on plain OVMF."""
    a_path, _ = write_file(folder, "a.img", 4000)
    b_path, b_data = write_file(folder, "b.img", 300 * 1024 + 5)
    files = {"a.img": a_path, "b.img": b_path}
    with BootSession() as session:
        cmdline = "efi=debug noinitrd initrd=\\a.img"
        result = fixture_boot(session, a, [f"load-options-text {cmdline}", "start-image \\kernel-image"],
                              esp_files=files)
        expect_fixture_ran(result, 1)
        expect("rng,absent" in result.fixture.all("protocol"), "the fixture found an RNG", result)
        expect_uefi_boot(result, a, facts, "pe", report_form(cmdline), nokaslr=False)
        expect_no_initrd(result)
        expect("initrd" not in stub_lines(result), "a message about the initrd", result)
        expect(RANDOM_SEED_GUID not in result.probe.all("efi_table"), "a seed table without an RNG", result)
        expect("seed" not in stub_lines(result), "a message about the seed", result)
        show(result, "fixture: noinitrd, no RNG")

        cmdline = "efi=debug initrd=\\a.img"
        result = fixture_boot(session, a, [
            f"handover-command-line {cmdline}",
            "handover-secure-boot 3",
            "handover-ramdisk \\b.img",
            "handover-entry \\kernel-image",
        ], esp_files=files)
        expect(result.fixture.get("start") == "1" and "failed" not in result.fixture, "the fixture failed", result)
        expect_uefi_boot(result, a, facts, "handover", report_form(cmdline), nokaslr=False)
        p = result.probe
        address, size, crc = result.fixture.get("handover_ramdisk").split(",")
        expect(int(p.get("initrd_addr"), 16) == int(address, 16) and int(p.get("initrd_size")) == len(b_data)
               and int(p.get("initrd_crc32"), 16) == zlib.crc32(b_data) == int(crc, 16),
               "the preset ramdisk fields did not survive", result)
        expect(not p.all("initrd_table") and "initrd" not in stub_lines(result), "a file was read", result)
        expect(p.get("type_of_loader") == "0xff", "the record is not the fixture's", result)
        expect(p.get("secure_boot") == "3", f"secure_boot {p.get('secure_boot')}, the record held 3", result)
        show(result, "fixture: hand-over")


def tpm_load_option(a, folder, facts):
    """swtpm behind CRB, the image started with a whole EFI_LOAD_OPTION:
    PCR 9's tagged events carry the SHA-256 of the raw option bytes (the
    descriptor included) and of the initial RAM disk, and the log replays to
    the probe's PCR 9."""
    a_path, a_data = write_file(folder, "a.img", 77777)
    cmdline = "efi=debug initrd=\\a.img"
    options = wrapped_options(cmdline)
    with BootSession() as session:
        result = fixture_boot(session, a, [f"load-options-hex {options.hex()}", "start-image \\kernel-image"],
                              tpm="crb", esp_files={"a.img": a_path})
    expect_fixture_ran(result, 1)
    expect("tcg2,present" in result.fixture.all("protocol"), "the fixture found no TCG2 protocol", result)
    expect_uefi_boot(result, a, facts, "pe", report_form(cmdline), nokaslr=False)
    expect_initrd(result, a_data)
    events = expect_pcr9_measurements(result, options, a_data)
    expect(TPM_LOG_GUID in result.probe.all("efi_table"), "no event-log table", result)
    show(result, f"fixture: TPM ({len(events)} events)")


def secure_boot_shim_state(a, folder, facts):
    """The snakeoil Secure Boot firmware, fixture and image signed: a
    volatile MokSBStateRT of 1 (set during this boot) turns validation off
    (2); on the next boot of the machine a non-volatile one does not (3,
    with the stub's message)."""
    with BootSession() as session:
        for attributes, mode in ((BS_RT, "2"), (NV_BS_RT, "3")):
            result = fixture_boot(session, a, [
                f"set-variable MokSBStateRT {MOK_VENDOR} {attributes} 01",
                "load-options-text efi=debug",
                "start-image \\kernel-image",
            ], secure_boot=True, sign=True, timeout=600)
            expect_fixture_ran(result, 1)
            expect(result.fixture.get("secure_boot_variable") == "1", "Secure Boot is not on", result)
            expect_uefi_boot(result, a, facts, "pe", "efi=debug", nokaslr=False)
            p = result.probe
            expect(p.get("secure_boot") == mode, f"secure_boot {p.get('secure_boot')}, not {mode}", result)
            enabled = "EFI stub: UEFI Secure Boot is enabled.\n" in serial_text(result)
            expect(enabled == (mode == "3"), "the Secure Boot message does not match the state", result)
            show(result, f"fixture: MokSBStateRT attributes {attributes}")


SCENARIOS = {
    "fixture-initrd-seed": initrd_and_seed,
    "fixture-noinitrd-handover": noinitrd_and_handover,
    "fixture-tpm": tpm_load_option,
    "fixture-secure-boot": secure_boot_shim_state,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--image", "--probe", "--kimage", "--fixture"),
                           run=lambda scenario, a, folder: scenario(a, folder, image_facts(a.kimage, a.image)),
                           folder_prefix="kimage-stub-fixture-"))
