"""Booting an image through a named loader and collecting the probe report.

Each boot gets a private folder (disk images, the OVMF variable store copy,
swtpm state, QMP socket, serial captures) that is removed at the end, so
boots run in parallel without touching each other.
"""

import os
import shutil
import struct
import tempfile
from dataclasses import dataclass, field

from . import accel, firmware, given_disk, media
from .fixture_loader import FIXTURE_PREFIX, default_fixture, fixture_esp_files
from .firmware_log import debugcon_args
from .guest_dumps import GuestDumps
from .key_input import KeyScript
from .grub_config import grub_config
from .load_option import BOOT_VARIABLE_ATTRIBUTES, boot_entry_for_file, variable_records
from .qemu_process import run_qemu
from .report import ProbeReport
from .tools import RunnerError, require_tool
from .tpm import SoftwareTpm

# Which payload forms each loader starts: "kernel-image" (the boot image:
# x86 boot protocol or PE32+ with its stub), "kernel-image-16" (the same
# through GRUB's 16-bit commands), "multiboot" (a Multiboot v1
# ELF) and "efi-app" (a plain EFI application).
LOADER_KINDS = {
    "seabios-kernel": ("kernel-image", "multiboot"),
    "grub-bios": ("kernel-image", "kernel-image-16", "multiboot"),
    "grub-efi": ("kernel-image", "efi-app", "multiboot"),
    "ovmf-kernel": ("kernel-image", "efi-app"),
    "ovmf-disk": ("kernel-image", "efi-app"),
    "systemd-boot": ("kernel-image", "efi-app"),
    "fixture": ("kernel-image", "efi-app"),
    # A disk the caller made: its boot sector, or the EFI loader it holds (given_disk.py).
    "seabios-disk": ("disk",),
    "ovmf-given-disk": ("disk",),
}
SEABIOS_LOADERS = ("seabios-kernel", "grub-bios", "seabios-disk")

DEBUG_EXIT_DEVICE = "isa-debug-exit,iobase=0xf4,iosize=0x04"
SYSTEMD_BOOT = "/usr/lib/systemd/boot/efi/systemd-bootx64.efi"
BOOT_ENTRY_NUMBER = 0x0100
BOOT_ENTRY_MARKER = "malven-boot-entry: variables written"
REMOVABLE_PATH = "EFI/BOOT/BOOTX64.EFI"


@dataclass
class BootOptions:
    loader: str
    image: str
    kind: str = "kernel-image"
    cmdline: str | None = None       # None: no command line / load options at all
    initrd: str | None = None
    memory: str = "512M"
    cpu: str | None = None           # -cpu model, e.g. "max" or "qemu64,+la57"
    smp: int = 1
    timeout: float = 120.0           # seconds for the whole boot
    serial_ports: int = 1            # COM1 carries the report; COM2 gets its own capture
    devices: list = field(default_factory=list)  # extra -device values, e.g. "virtio-rng-pci"
    secure_boot: bool = False        # q35 + SMM, Secure Boot OVMF with the snakeoil store
    sign: bool = False               # sign the EFI payload (and systemd-boot) with the test key
    tpm: str | None = None           # "tis" or "crb": a swtpm TPM 2.0
    accel: str = "tcg"               # "tcg", "kvm" or "auto"; KVM is nested here and slow to start
    machine: str | None = None       # default: pc, or q35 with SMM for Secure Boot
    vga: str = "std"                 # -vga model, "none" for no display adapter
    stop_on: str | None = None       # stop once this text shows on a serial port...
    settle: float = 2.0              # ...and the guest neither exits nor resets for this long
    extra_args: list = field(default_factory=list)
    helper: str | None = None        # boot-entry-writer.efi (ovmf-disk with a command line)
    esp_files: dict = field(default_factory=dict)  # more files on the ESP (ovmf-disk, systemd-boot):
                                                   # {"boot/a.img": source path or bytes}
    qemu: str = "qemu-system-x86_64"
    disks: list = field(default_factory=list)  # raw disk image files, attached in order (BIOS drives 0x80, 0x81, ...)
    screendump: bool = False         # at the runner's stop: the display into BootResult.screendump (PPM)
    memory_dumps: list = field(default_factory=list)  # at the runner's stop: [(address, size)] into memory_dumps
    firmware_log: bool = False       # SeaBIOS's debug console (port 0x402) into BootResult.firmware_log
    fixture: str | None = None       # firmware-fixture.efi (loader "fixture"; default: the build's)
    fixture_instructions: str = ""   # the fixture's \fixture.txt (loader "fixture")
    fat_disks: list = field(default_factory=list)  # further FAT disks after the boot disk, each
                                                   # {"c.img": source path or bytes} (OVMF loaders)
    boot_entry: given_disk.BootEntry | None = None  # ovmf-given-disk: boot through this firmware entry
    disk_writable: bool = False      # seabios-disk, ovmf-given-disk: let the guest write the given disk
    keys: list = field(default_factory=list)  # [(text on COM1, [QEMU key codes])]: see key_input.py


@dataclass
class BootResult:
    probe: ProbeReport               # PROBE lines of COM1
    serial: list                     # raw text of each serial port
    outcome: str                     # exited, reset, shutdown, timeout or stopped
    exit_status: int | None          # QEMU's exit status
    halted: bool | None              # processor in HLT when the runner stopped it
    accelerator: str
    duration: float
    command: list
    qemu_stderr: str
    setup_serial: str | None = None  # COM1 of the run that wrote the boot entry
    firmware_log: str | None = None  # SeaBIOS's debug log, when asked for
    screendump: bytes | None = None  # PPM image of the display at the runner's stop
    memory_dumps: dict = field(default_factory=dict)  # {address: bytes} saved at the runner's stop
    fixture: ProbeReport = field(default_factory=ProbeReport)  # FIXTURE lines of COM1
    keys_sent: list = field(default_factory=list)     # key_input.SentStep of every step sent, in order

    @property
    def timed_out(self):
        return self.outcome == "timeout"

    @property
    def reset(self):
        return self.outcome == "reset"

    @property
    def halted_quietly(self):
        """Still alive without a reset when stopped, processor in HLT."""
        return self.outcome in ("timeout", "stopped") and self.halted is True

    @property
    def debug_exit_value(self):
        """The value the guest wrote to isa-debug-exit (QEMU exits with
        value * 2 + 1). Value 0 cannot be told from QEMU's own exit status
        1, so probes write a non-zero value."""
        if self.outcome != "exited" or self.exit_status is None or self.exit_status <= 1 or not self.exit_status & 1:
            return None
        return self.exit_status >> 1

    def to_json(self):
        return {
            "probe": self.probe.as_dict(),
            "probe_pairs": [list(p) for p in self.probe.pairs],
            "fixture_pairs": [list(p) for p in self.fixture.pairs],
            "status": self.probe.status,
            "outcome": self.outcome,
            "exit_status": self.exit_status,
            "debug_exit_value": self.debug_exit_value,
            "timed_out": self.timed_out,
            "reset": self.reset,
            "halted": self.halted,
            "accelerator": self.accelerator,
            "duration": round(self.duration, 3),
            "serial": self.serial,
            "setup_serial": self.setup_serial,
            "firmware_log": self.firmware_log,
            "qemu_stderr": self.qemu_stderr,
            "command": self.command,
        }


def default_helper():
    """The UEFI boot-entry helper a build named in MALVEN_QEMU_EFI_HELPER
    (its qemu-boot wrapper and its tests set it), or None."""
    return os.environ.get("MALVEN_QEMU_EFI_HELPER") or None


def _check(options):
    if options.loader not in LOADER_KINDS:
        raise RunnerError(f"unknown loader {options.loader!r}; known: {', '.join(LOADER_KINDS)}")
    if options.kind not in LOADER_KINDS[options.loader]:
        raise RunnerError(f"loader {options.loader} does not start {options.kind!r} payloads "
                          f"(it starts: {', '.join(LOADER_KINDS[options.loader])})")
    for path, what in ((options.image, "image"), (options.initrd, "initial RAM disk")):
        if path is not None and not os.path.isfile(path):
            raise RunnerError(f"{what} {path} does not exist")
    if options.secure_boot and options.loader in SEABIOS_LOADERS:
        raise RunnerError(f"Secure Boot needs UEFI firmware; {options.loader} runs under SeaBIOS")
    if options.initrd is not None and options.loader == "grub-efi" and options.kind == "efi-app":
        raise RunnerError("GRUB's chainloader passes no initial RAM disk")
    if options.initrd is not None and options.loader == "ovmf-kernel" and options.kind == "efi-app":
        raise RunnerError("QEMU's -initrd needs a boot-protocol image; an EFI application gets none")
    if not 1 <= options.serial_ports <= 4:
        raise RunnerError("serial ports: 1 to 4")
    if options.fat_disks and options.loader in SEABIOS_LOADERS:
        raise RunnerError("further FAT disks are for the UEFI loaders")
    if options.tpm not in (None, "tis", "crb"):
        raise RunnerError(f"unknown TPM interface {options.tpm!r} (tis or crb)")
    given_disk.check(options)


class _Boot:
    def __init__(self, options, workdir):
        self.o = options
        self.workdir = workdir
        self.firmware = "seabios" if options.loader in SEABIOS_LOADERS else "ovmf"
        self.accelerator = accel.choose_accelerator(options.accel, self.firmware, options.cpu,
                                                    accel.kvm_usable() if options.accel == "auto" else False)

    def path(self, name):
        return os.path.join(self.workdir, name)

    def payload(self):
        """The image to boot; a signed copy when asked."""
        if self.o.sign:
            return firmware.sign_with_test_key(self.o.image, self.path("payload-signed.efi"), self.workdir)
        return self.o.image

    def machine_args(self):
        machine = self.o.machine or ("q35,smm=on" if self.o.secure_boot else "pc")
        args = [require_tool(self.o.qemu), "-nodefaults", "-no-user-config", "-display", "none",
                "-no-reboot", "-machine", f"{machine},accel={self.accelerator}",
                "-m", str(self.o.memory), "-smp", str(self.o.smp), "-vga", self.o.vga,
                "-device", DEBUG_EXIT_DEVICE]
        if self.o.cpu:
            args += ["-cpu", self.o.cpu]
        for device in self.o.devices:
            args += ["-device", device]
        if self.firmware == "ovmf":
            args += firmware.ovmf_args(self.workdir, self.o.secure_boot)
        return args

    def serial_args(self, prefix):
        paths = [self.path(f"{prefix}com{i + 1}.txt") for i in range(self.o.serial_ports)]
        args = []
        for p in paths:
            args += ["-serial", f"file:{p}"]
        return paths, args

    # --- loaders ------------------------------------------------------------
    def direct_kernel_args(self):
        args = ["-kernel", self.payload()]
        if self.o.cmdline is not None:
            args += ["-append", self.o.cmdline]
        if self.o.initrd is not None:
            # QEMU splits a Multiboot module list at commas: give it a plain name.
            initrd = self.path("initrd")
            shutil.copyfile(self.o.initrd, initrd)
            args += ["-initrd", initrd]
        return args

    def grub_args(self, platform):
        files = {"kernel-image": self.payload()}
        if self.o.initrd is not None:
            files["initrd"] = self.o.initrd
        cfg = grub_config(self.o.kind, "/kernel-image", self.o.cmdline,
                          "/initrd" if self.o.initrd is not None else None)
        iso = self.path(f"grub-{platform}.iso")
        media.make_grub_iso(iso, platform, files, cfg, self.workdir)
        return ["-drive", f"file={iso},format=raw,media=cdrom,readonly=on,if=ide"]

    def esp_drive(self, files, name):
        disk = self.path(name)
        partition = media.make_esp_disk(disk, files, self.workdir)
        return partition, ["-drive", f"file={disk},format=raw,if=ide"]

    def ovmf_disk_args(self):
        files = {REMOVABLE_PATH: self.payload(), **self.o.esp_files}
        if self.o.initrd is not None:
            files["initrd"] = self.o.initrd
        partition, args = self.esp_drive(files, "esp.img")
        return args, partition

    def systemd_boot_args(self):
        if not os.path.isfile(SYSTEMD_BOOT):
            raise RunnerError(f"{SYSTEMD_BOOT} is missing (install systemd-boot-efi)")
        loader = SYSTEMD_BOOT
        if self.o.sign:
            loader = firmware.sign_with_test_key(SYSTEMD_BOOT, self.path("systemd-boot-signed.efi"), self.workdir)
        # systemd-boot's entry keys: "linux" for a kernel image, "efi" for any EFI program.
        key = "linux" if self.o.kind == "kernel-image" else "efi"
        entry = ["title malven test boot", f"{key} /kernel-image"]
        if self.o.cmdline is not None:
            entry.append(f"options {self.o.cmdline}")
        files = {REMOVABLE_PATH: loader, "kernel-image": self.payload(),
                 "loader/loader.conf": b"timeout 0\ndefault malven.conf\neditor no\n",
                 "loader/entries/malven.conf": ("\n".join(entry) + "\n").encode()}
        files.update(self.o.esp_files)
        if self.o.initrd is not None:
            files["initrd"] = self.o.initrd
            entry.append("initrd /initrd")
            files["loader/entries/malven.conf"] = ("\n".join(entry) + "\n").encode()
        _, args = self.esp_drive(files, "esp.img")
        return args

    def fixture_args(self):
        """The fixture as BOOTX64.EFI with its instructions and the image
        (\\kernel-image) on the ESP."""
        fixture = self.o.fixture or default_fixture()
        if fixture is None:
            raise RunnerError("no firmware fixture given: pass one (--fixture) or set MALVEN_FIRMWARE_FIXTURE "
                              "(a build's testing/qemu/qemu-boot sets it)")
        if not os.path.isfile(fixture):
            raise RunnerError(f"firmware fixture {fixture} is missing: build the tree first")
        if self.o.sign:
            fixture = firmware.sign_with_test_key(fixture, self.path("firmware-fixture-signed.efi"), self.workdir)
        files = fixture_esp_files(fixture, self.payload(), self.o.fixture_instructions, self.o.esp_files,
                                  self.o.initrd)
        _, args = self.esp_drive(files, "esp.img")
        return args

    def fat_disk_args(self):
        """Each further FAT disk, its partition GUID fixed by its place so
        that a later boot of a session finds the same device path."""
        args = []
        for number, files in enumerate(self.o.fat_disks, start=1):
            disk = self.path(f"fat-disk-{number}.img")
            media.make_esp_disk(disk, files, self.workdir, guid=media.fixed_partition_guid(number))
            args += ["-drive", f"file={disk},format=raw,if=ide"]
        return args

    def loader_args(self):
        """(QEMU arguments of the loader, GPT partition for a boot entry or None)."""
        loader = self.o.loader
        if loader in ("seabios-kernel", "ovmf-kernel"):
            return self.direct_kernel_args(), None
        if loader == "grub-bios":
            return self.grub_args("i386-pc"), None
        if loader == "grub-efi":
            return self.grub_args("x86_64-efi"), None
        if loader == "ovmf-disk":
            return self.ovmf_disk_args()
        if loader == "fixture":
            return self.fixture_args(), None
        if loader in given_disk.DISK_LOADERS:
            entry = self.o.boot_entry
            partition = given_disk.gpt_partition(self.o.image, entry.partition) if entry is not None else None
            return given_disk.drive_args(self.o.image, self.o.disk_writable), partition
        return self.systemd_boot_args(), None

    # --- the boot entry with load options (ovmf-disk) ------------------------
    def write_boot_entry(self, partition, deadline_left):
        """First run: the helper writes Boot0100 (the removable-media path of
        the ESP with the load options, or the given disk's boot_entry) and
        BootNext into the variable store, then resets. Returns the helper's serial text."""
        helper = self.o.helper or default_helper()
        if helper is None:
            raise RunnerError("no UEFI helper given: pass one (--helper) or set MALVEN_QEMU_EFI_HELPER "
                              "(a build's testing/qemu/qemu-boot sets it)")
        if not os.path.isfile(helper):
            raise RunnerError(f"UEFI helper {helper} is missing: build the tree first")
        if self.o.secure_boot:
            helper = firmware.sign_with_test_key(helper, self.path("boot-entry-writer-signed.efi"), self.workdir)
        given = self.o.boot_entry
        if given is not None:
            entry = boot_entry_for_file(given.label, partition, given.firmware_path(), given.load_options)
        else:
            entry = boot_entry_for_file("malven test boot", partition, "\\" + REMOVABLE_PATH.replace("/", "\\"),
                                        self.o.cmdline)
        records = variable_records([
            (f"Boot{BOOT_ENTRY_NUMBER:04X}", BOOT_VARIABLE_ATTRIBUTES, entry),
            ("BootNext", BOOT_VARIABLE_ATTRIBUTES, struct.pack("<H", BOOT_ENTRY_NUMBER)),
        ])
        records_path = self.path("efi-variables.bin")
        with open(records_path, "wb") as f:
            f.write(records)
        _, drive = self.esp_drive({REMOVABLE_PATH: helper}, "helper.img")
        serial_paths, serial = self.serial_args("setup-")
        argv = (self.machine_args() + serial + drive
                + ["-fw_cfg", f"name=opt/malven/efi-variables,file={records_path}"])
        run = run_qemu(argv, self.workdir, deadline_left, serial_paths)
        text = _read_serial(serial_paths[0])
        if run.outcome != "reset" or BOOT_ENTRY_MARKER not in text:
            raise RunnerError(f"writing the boot entry failed (QEMU {run.outcome}, status {run.exit_status}): "
                              f"{text.strip()[-2000:]} {run.stderr.strip()}")
        return text, run.duration

    def run(self):
        tpm = None
        try:
            loader_args, partition = self.loader_args()
            timeout = self.o.timeout
            setup_serial = None
            if self.o.tpm:
                tpm = SoftwareTpm(self.workdir, self.o.tpm)
                tpm.start()
            if partition is not None and (self.o.cmdline is not None or self.o.boot_entry is not None):
                setup_serial, spent = self.write_boot_entry(partition, timeout)
                timeout = max(1.0, timeout - spent)
            serial_paths, serial = self.serial_args("")
            argv = self.machine_args() + serial + loader_args + (tpm.qemu_args() if tpm else []) + self.o.extra_args
            log_path = self.path("firmware-log.txt")
            if self.o.firmware_log:
                argv += debugcon_args(log_path)
            argv += self.fat_disk_args()
            for disk in self.o.disks:
                argv += ["-drive", f"file={disk},format=raw,if=ide"]
            dumps = GuestDumps(self.workdir, self.o.screendump, self.o.memory_dumps)
            keys = KeyScript(serial_paths[0], self.o.keys) if self.o.keys else None
            run = run_qemu(argv, self.workdir, timeout, serial_paths, self.o.stop_on, self.o.settle,
                           at_stop=dumps.at_stop, while_running=keys.poll if keys else None)
            screen, memory = dumps.collect()
            texts = [_read_serial(p) for p in serial_paths]
            return BootResult(probe=ProbeReport.parse(texts[0]), serial=texts, outcome=run.outcome,
                              exit_status=run.exit_status, halted=run.halted, accelerator=self.accelerator,
                              duration=run.duration, command=argv, qemu_stderr=run.stderr,
                              setup_serial=setup_serial,
                              firmware_log=_read_serial(log_path) if self.o.firmware_log else None,
                              screendump=screen, memory_dumps=memory,
                              fixture=ProbeReport.parse(texts[0], prefix=FIXTURE_PREFIX),
                              keys_sent=keys.sent if keys else [])
        finally:
            if tpm is not None:
                tpm.stop()


def _read_serial(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")
    except FileNotFoundError:
        return ""


class BootSession:
    """Boots of one machine, one after the other: they share the boot
    folder, so a boot finds the OVMF variable store (and swtpm's state) as
    the boot before it left them, as a second start of the same machine
    would. Use it as a context manager; the folder goes at its end."""

    def __init__(self):
        self.workdir = tempfile.mkdtemp(prefix="qemuboot-")
        self.secure_boot = None

    def boot(self, options):
        """Like boot(options), on this session's machine."""
        _check(options)
        if self.secure_boot is not None and options.secure_boot != self.secure_boot:
            raise RunnerError("the boots of a session share one variable store: all with Secure Boot or none")
        self.secure_boot = options.secure_boot
        return _Boot(options, self.workdir).run()

    def close(self):
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def boot(options):
    """Boots options.image through options.loader and returns a BootResult.
    Raises RunnerError when the boot cannot be set up (missing tools or
    files, a refused combination, a failed helper run)."""
    with BootSession() as session:
        return session.boot(options)
