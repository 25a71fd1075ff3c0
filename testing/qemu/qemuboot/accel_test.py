import unittest

from qemuboot.accel import choose_accelerator


class ChooseAcceleratorTest(unittest.TestCase):
    def test_table(self):
        cases = [
            # requested, firmware, cpu, kvm available -> accelerator
            ("auto", "seabios", None, True, "kvm"),
            ("auto", "seabios", None, False, "tcg"),
            ("auto", "ovmf", None, True, "tcg"),
            ("auto", "seabios", "qemu64,+la57", True, "tcg"),
            ("auto", "seabios", "max,la57=on", True, "tcg"),
            ("auto", "seabios", "max", True, "kvm"),
            ("auto", "seabios", "Skylake-Server,-la57", True, "kvm"),
            ("kvm", "ovmf", None, False, "kvm"),
            ("tcg", "seabios", None, True, "tcg"),
        ]
        for requested, firmware, cpu, kvm, expected in cases:
            with self.subTest(requested=requested, firmware=firmware, cpu=cpu, kvm=kvm):
                self.assertEqual(choose_accelerator(requested, firmware, cpu, kvm), expected)

    def test_unknown_request(self):
        with self.assertRaises(ValueError):
            choose_accelerator("hvf", "seabios", None, True)


if __name__ == "__main__":
    unittest.main()
