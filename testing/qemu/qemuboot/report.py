"""The probe's report: PROBE lines read from a serial port's text.

A report line is "PROBE key=value" (the value is the rest of the line and
may hold blanks) or "PROBE word rest" such as "PROBE done status=ok", which
is kept as key "done" with the value "status=ok". Loaders and firmware
write to the same port, so lines are taken only where "PROBE " begins the
line once carriage returns and terminal escape sequences are removed.
"""

import re

_ESCAPE = re.compile(r"\x1b(?:\[[0-9;?=]*[A-Za-z]|[()][A-Za-z0-9]|[A-Za-z=>])")
_PREFIX = "PROBE "


def clean_serial_text(text):
    """Serial text without carriage returns and terminal escape sequences."""
    return _ESCAPE.sub("", text.replace("\r", ""))


class ProbeReport:
    """PROBE facts in the order they were written; repeated keys are kept."""

    def __init__(self, pairs=()):
        self.pairs = list(pairs)

    @classmethod
    def parse(cls, text, prefix=_PREFIX):
        """The lines that start with prefix ("PROBE "; the firmware fixture's
        are "FIXTURE ")."""
        pairs = []
        for line in clean_serial_text(text).split("\n"):
            if not line.startswith(prefix):
                continue
            body = line[len(prefix):]
            word, _, rest = body.partition(" ")
            if "=" in word:
                key, _, value = body.partition("=")
            else:
                key, value = word, rest
            if key:
                pairs.append((key, value))
        return cls(pairs)

    def all(self, key):
        """Every value of key, in report order."""
        return [v for k, v in self.pairs if k == key]

    def get(self, key, default=None):
        """The first value of key."""
        for k, v in self.pairs:
            if k == key:
                return v
        return default

    def __contains__(self, key):
        return any(k == key for k, _ in self.pairs)

    def as_dict(self):
        """key -> list of values, keys in order of first appearance."""
        out = {}
        for k, v in self.pairs:
            out.setdefault(k, []).append(v)
        return out

    def done_fields(self):
        """The fields of the last "PROBE done ..." line ({} when absent):
        status, and reason (the rest of the line after "reason=")."""
        values = self.all("done")
        if not values:
            return {}
        line = values[-1]
        fields = {}
        reason_at = line.find("reason=")
        head = line if reason_at < 0 else line[:reason_at]
        if reason_at >= 0:
            fields["reason"] = line[reason_at + len("reason="):]
        for word in head.split():
            key, sep, value = word.partition("=")
            if sep:
                fields[key] = value
        return fields

    @property
    def status(self):
        """"ok", "fail", or None when the report never finished."""
        return self.done_fields().get("status")

    @property
    def ok(self):
        return self.status == "ok"
