import struct
import unittest

from qemuboot.load_option import boot_entry_for_file, variable_records

GUID = "0fc63daf-8483-4772-8e79-3d69d8477de4"


class BootEntryTest(unittest.TestCase):
    def test_layout(self):
        entry = boot_entry_for_file("T", (1, 2048, 4096, GUID), "\\EFI\\BOOT\\BOOTX64.EFI", "a=é")
        attributes, path_length = struct.unpack_from("<IH", entry)
        self.assertEqual(attributes, 1)
        offset = 6
        self.assertEqual(entry[offset:offset + 4], "T\0".encode("utf-16-le"))
        offset += 4
        path = entry[offset:offset + path_length]
        data = entry[offset + path_length:]

        # hard drive node: media/hard drive, 42 bytes, partition 1 at 2048
        # for 4096 sectors, GUID in the mixed-endian layout, GPT, GUID type
        self.assertEqual(path[:4], bytes([4, 1, 42, 0]))
        number, start, size = struct.unpack_from("<IQQ", path, 4)
        self.assertEqual((number, start, size), (1, 2048, 4096))
        self.assertEqual(path[24:40].hex(), "af3dc60f83847247" "8e793d69d8477de4")
        self.assertEqual(path[40:42], b"\x02\x02")
        # file path node with a NUL-terminated UTF-16 path
        name = "\\EFI\\BOOT\\BOOTX64.EFI\0".encode("utf-16-le")
        self.assertEqual(path[42:46], bytes([4, 4, 4 + len(name), 0]))
        self.assertEqual(path[46:46 + len(name)], name)
        # end of the whole path, then the load options
        self.assertEqual(path[46 + len(name):], bytes([0x7F, 0xFF, 4, 0]))
        self.assertEqual(data, "a=é\0".encode("utf-16-le"))

    def test_no_load_options(self):
        entry = boot_entry_for_file("T", (1, 2048, 4096, GUID), "\\x", None)
        _, path_length = struct.unpack_from("<IH", entry)
        self.assertEqual(len(entry), 6 + 4 + path_length)

    def test_variable_records(self):
        blob = variable_records([("BootNext", 7, b"\x00\x01"), ("X", 3, b"")])
        self.assertEqual(blob[:12], struct.pack("<III", 18, 2, 7))
        self.assertEqual(blob[12:30], "BootNext\0".encode("utf-16-le"))
        self.assertEqual(blob[30:32], b"\x00\x01")
        self.assertEqual(blob[32:], struct.pack("<III", 4, 0, 3) + "X\0".encode("utf-16-le"))


if __name__ == "__main__":
    unittest.main()
