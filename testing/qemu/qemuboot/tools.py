"""Running the outside tools the runner builds its media with."""

import ctypes
import os
import shutil
import signal
import subprocess

_PR_SET_PDEATHSIG = 1


class RunnerError(Exception):
    """The runner could not set up or run a boot (not a guest failure)."""


def require_tool(name):
    path = shutil.which(name)
    if path is None:
        raise RunnerError(f"{name} is not installed (scripts/install-deps installs it)")
    return path


def run_tool(argv, what, input_bytes=None):
    """Runs argv to completion; a failure raises RunnerError with its output."""
    require_tool(argv[0])
    done = subprocess.run(argv, input=input_bytes, stdin=None if input_bytes is not None else subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        output = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
        raise RunnerError(f"{what} failed: {' '.join(argv)} exited with {done.returncode}: {output}")
    return done.stdout


def die_with_parent():
    """For Popen's preexec_fn: the child is killed when the runner dies
    (a test killed at its timeout must not leave QEMU or swtpm behind)."""
    os.setsid()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
