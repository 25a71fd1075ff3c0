import unittest

from qemuboot.report import ProbeReport, clean_serial_text


class ProbeReportTest(unittest.TestCase):
    def test_lines_keys_and_values(self):
        cases = [
            # (serial text, expected pairs)
            ("PROBE entry=0x1000000\r\nPROBE relocs=12\r\n", [("entry", "0x1000000"), ("relocs", "12")]),
            # the value is the rest of the line, blanks, quotes and "=" kept
            ('PROBE cmdline=a="b c"  -- x=y \n', [("cmdline", 'a="b c"  -- x=y ')]),
            ("PROBE cmdline=\n", [("cmdline", "")]),
            # a first word without "=" is the key, the rest its value
            ("PROBE done status=fail reason=bad ELF magic\n", [("done", "status=fail reason=bad ELF magic")]),
            # repeated keys stay, in order
            ("PROBE t=1\nPROBE u=0\nPROBE t=2\n", [("t", "1"), ("u", "0"), ("t", "2")]),
            # firmware chatter and escape sequences around the report
            ("\x1b[2J\x1b[01;01HBdsDxe: loading\r\n\x1b[=3hPROBE a=1\r\n", [("a", "1")]),
            # not at a line start, or no blank after the marker: not a fact
            ("xPROBE a=1\nPROBEa=1\nPROBE\n", []),
            # a final line without a newline still counts
            ("PROBE done status=ok", [("done", "status=ok")]),
        ]
        for text, pairs in cases:
            with self.subTest(text=text):
                self.assertEqual(ProbeReport.parse(text).pairs, pairs)

    def test_other_prefix(self):
        # The firmware fixture and the probe share COM1: each report keeps
        # only its own lines.
        text = "FIXTURE start=1\r\nPROBE entry=0x1\r\nFIXTURE load_options=4,61000000\r\nFIXTUREx=1\r\n"
        self.assertEqual(ProbeReport.parse(text, prefix="FIXTURE ").pairs,
                         [("start", "1"), ("load_options", "4,61000000")])
        self.assertEqual(ProbeReport.parse(text).pairs, [("entry", "0x1")])

    def test_lookups(self):
        report = ProbeReport.parse("PROBE t=1\nPROBE t=2\nPROBE done status=ok\n")
        self.assertEqual(report.get("t"), "1")
        self.assertEqual(report.all("t"), ["1", "2"])
        self.assertIsNone(report.get("missing"))
        self.assertEqual(report.as_dict(), {"t": ["1", "2"], "done": ["status=ok"]})
        self.assertTrue(report.ok)

    def test_done_fields(self):
        cases = [
            ("", {}, None),
            ("PROBE done status=ok\n", {"status": "ok"}, "ok"),
            ("PROBE done status=fail reason=relocation 3 out of span\n",
             {"status": "fail", "reason": "relocation 3 out of span"}, "fail"),
            # the last done line wins
            ("PROBE done status=fail reason=x\nPROBE done status=ok\n", {"status": "ok"}, "ok"),
        ]
        for text, fields, status in cases:
            with self.subTest(text=text):
                report = ProbeReport.parse(text)
                self.assertEqual(report.done_fields(), fields)
                self.assertEqual(report.status, status)

    def test_clean_serial_text(self):
        self.assertEqual(clean_serial_text("a\r\n\x1b[0m\x1b(Bb\x1b[?25l"), "a\nb")


if __name__ == "__main__":
    unittest.main()
