"""A TPM 2.0 for the guest: swtpm on a Unix socket in the boot's own folder."""

import os
import subprocess
import time

from .tools import RunnerError, die_with_parent, require_tool

INTERFACES = {"tis": "tpm-tis", "crb": "tpm-crb"}


class SoftwareTpm:
    def __init__(self, workdir, interface):
        if interface not in INTERFACES:
            raise RunnerError(f"unknown TPM interface {interface!r} (tis or crb)")
        self.interface = interface
        self.state_dir = os.path.join(workdir, "tpm")
        self.socket = os.path.join(workdir, "tpm.sock")
        self.log = os.path.join(workdir, "swtpm.log")
        self.process = None

    def start(self, timeout=10.0):
        # A later boot of the same session keeps the TPM's state.
        os.makedirs(self.state_dir, exist_ok=True)
        argv = [require_tool("swtpm"), "socket", "--tpm2", "--tpmstate", f"dir={self.state_dir}",
                "--ctrl", f"type=unixio,path={self.socket}", "--log", f"file={self.log},level=1"]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RunnerError(f"swtpm did not start: {self._log_text()}")
            time.sleep(0.02)

    def qemu_args(self):
        return ["-chardev", f"socket,id=tpmchr,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=tpmchr",
                "-device", f"{INTERFACES[self.interface]},tpmdev=tpm0"]

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def _log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read().strip()
        except OSError:
            return "(no log)"
