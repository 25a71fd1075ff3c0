"""Firmware boot entries, encoded as UEFI stores them.

A boot entry (variable Boot####) is an EFI_LOAD_OPTION: attributes, the
length of the device path list, a UTF-16 description, the device path and
the optional data that the firmware hands to the started image as its load
options. The device path used here is the short form that starts with the
hard-drive node (partition number, start, size and GPT partition GUID), which
the firmware expands by finding the partition, followed by the file path.
"""

import struct
import uuid

LOAD_OPTION_ACTIVE = 0x1
VARIABLE_NON_VOLATILE = 0x1
VARIABLE_BOOTSERVICE_ACCESS = 0x2
VARIABLE_RUNTIME_ACCESS = 0x4
BOOT_VARIABLE_ATTRIBUTES = VARIABLE_NON_VOLATILE | VARIABLE_BOOTSERVICE_ACCESS | VARIABLE_RUNTIME_ACCESS

_MEDIA = 0x04
_HARD_DRIVE = 0x01
_FILE_PATH = 0x04
_END = 0x7F
_END_ENTIRE = 0xFF
_GPT = 0x02
_SIGNATURE_GUID = 0x02


def utf16z(text):
    """UTF-16LE with a terminating NUL, as UEFI strings are stored."""
    return text.encode("utf-16-le") + b"\0\0"


def _node(kind, subtype, body):
    return struct.pack("<BBH", kind, subtype, 4 + len(body)) + body


def hard_drive_node(partition_number, start_lba, size_lba, partition_guid):
    body = struct.pack("<IQQ16sBB", partition_number, start_lba, size_lba,
                       uuid.UUID(str(partition_guid)).bytes_le, _GPT, _SIGNATURE_GUID)
    return _node(_MEDIA, _HARD_DRIVE, body)


def file_path_node(path):
    """A file path node; path uses backslashes, as on the FAT file system."""
    return _node(_MEDIA, _FILE_PATH, utf16z(path))


def end_node():
    return _node(_END, _END_ENTIRE, b"")


def load_option(description, device_path, optional_data=b"", attributes=LOAD_OPTION_ACTIVE):
    return (struct.pack("<IH", attributes, len(device_path)) + utf16z(description)
            + device_path + optional_data)


def boot_entry_for_file(description, partition, path, load_options):
    """An active boot entry that starts the file at path on the GPT
    partition (number, start_lba, size_lba, guid) with the load options
    (text, stored as NUL-terminated UTF-16; None for no options)."""
    number, start, size, guid = partition
    device_path = hard_drive_node(number, start, size, guid) + file_path_node(path) + end_node()
    data = b"" if load_options is None else utf16z(load_options)
    return load_option(description, device_path, data)


def variable_records(variables):
    """The list of (name, attributes, data) that the runner's UEFI helper
    writes with SetVariable under the global-variable GUID: per record a
    little-endian header (name size, data size, attributes), the name as
    NUL-terminated UTF-16 and the data."""
    out = b""
    for name, attributes, data in variables:
        encoded = utf16z(name)
        out += struct.pack("<III", len(encoded), len(data), attributes) + encoded + data
    return out
