#!/usr/bin/env python3
"""Boots that prove what the UEFI stub gathers from the firmware, under OVMF
(TCG): the initial RAM disk (a boot loader's load-file-2 service, or the
files "initrd=" names on the image's own volume), the Secure Boot state, the
random-seed table and the TPM event log. Every proof checks the road the stub
took and the record's type_of_loader, and compares what the probe kernel
found (size and CRC-32 of the initial RAM disk, the record's ramdisk fields,
the configuration tables) with the files the boot was given.

  stub_firmware_data_scenarios.py SCENARIO --image IMAGE --probe PROBE_ELF --kimage KIMAGE
"""

import hashlib
import os
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "qemu"))

from qemuboot import BootOptions, boot  # noqa: E402
from qemuboot.report import clean_serial_text  # noqa: E402
from qemuboot.scenario_harness import Failure, expect, run_scenarios  # noqa: E402
from uefi_boot_scenarios import expect_uefi_boot, image_facts, report_form, widened_form  # noqa: E402

MIB = 0x100000
INITRD_TABLE_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
RANDOM_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_LOG_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
LOAD_FILE2_MESSAGE = "EFI stub: Loaded initrd from TEVRA_EFI_INITRD_MEDIA_GUID device path\n"
FILES_MESSAGE = "EFI stub: Loaded initrd from command line option\n"


def write_file(folder, name, size):
    """Random bytes in folder/name: (path, bytes)."""
    path = os.path.join(folder, name)
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def serial_text(result):
    return clean_serial_text(result.serial[0])


def stub_lines(result):
    """The stub's own messages on the console."""
    return "\n".join(line for line in serial_text(result).splitlines() if line.startswith("EFI stub: "))


def expect_initrd(result, data):
    """The probe found exactly data as its initial RAM disk, and the stub's
    table names the record's fields."""
    p = result.probe
    size = int(p.get("initrd_size", "0"))
    expect(size == len(data), f"initrd_size {size}, the files hold {len(data)}", result)
    expect(int(p.get("initrd_crc32"), 16) == zlib.crc32(data), "the initial RAM disk's CRC-32 differs", result)
    expect(p.all("initrd_table") == [f"{int(p.get('initrd_addr'), 16):#x},{size}"],
           f"initrd_table {p.all('initrd_table')} is not the record's fields", result)
    expect(p.all("efi_table").count(INITRD_TABLE_GUID) == 1, "not one initrd configuration table", result)


def expect_no_initrd(result):
    p = result.probe
    expect(p.get("initrd_size") == "0" and int(p.get("initrd_addr"), 16) == 0, "ramdisk fields are set", result)
    expect(INITRD_TABLE_GUID not in p.all("efi_table") and not p.all("initrd_table"), "an initrd table", result)


def show(result, label):
    p = result.probe
    print(f"{label}: road={p.get('stub_road')} type_of_loader={p.get('type_of_loader')} "
          f"initrd_table={p.get('initrd_table')} initrd_crc32={p.get('initrd_crc32')} "
          f"secure_boot={p.get('secure_boot')} random_seed={p.get('random_seed', '-')[:24]} "
          f"tpm_log={p.get('tpm_log')} {result.duration:.1f}s")


def initrd_load_file_2(a, folder, facts):
    """OVMF's -kernel with -initrd serves the file through load-file-2 (and
    appends " initrd=initrd" to the load options, which is then not read)."""
    path, data = write_file(folder, "initrd.bin", 300 * 1024 + 17)
    cmdline = "efi=debug"
    result = boot(BootOptions(loader="ovmf-kernel", image=a.image, cmdline=cmdline, initrd=path, timeout=300))
    expect_uefi_boot(result, a, facts, "pe", widened_form(cmdline) + " initrd=initrd", nokaslr=False)
    expect_initrd(result, data)
    serial = serial_text(result)
    expect(LOAD_FILE2_MESSAGE in serial and FILES_MESSAGE not in serial, "not the load-file-2 route", result)
    show(result, "ovmf-kernel -initrd")


def initrd_systemd_boot(a, folder, facts):
    """systemd-boot serves its entry's initrd through load-file-2 (and names
    it first in the load options, "initrd=\\initrd"); the "initrd=" option
    naming a missing file is never opened."""
    path, data = write_file(folder, "initrd.bin", 2 * MIB + 3)
    cmdline = "efi=debug initrd=\\missing.img"
    result = boot(BootOptions(loader="systemd-boot", image=a.image, cmdline=cmdline, initrd=path, timeout=300))
    expect_uefi_boot(result, a, facts, "pe", report_form("initrd=\\initrd " + cmdline), nokaslr=False)
    expect_initrd(result, data)
    serial = serial_text(result)
    expect(LOAD_FILE2_MESSAGE in serial, "not the load-file-2 route", result)
    expect("Failed to open file" not in serial, "the initrd= file was opened", result)
    show(result, "systemd-boot")


def initrd_files(a, folder, facts):
    """Files named by "initrd=" on the image's volume, read in pieces and
    with efi=nochunk: a then b in one table of the summed size, below 2 GiB
    in a 4 GiB machine."""
    a_path, a_data = write_file(folder, "a.img", 123457)
    b_path, b_data = write_file(folder, "b.img", 5 * MIB + 4321)
    for extra in ("", " efi=nochunk"):
        cmdline = "efi=debug initrd=\\boot\\a.img initrd=/boot/b.img" + extra
        result = boot(BootOptions(loader="ovmf-disk", image=a.image, cmdline=cmdline, memory="4G", timeout=300,
                                  esp_files={"boot/a.img": a_path, "boot/b.img": b_path}))
        expect_uefi_boot(result, a, facts, "pe", report_form(cmdline), nokaslr=False)
        expect_initrd(result, a_data + b_data)
        base = int(result.probe.get("initrd_addr"), 16)
        expect(base + len(a_data) + len(b_data) <= 0x80000000, f"the data at {base:#x} is not below 2 GiB", result)
        serial = serial_text(result)
        expect(FILES_MESSAGE in serial and LOAD_FILE2_MESSAGE not in serial, "not the initrd= route", result)
        show(result, "initrd= files" + extra)


def initrd_noinitrd(a, folder, facts):
    """"noinitrd" wins over an "initrd=" option: no table, fields 0, no message."""
    a_path, _ = write_file(folder, "a.img", 4000)
    cmdline = "efi=debug noinitrd initrd=\\a.img"
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, cmdline=cmdline, timeout=300,
                              esp_files={"a.img": a_path}))
    expect_uefi_boot(result, a, facts, "pe", report_form(cmdline), nokaslr=False)
    expect_no_initrd(result)
    expect("initrd" not in stub_lines(result), "a message about the initrd", result)
    show(result, "noinitrd")


def initrd_missing(a, folder, facts):
    """A file that is not there ends the boot with the stub's messages and
    EFI_NOT_FOUND to the firmware, which then starts its next entry (the
    same image without options, which boots without an initial RAM disk)."""
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, cmdline="initrd=\\missing.img", timeout=300))
    serial = serial_text(result)
    m = re.search(r"EFI stub: ERROR: Failed to open file: missing.img\n"
                  r"EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\n"
                  r"EFI stub: ERROR: efi_stub_entry\(\) failed!\n"
                  r"BdsDxe: failed to start Boot0100 [^\n]*: Not Found\n", serial)
    expect(m is not None, "not the stub's messages followed by the firmware's Not Found", result)
    expect_uefi_boot(result, a, facts, "pe", "", nokaslr=False)
    expect_no_initrd(result)
    print("missing file:\n  " + m.group(0).rstrip("\n").replace("\n", "\n  "))


def secure_boot_state(a, folder, facts):
    """Plain OVMF: disabled (2). The signed image under the snakeoil Secure
    Boot firmware: enabled (3), with the stub's message."""
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, cmdline="efi=debug", timeout=300))
    expect_uefi_boot(result, a, facts, "pe", "efi=debug", nokaslr=False)
    expect(result.probe.get("secure_boot") == "2", "plain OVMF: secure_boot is not 2", result)
    expect("Secure Boot is enabled" not in stub_lines(result), "enabled on plain OVMF", result)
    show(result, "plain OVMF")
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, cmdline="efi=debug", secure_boot=True, sign=True,
                              timeout=600))
    expect_uefi_boot(result, a, facts, "pe", "efi=debug", nokaslr=False)
    expect(result.probe.get("secure_boot") == "3", "Secure Boot: secure_boot is not 3", result)
    expect("EFI stub: UEFI Secure Boot is enabled.\n" in serial_text(result), "no Secure Boot message", result)
    show(result, "Secure Boot")


def random_seed(a, folder, facts):
    """With virtio-rng two boots give differing 32-byte seeds; without an
    RNG (QEMU's default processor has no RDRAND) there is no seed table."""
    seeds = []
    for _ in range(2):
        result = boot(BootOptions(loader="ovmf-kernel", image=a.image, cmdline="efi=debug", devices=["virtio-rng-pci"],
                                  timeout=300))
        expect_uefi_boot(result, a, facts, "pe", widened_form("efi=debug"), nokaslr=False)
        size, _, hex_bytes = result.probe.get("random_seed", ",").partition(",")
        expect(size == "32" and len(hex_bytes) == 64, f"random_seed={result.probe.get('random_seed')}", result)
        seeds.append(hex_bytes)
        show(result, "virtio-rng")
    expect(seeds[0] != seeds[1], f"two boots gave the same seed {seeds[0]}")
    result = boot(BootOptions(loader="ovmf-kernel", image=a.image, cmdline="efi=debug", timeout=300))
    expect_uefi_boot(result, a, facts, "pe", widened_form("efi=debug"), nokaslr=False)
    expect(RANDOM_SEED_GUID not in result.probe.all("efi_table"), "a seed table without an RNG", result)
    expect("seed" not in stub_lines(result), "a message about the seed", result)
    show(result, "no RNG")


# TCG PC client event log (crypto-agile): the header event in TCG 1.2 form,
# then events {PCR, type, digest count, (algorithm, digest)..., size, data}.
EV_NO_ACTION, EV_EVENT_TAG = 3, 6
SHA256 = 0x000b
# The stub's PCR 9 tagged events: (id, description).
LOAD_OPTIONS_TAG = (0x8f3b22ed, b"LOADED_IMAGE::LoadOptions\0")
INITRD_TAG = (0x8f3b22ec, b"Tevra initrd\0")


def parse_crypto_agile_log(log):
    """[(pcr, type, {algorithm: digest}, data)] of the log after its header event."""
    pcr, kind = struct.unpack_from("<II", log, 0)
    size = struct.unpack_from("<I", log, 28)[0]
    data = log[32:32 + size]
    if pcr != 0 or kind != EV_NO_ACTION or not data.startswith(b"Spec ID Event03\0"):
        raise Failure("the log does not start with a header event")
    count = struct.unpack_from("<I", data, 24)[0]
    sizes = dict(struct.unpack_from("<HH", data, 28 + 4 * i) for i in range(count))
    at, events = 32 + size, []
    while at < len(log):
        pcr, kind, digests = struct.unpack_from("<III", log, at)
        at += 12
        values = {}
        for _ in range(digests):
            algorithm = struct.unpack_from("<H", log, at)[0]
            values[algorithm] = log[at + 2:at + 2 + sizes[algorithm]]
            at += 2 + sizes[algorithm]
        size = struct.unpack_from("<I", log, at)[0]
        events.append((pcr, kind, values, log[at + 4:at + 4 + size]))
        at += 4 + size
    return events


def tagged_event(data):
    """(id, description) of an EV_EVENT_TAG event's data."""
    event_id, size = struct.unpack_from("<II", data, 0)
    return event_id, data[8:8 + size]


def event_log_copy(result):
    """The bytes of the probe's copy of the event-log table, which must be
    in the crypto-agile format (version 2) and whole."""
    p = result.probe
    version, size, _ = p.get("tpm_log", ",,").split(",")
    log = bytes.fromhex(p.get("tpm_log_bytes", ""))
    expect(version == "2" and int(size or -1) == len(log) > 0, f"tpm_log={p.get('tpm_log')}", result)
    return log


def expect_pcr9_measurements(result, options, initrd):
    """The probe's copy of the event log holds, in order, PCR 9's tagged
    events of the load options and of the initial RAM disk with the SHA-256
    digests of those bytes, and replaying its PCR 9 events gives the PCR 9
    the probe read. Returns the log's events."""
    p = result.probe
    wanted = [(LOAD_OPTIONS_TAG, hashlib.sha256(options).digest()), (INITRD_TAG, hashlib.sha256(initrd).digest())]
    events = parse_crypto_agile_log(event_log_copy(result))
    tagged = [(tagged_event(data), values.get(SHA256)) for pcr, kind, values, data in events
              if pcr == 9 and kind == EV_EVENT_TAG]
    expect(tagged == wanted, f"PCR 9 tagged events {tagged}, not {wanted}", result)
    # Replaying the log's PCR 9 events gives the register the probe read.
    pcr9 = bytes(32)
    for pcr, kind, values, _ in events:
        if pcr == 9 and kind != EV_NO_ACTION:
            pcr9 = hashlib.sha256(pcr9 + values[SHA256]).digest()
    expect(p.get("pcr9_sha256") == pcr9.hex(), f"pcr9_sha256={p.get('pcr9_sha256')}, the log replays to "
           f"{pcr9.hex()}", result)
    return events


def tpm_log(a, folder, facts):
    """swtpm behind CRB: the event-log table in the crypto-agile format; PCR
    9 holds the tagged events of the raw load options and of the initial RAM
    disk, whose SHA-256 digests are those of the bytes the stub was given,
    and replaying the log's PCR 9 events gives the probe's PCR 9."""
    a_path, a_data = write_file(folder, "a.img", 77777)
    cmdline = "efi=debug initrd=\\a.img"
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, cmdline=cmdline, tpm="crb", timeout=300,
                              esp_files={"a.img": a_path}))
    expect_uefi_boot(result, a, facts, "pe", report_form(cmdline), nokaslr=False)
    expect_initrd(result, a_data)
    events = expect_pcr9_measurements(result, (cmdline + "\0").encode("utf-16-le"), a_data)
    expect("EFI stub: Measured initrd data into PCR 9\n" in serial_text(result), "no Measured message", result)
    show(result, f"TPM ({len(events)} events)")
    # Without a TPM: no table and no measurement message.
    result = boot(BootOptions(loader="ovmf-disk", image=a.image, cmdline=cmdline, timeout=300,
                              esp_files={"a.img": a_path}))
    expect_uefi_boot(result, a, facts, "pe", report_form(cmdline), nokaslr=False)
    expect(TPM_LOG_GUID not in result.probe.all("efi_table"), "an event-log table without a TPM", result)
    expect("pcr9_sha256" not in result.probe, "a PCR read without a TPM", result)
    expect("Measured" not in stub_lines(result), "a Measured message without a TPM", result)
    show(result, "no TPM")


SCENARIOS = {
    "initrd-load-file-2": initrd_load_file_2,
    "initrd-systemd-boot": initrd_systemd_boot,
    "initrd-files": initrd_files,
    "initrd-noinitrd": initrd_noinitrd,
    "initrd-missing": initrd_missing,
    "secure-boot-state": secure_boot_state,
    "random-seed": random_seed,
    "tpm-log": tpm_log,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(__doc__, SCENARIOS, required=("--image", "--probe", "--kimage"),
                           run=lambda scenario, a, folder: scenario(a, folder, image_facts(a.kimage, a.image)),
                           folder_prefix="kimage-stub-data-"))
