#!/bin/sh
# What the OVMF boot of an installed ESP starts from, made in a sandbox
# root on loop disk A: an install with the firmware update (efivars on a
# tmpfs, fake efibootmgr), then an update to payload 2. After each, the
# ESP stand-in's tree is copied to /run/esp-tree-N, with a grub.cfg in the
# vendor directory (GRUB's built-in configuration reads it) whose echo the
# boot looks for. Prints the boot entry the fake recorded. Run by
# efi_loop_disk_test with TOOL, SHIM, MAKE_OS_IMAGE, ESP_A, BOOT_A, DISK_A
# and MALVEN_FAT_DEVICES set.
set -eu
export SOURCE_DATE_EPOCH=1700000000
tool() { LD_PRELOAD=$SHIM "$TOOL" "$@"; }
tree_of_esp() {
  mkdir -p /run/esp
  mount "$ESP_A" /run/esp
  rm -rf "$1"
  cp -a /run/esp/. "$1"
  umount /run/esp
}

mount -t tmpfs efi /sys/firmware
mkdir -p /sys/firmware/efi/efivars
printf '\7\0\0\0' >/sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c
mount "$BOOT_A" /boot
mkdir -p /boot/efi
"$MAKE_OS_IMAGE" / 1
tool generate-meta / >/dev/null
# The record is the JSON line; the others are the "Executing: " lines.
tool install / / "$DISK_A" --update-firmware >/run/install.out
grep '^{' /run/install.out >/run/installed1.json
printf 'entry: %s\n' "$(cat /run/efiboot/entries)"

mkdir -p /run/esp
mount "$ESP_A" /run/esp
echo 'echo "malven grub.cfg marker"' >/run/esp/EFI/vendorA/grub.cfg
umount /run/esp
tree_of_esp /run/esp-tree-1

"$MAKE_OS_IMAGE" / 2
SOURCE_DATE_EPOCH=1700000100 tool generate-meta / >/dev/null
tool run-update /run/installed1.json >/dev/null
tree_of_esp /run/esp-tree-2
umount /boot
umount /sys/firmware
