"""One QEMU run watched through QMP.

QEMU is started with its QMP socket in the boot's folder and waits until the
runner has connected, so no event is missed. The runner then follows the
events (a guest reset or power-off ends QEMU because of -no-reboot), the
serial files (a text to stop on), and the clock (the timeout). A guest that
is still running when the runner stops it is examined first: "info
registers" tells whether the boot processor sits in HLT, which is how a
quiet fatal halt looks from outside.
"""

import json
import os
import select
import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field

from .report import clean_serial_text
from .tools import RunnerError, die_with_parent

_CONNECT_TIMEOUT = 30.0


@dataclass
class RunOutcome:
    # "exited": QEMU left by itself (isa-debug-exit, or an error);
    # "reset": the guest reset (triple fault or reset request);
    # "shutdown": the guest powered off; "timeout": the runner's clock ran
    # out; "stopped": the stop-on text appeared and the guest stayed alive.
    outcome: str
    exit_status: int | None
    halted: bool | None
    duration: float
    stderr: str
    events: list = field(default_factory=list)


class _Qmp:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.events = []
        self.closed = False

    def _fill(self, timeout):
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return False
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.buffer += data
        return True

    def next_message(self, timeout):
        """The next QMP message, or None when none came in time or the
        connection closed."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            if not self._fill(deadline - time.monotonic()) and (self.closed or time.monotonic() >= deadline):
                return None
        line, _, self.buffer = self.buffer.partition(b"\n")
        try:
            return json.loads(line)
        except ValueError:
            return {}

    def execute(self, command, arguments=None, timeout=10.0):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        try:
            self.sock.sendall(json.dumps(request).encode() + b"\n")
        except OSError:
            self.closed = True
            return None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self.next_message(deadline - time.monotonic())
            if message is None:
                return None
            if "event" in message:
                self.events.append(message)
            elif "return" in message or "error" in message:
                return message.get("return")
        return None

    def poll_events(self, timeout):
        message = self.next_message(timeout)
        while message is not None:
            if "event" in message:
                self.events.append(message)
            message = self.next_message(0)


def _serial_seen(paths, text):
    for path in paths:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if text in clean_serial_text(data.decode("utf-8", "replace")):
            return True
    return False


def _connect(path, process, deadline):
    while True:
        if process.poll() is not None:
            return None
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
        if time.monotonic() > deadline:
            return None
        time.sleep(0.02)


def _guest_reason(events):
    for event in events:
        if event.get("event") == "SHUTDOWN":
            reason = event.get("data", {}).get("reason", "")
            if reason == "guest-reset":
                return "reset"
            if reason in ("guest-shutdown", "guest-panic"):
                return "shutdown"
        if event.get("event") == "RESET" and event.get("data", {}).get("guest"):
            return "reset"
    return None


def run_qemu(argv, workdir, timeout, serial_paths, stop_on=None, settle=2.0, at_stop=None, while_running=None):
    """Runs one QEMU command line (without its -qmp option) to its end.
    at_stop, when given, is called with the QMP connection while a guest
    that the runner stops is still there (for dumps of its state)."""
    qmp_path = os.path.join(workdir, "qmp.sock")
    if os.path.exists(qmp_path):
        os.unlink(qmp_path)
    stderr_path = os.path.join(workdir, "qemu-stderr.txt")
    argv = list(argv) + ["-qmp", f"unix:{qmp_path},server=on,wait=on"]
    start = time.monotonic()
    deadline = start + timeout
    with open(stderr_path, "wb") as stderr:
        try:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                                       preexec_fn=die_with_parent)
        except OSError as error:
            raise RunnerError(f"cannot start {argv[0]}: {error}") from error
    sock = None
    try:
        sock = _connect(qmp_path, process, min(deadline, start + _CONNECT_TIMEOUT))
        outcome = None
        halted = None
        qmp = None
        if sock is None:
            outcome = "exited" if process.poll() is not None else "timeout"
        else:
            qmp = _Qmp(sock)
            qmp.next_message(10.0)  # greeting
            qmp.execute("qmp_capabilities")
            stop_at = None
            while not qmp.closed:
                now = time.monotonic()
                if stop_at is None and stop_on is not None and _serial_seen(serial_paths, stop_on):
                    stop_at = now + settle
                if stop_at is not None and now >= stop_at:
                    outcome = "stopped"
                    break
                if now >= deadline:
                    outcome = "timeout"
                    break
                if while_running is not None:
                    while_running(qmp)
                qmp.poll_events(min(0.1, deadline - now))
            if outcome is not None:
                # Still running: look at the processor, then leave.
                registers = qmp.execute("human-monitor-command", {"command-line": "info registers"}) or ""
                halted = "HLT=1" in registers if registers else None
                if at_stop is not None:
                    at_stop(qmp)
                qmp.execute("quit", timeout=5.0)
            else:
                outcome = _guest_reason(qmp.events) or "exited"
        try:
            exit_status = process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            exit_status = process.wait()
        return RunOutcome(outcome=outcome, exit_status=exit_status, halted=halted,
                          duration=time.monotonic() - start, stderr=_read_text(stderr_path),
                          events=list(qmp.events) if qmp else [])
    finally:
        if sock is not None:
            sock.close()
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def _read_text(path):
    """QEMU's diagnostics, without its notice that it waits for the runner."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return "".join(line for line in text.splitlines(keepends=True) if "QEMU waiting for connection" not in line)
