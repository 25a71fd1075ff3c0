#!/usr/bin/env bash
# Makes the disk that static_grub_boot.py boots, inside a sandbox root
# (testing/sandbox/sandbox-run --chroot): a GPT disk image DISK (BIOS boot,
# an ESP stand-in, /boot ext4) on a loop device, with the OS image's EFI
# payload installed by the EFI component, GRUB for BIOS by the BIOS
# component (grub2-install), the static GRUB configuration with the UUID
# of /boot and the vendor copies, and on /boot the kernel image KERNEL, the
# initial RAM disk INITRD and the menu entries malven/entries.cfg with the
# command line CMDLINE. The ESP's tree is copied to ESP_TREE (for the FAT
# copy the UEFI boot needs). TOOL, FAT_SHIM, MALVEN_HDIO_SHIM and
# MAKE_OS_IMAGE come from the environment, as in bios_loop_disk_test.
set -euo pipefail
source "$SANDBOX_TOOLS/sandbox-lib.sh"
sandbox_require_inside
trap sandbox_cleanup EXIT
export SOURCE_DATE_EPOCH=1700000000

truncate -s 96M "$DISK"
printf 'label: gpt\nsize=1MiB, type=21686148-6449-6E6F-744E-656564454649\n'\
'size=16MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\ntype=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' |
  sfdisk -q "$DISK"
sandbox_loop_attach disk "$DISK"
mkfs.ext4 -q -F "${disk}p2"
mkfs.ext4 -q -F "${disk}p3"
export MALVEN_FAT_DEVICES=$(stat -c '%t:%T' "${disk}p2" | { IFS=: read -r ma mi; echo "$((16#$ma)):$((16#$mi))"; })

"$MAKE_OS_IMAGE" / 1 >/dev/null 2>&1
"$TOOL" generate-meta / >/dev/null
"$TOOL" bios-generate-meta / >/dev/null
mount "${disk}p3" /boot
mkdir -p /boot/efi
LD_PRELOAD=$FAT_SHIM "$TOOL" install / / "$disk" >/dev/null
"$TOOL" bios-install / / "$disk" >/dev/null
mount "${disk}p2" /boot/efi
"$TOOL" grubconfigs-install / --src / --vendor vendorA --uuid >/dev/null

cp "$KERNEL" /boot/kernel-image
cp "$INITRD" /boot/initrd.img
mkdir -p /boot/malven
cat >/boot/malven/entries.cfg <<ENTRIES
menuentry "Sample OS" {
  linux /kernel-image $CMDLINE
  initrd /initrd.img
}
ENTRIES
mkdir -p "$ESP_TREE"
cp -r /boot/efi/. "$ESP_TREE/"
umount /boot/efi
umount /boot
