import filecmp
import os
import subprocess
import tempfile
import unittest

from qemuboot.boot import BootOptions, _check
from qemuboot.esp_fat import copy_disk_with_fat_esp, esp_partition_number, fat_tree
from qemuboot.given_disk import BootEntry, gpt_partition, gpt_partitions
from qemuboot.tools import RunnerError

ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
MIB = 1024 * 1024


def make_disk(path, layout, size_mib=48):
    with open(path, "wb") as f:
        f.truncate(size_mib * MIB)
    subprocess.run(["sfdisk", "-q", path], check=True, input=("label: gpt\n" + layout).encode())
    return path


def same_tree(a, b):
    """The two folders hold the same names and the same bytes."""
    compare = filecmp.dircmp(a, b)
    if compare.left_only or compare.right_only or compare.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, compare.common_files, shallow=False)
    if mismatch or errors:
        return False
    return all(same_tree(os.path.join(a, d), os.path.join(b, d)) for d in compare.common_dirs)


class CopyDiskWithFatEsp(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="esp-fat-test-")
        self.dir = self.folder.name
        # The ESP second, so the copy must find it by type, not by place.
        self.disk = make_disk(os.path.join(self.dir, "disk.img"),
                              f"size=8MiB, type={LINUX}\nsize=16MiB, type={ESP}\ntype={LINUX}\n")
        self.tree = os.path.join(self.dir, "tree")
        files = {"EFI/vendorA/shimx64.efi": os.urandom(70000), "EFI/vendorA/BOOTX64.CSV": b"s\0h\0",
                 "EFI/vendorA/A Long Name.txt": b"x", "EFI/BOOT/BOOTX64.EFI": b"MZ", "EFI/empty-file": b"",
                 "loader/.hidden": b"h"}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.tree, name)), exist_ok=True)
            with open(os.path.join(self.tree, name), "wb") as f:
                f.write(data)
        os.makedirs(os.path.join(self.tree, "EFI", "empty-folder"))
        # Bytes on the other partitions that the copy must keep.
        self.marker = os.urandom(4096)
        with open(self.disk, "r+b") as f:
            f.seek(gpt_partition(self.disk, 1)[1] * 512)
            f.write(self.marker)

    def tearDown(self):
        self.folder.cleanup()

    def test_copy_keeps_the_table_and_the_other_partitions(self):
        out = os.path.join(self.dir, "fat.img")
        partition = copy_disk_with_fat_esp(self.disk, self.tree, out)
        self.assertEqual(partition, gpt_partition(self.disk, 2))
        self.assertEqual(gpt_partitions(out), gpt_partitions(self.disk))
        with open(out, "rb") as f:
            f.seek(gpt_partition(out, 1)[1] * 512)
            self.assertEqual(f.read(4096), self.marker)
        self.assertEqual(os.path.getsize(out), os.path.getsize(self.disk))
        back = fat_tree(out, 2, os.path.join(self.dir, "back"))
        self.assertTrue(same_tree(self.tree, back), "the FAT partition does not hold the tree")
        self.assertFalse(os.path.exists(out + ".partial"))

    def test_failures_leave_nothing(self):
        big = os.path.join(self.tree, "EFI", "too-big.bin")
        with open(big, "wb") as f:
            f.truncate(20 * MIB)
        no_esp = make_disk(os.path.join(self.dir, "no-esp.img"), f"type={LINUX}\n", 8)
        cases = [
            # what, disk, tree, partition, text in the error
            ("a tree larger than the partition", self.disk, self.tree, None, "copying"),
            ("no EFI system partition", no_esp, self.tree, None, "0 EFI system partitions"),
            ("no such partition", self.disk, self.tree, 7, "no partition 7"),
            ("the tree is not a folder", self.disk, big, None, "not a directory"),
        ]
        for what, disk, tree, number, text in cases:
            out = os.path.join(self.dir, "out.img")
            with self.subTest(what):
                with self.assertRaises(RunnerError) as caught:
                    copy_disk_with_fat_esp(disk, tree, out, partition=number)
                self.assertIn(text, str(caught.exception))
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("out.img")], [])
        self.assertEqual(esp_partition_number(self.disk), 2)


class GivenDiskOptions(unittest.TestCase):
    def test_refused_combinations(self):
        with tempfile.NamedTemporaryFile() as disk:
            entry = BootEntry("EFI/vendorA/shimx64.efi")
            cases = [
                (dict(loader="seabios-disk", cmdline="x"), "takes no command line"),
                (dict(loader="ovmf-given-disk", initrd=disk.name), "takes no initial RAM disk"),
                (dict(loader="ovmf-given-disk", sign=True), "sign its files"),
                (dict(loader="seabios-disk", boot_entry=entry), "needs the ovmf-given-disk loader"),
                (dict(loader="seabios-disk", secure_boot=True), "Secure Boot needs UEFI"),
                (dict(loader="ovmf-disk", kind="disk"), "does not start 'disk'"),
            ]
            for options, text in cases:
                with self.subTest(options):
                    kind = options.pop("kind", "disk")
                    with self.assertRaises(RunnerError) as caught:
                        _check(BootOptions(image=disk.name, kind=kind, **options))
                    self.assertIn(text, str(caught.exception))

    def test_entry_paths(self):
        for given, path in (("EFI/vendorA/shimx64.efi", "\\EFI\\vendorA\\shimx64.efi"),
                            ("\\EFI\\vendorA\\shimx64.efi", "\\EFI\\vendorA\\shimx64.efi"),
                            ("/EFI/x.efi", "\\EFI\\x.efi")):
            self.assertEqual(BootEntry(given).firmware_path(), path)


if __name__ == "__main__":
    unittest.main()
