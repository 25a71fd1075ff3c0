"""Keys typed into the guest through QMP send-key, each step once a text
has appeared on the first serial port.

A step is (text, keys): once text shows in the serial output that came
after the previous step was sent, the keys are pressed one after another
(a key is a QEMU key code such as "ret", "spc", "1" or "a"; a chord joins
codes with "+", e.g. "shift+a"). Waiting for text that came after the
previous step lets a script answer the same prompt more than once. Every
sent step is logged with the serial position where its text was found, so
a test can prove the order of screen output and keys without looking at
the clock.
"""

import time
from dataclasses import dataclass

from .report import clean_serial_text

# A guest that printed a prompt usually flushes its keyboard and starts
# waiting right after; the key goes out a little later so that it is not
# flushed with what came before.
KEY_DELAY = 0.5
KEY_GAP = 0.15


@dataclass
class SentStep:
    text: str
    keys: list
    serial_position: int   # where the text ended in the cleaned serial text


def key_events(key):
    """The send-key argument of one key or chord."""
    return [{"type": "qcode", "data": code} for code in key.split("+")]


def keys_for_text(text):
    """Key codes that type a plain text of digits, lower-case letters and blanks."""
    codes = []
    for c in text:
        if c.isdigit() or "a" <= c <= "z":
            codes.append(c)
        elif c == " ":
            codes.append("spc")
        else:
            raise ValueError(f"no key code for {c!r}")
    return codes


class KeyScript:
    def __init__(self, serial_path, steps, delay=KEY_DELAY, gap=KEY_GAP):
        self.serial_path = serial_path
        self.steps = [(text, list(keys)) for text, keys in steps]
        self.delay = delay
        self.gap = gap
        self.searched_from = 0
        self.seen_at = None
        self.sent = []

    def _serial(self):
        try:
            with open(self.serial_path, "rb") as f:
                return clean_serial_text(f.read().decode("utf-8", "replace"))
        except OSError:
            return ""

    def poll(self, qmp):
        """Called while the guest runs: sends the next step when its text
        has appeared and the delay has passed."""
        if len(self.sent) == len(self.steps) or qmp.closed:
            return
        text, keys = self.steps[len(self.sent)]
        if self.seen_at is None:
            found = self._serial().find(text, self.searched_from)
            if found < 0:
                return
            self.seen_at = (time.monotonic(), found + len(text))
        seen_time, position = self.seen_at
        if time.monotonic() < seen_time + self.delay:
            return
        for i, key in enumerate(keys):
            if i:
                time.sleep(self.gap)
            qmp.execute("send-key", {"keys": key_events(key)})
        self.sent.append(SentStep(text, keys, position))
        self.searched_from = position
        self.seen_at = None
