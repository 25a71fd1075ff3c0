"""grub.cfg of the GRUB roads: serial console, then straight to the image."""

# GRUB's own command names for each payload form ("kernel-image-16": the
# boot-protocol image through GRUB's 16-bit commands, which enter the
# image's 16-bit set-up; GRUB for BIOS only).
LOADER_COMMAND = {"kernel-image": "linux", "kernel-image-16": "linux16", "multiboot": "multiboot",
                  "efi-app": "chainloader"}
MODULE_COMMAND = {"kernel-image": "initrd", "kernel-image-16": "initrd16", "multiboot": "module"}


def grub_quote(word):
    """word as one GRUB script word: single quotes keep every character but
    the single quote itself, which is written as '\\''."""
    return "'" + word.replace("'", "'\\''") + "'"


def grub_config(kind, image_path, cmdline, initrd_path):
    """The script: GRUB's own output goes to the first serial port too, so
    that a GRUB error shows in the captured text. The command line goes
    word by word (GRUB joins its arguments with single blanks)."""
    if kind not in LOADER_COMMAND:
        raise ValueError(f"GRUB cannot start a {kind!r} payload")
    words = cmdline.split() if cmdline else []
    lines = [
        "serial --unit=0 --speed=115200",
        "terminal_input serial",
        "terminal_output serial",
        "set timeout=0",
        "set pager=0",
        " ".join([LOADER_COMMAND[kind], image_path] + [grub_quote(w) for w in words]),
    ]
    if initrd_path is not None:
        if kind not in MODULE_COMMAND:
            raise ValueError(f"GRUB gives no initial RAM disk to a {kind!r} payload")
        lines.append(f"{MODULE_COMMAND[kind]} {initrd_path}")
    lines += ["boot", "echo 'malven: GRUB could not start the image'"]
    return "\n".join(lines) + "\n"
