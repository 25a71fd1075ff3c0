import os
import tempfile
import unittest

from .key_input import KeyScript, key_events, keys_for_text


class FakeQmp:
    closed = False

    def __init__(self):
        self.commands = []

    def execute(self, command, arguments=None, timeout=10.0):
        self.commands.append((command, arguments))
        return {}


class KeyScriptTest(unittest.TestCase):
    def setUp(self):
        fd, self.path = tempfile.mkstemp()
        os.close(fd)
        self.qmp = FakeQmp()

    def tearDown(self):
        os.unlink(self.path)

    def write(self, text):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(text)

    def keys_sent(self):
        return [args["keys"][0]["data"] for command, args in self.qmp.commands if command == "send-key"]

    def test_a_repeated_prompt_is_answered_once_per_appearance(self):
        script = KeyScript(self.path, [("mode: ", ["ret"]), ("mode: ", ["1", "ret"])], delay=0, gap=0)
        script.poll(self.qmp)
        self.assertEqual(self.keys_sent(), [])
        self.write("Press\r\nmode: ")
        script.poll(self.qmp)
        script.poll(self.qmp)  # the same appearance does not answer the second step
        self.assertEqual(self.keys_sent(), ["ret"])
        self.write("\r\nmenu\r\nmode: ")
        script.poll(self.qmp)
        script.poll(self.qmp)
        self.assertEqual(self.keys_sent(), ["ret", "1", "ret"])
        self.assertEqual([s.serial_position for s in script.sent], [len("Press\nmode: "), len("Press\nmode: \nmenu\nmode: ")])

    def test_chords_and_typed_text(self):
        self.assertEqual(key_events("shift+a"), [{"type": "qcode", "data": "shift"}, {"type": "qcode", "data": "a"}])
        self.assertEqual(keys_for_text("scan 1"), ["s", "c", "a", "n", "spc", "1"])
        with self.assertRaises(ValueError):
            keys_for_text("A")


if __name__ == "__main__":
    unittest.main()
