import unittest

from qemuboot.grub_config import grub_config, grub_quote


class GrubConfigTest(unittest.TestCase):
    def test_quote(self):
        cases = [
            ("nokaslr", "'nokaslr'"),
            ('a="b', "'a=\"b'"),
            ("$root;x", "'$root;x'"),
            ("it's", "'it'\\''s'"),
            ("--", "'--'"),
        ]
        for word, quoted in cases:
            with self.subTest(word=word):
                self.assertEqual(grub_quote(word), quoted)

    def test_loader_lines(self):
        cases = [
            ("kernel-image", "x=1 y", "/initrd", ["linux /kernel-image 'x=1' 'y'", "initrd /initrd"]),
            ("multiboot", "", "/initrd", ["multiboot /kernel-image", "module /initrd"]),
            ("efi-app", "a  b", None, ["chainloader /kernel-image 'a' 'b'"]),
        ]
        for kind, cmdline, initrd, expected in cases:
            with self.subTest(kind=kind):
                lines = grub_config(kind, "/kernel-image", cmdline, initrd).splitlines()
                start = lines.index(expected[0])
                self.assertEqual(lines[start:start + len(expected)], expected)
                self.assertEqual(lines[start + len(expected)], "boot")
                self.assertIn("terminal_output serial", lines[:start])

    def test_refusals(self):
        with self.assertRaises(ValueError):
            grub_config("efi-app", "/k", "", "/initrd")
        with self.assertRaises(ValueError):
            grub_config("pe", "/k", "", None)


if __name__ == "__main__":
    unittest.main()
