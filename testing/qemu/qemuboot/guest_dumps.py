"""Dumps of a stopped guest: QMP screendump (the display as a PPM image)
and pmemsave (guest physical memory ranges), taken when the runner stops a
guest that is still running (stop_on or the timeout)."""

import os


class GuestDumps:
    def __init__(self, workdir, screendump, memory_ranges):
        self.workdir = workdir
        self.screendump = screendump
        self.memory_ranges = list(memory_ranges)

    def _path(self, name):
        return os.path.join(self.workdir, name)

    def at_stop(self, qmp):
        if self.screendump:
            qmp.execute("screendump", {"filename": self._path("screen.ppm")}, timeout=30.0)
        for address, size in self.memory_ranges:
            qmp.execute("pmemsave", {"val": address, "size": size, "filename": self._path(f"memory-{address:x}.bin")},
                        timeout=30.0)

    def collect(self):
        """(PPM bytes or None, {address: bytes}) of what was saved."""
        screen = _read(self._path("screen.ppm")) if self.screendump else None
        memory = {}
        for address, _ in self.memory_ranges:
            data = _read(self._path(f"memory-{address:x}.bin"))
            if data is not None:
                memory[address] = data
        return screen, memory


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def ppm_size(data):
    """(width, height) of a binary PPM image (P6)."""
    fields = data.split(maxsplit=4)
    if len(fields) < 4 or fields[0] != b"P6":
        raise ValueError("not a binary PPM image")
    return int(fields[1]), int(fields[2])
