#!/bin/sh
# Install, update, validate and adopt with the EFI component on loop disk A
# (ESP_A, /boot on its second partition), in a sandbox root. Run by
# efi_loop_disk_test with TOOL, SHIM, MAKE_OS_IMAGE, ESP_A, BOOT_A, DISK_A
# and MALVEN_FAT_DEVICES set; prints what each step left behind.
set -eu
export SOURCE_DATE_EPOCH=1700000000
mounted() { awk '$5 == "/boot/efi"' /proc/self/mountinfo | wc -l; }
version() { grep -o '"version":"[^"]*"' "$1" | head -1; }
tool() { LD_PRELOAD=$SHIM "$TOOL" "$@"; }
# The ESP compared with the payload's merged EFI trees (as the image has
# them now), and any ".btmp." names left on it.
esp_check() {
  rm -rf /run/expected && mkdir -p /run/expected /run/esp
  cp -r /usr/lib/efi/shim/15.8/EFI/. /usr/lib/efi/grub2/2.12/EFI/. /run/expected/
  mount "$ESP_A" /run/esp
  if diff -r /run/expected /run/esp/EFI >/run/esp-diff; then echo "  ESP equals the payload"; else sed 's/^/  /' /run/esp-diff; fi
  echo "  temporary names: $(find /run/esp -name '.btmp.*' | wc -l)"
  umount /run/esp
}

mount "$BOOT_A" /boot
mkdir -p /boot/efi
"$MAKE_OS_IMAGE" / 1
tool generate-meta / >/dev/null
echo "metadata: $(cat /usr/lib/malvend/updates/EFI.json)"

echo "install:"
tool install / / "$DISK_A" >/run/installed1.json
echo "  $(version /run/installed1.json), mounts left $(mounted)"
esp_check

echo "update to payload 2:"
"$MAKE_OS_IMAGE" / 2
SOURCE_DATE_EPOCH=1700000100 tool generate-meta / >/dev/null
tool run-update /run/installed1.json >/run/installed2.json
echo "  $(version /run/installed2.json), mounts left $(mounted)"
esp_check

echo "the same payload again:"
COMPONENT_TEST_LOG=malvend::efi=trace tool run-update /run/installed2.json 2>/run/log >/run/installed3.json
grep -o 'applying diff: .*' /run/log | sed 's/^/  /'
cmp -s /run/installed2.json /run/installed3.json && echo "  the same record"
echo "  mounts left $(mounted)"

echo "validate:"
tool validate /run/installed3.json | sed 's/^/  /'
mount "$ESP_A" /run/esp
echo changed >/run/esp/EFI/vendorA/grubx64.efi
rm /run/esp/EFI/vendorA/fbx64.efi
umount /run/esp
tool validate /run/installed3.json | sort | sed 's/^/  /'

echo "an ESP the shim does not list:"
MALVEN_FAT_DEVICES= tool run-update /run/installed3.json 2>&1 >/dev/null | sed 's/^/  /' || true
echo "  mounts left $(mounted)"

echo "metadata gone:"
mv /usr/lib/malvend/updates/EFI.json /run/EFI.json
tool run-update /run/installed3.json 2>&1 >/dev/null | sed 's/^/  /' || true
echo "  mounts left $(mounted)"
mv /run/EFI.json /usr/lib/malvend/updates/EFI.json

echo "adoption under systemd-boot:"
mount -t tmpfs efi /sys/firmware
mkdir -p /sys/firmware/efi/efivars
printf '\007\000\000\000s\000y\000s\000t\000e\000m\000d\000-\000b\000o\000o\000t\000 \0002\0005\0005\000\000\000' \
  >/sys/firmware/efi/efivars/LoaderInfo-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f
tool adopt-update /usr/lib/malvend/updates/EFI.json | sed 's/^/  /'
echo "  mounts left $(mounted)"
umount /sys/firmware

echo "adoption of a foreign ESP:"
mkdir -p /boot/sysroot-dir /sysroot
mount --bind /boot/sysroot-dir /sysroot
echo '{"version":"foreign-1"}' >/sysroot/.tamrok-aleph-version.json
mount "$ESP_A" /run/esp
rm /run/esp/EFI/vendorA/payload-notes.txt
mkdir -p /run/esp/EFI/other && echo extra >/run/esp/EFI/other/extra.txt
umount /run/esp
tool adopt-update /usr/lib/malvend/updates/EFI.json >/run/adopted.json
echo "  adopted from: $(grep -o '"adopted-from":{[^}]*"version":"[^"]*"' /run/adopted.json | grep -o '"version":"[^"]*"')"
echo "  recorded payload-notes.txt: $(grep -c payload-notes /run/adopted.json || true)"
mount "$ESP_A" /run/esp
cmp -s /run/esp/EFI/vendorA/grubx64.efi /usr/lib/efi/grub2/2.12/EFI/vendorA/grubx64.efi && echo "  grubx64.efi replaced"
[ -e /run/esp/EFI/vendorA/payload-notes.txt ] || echo "  payload-notes.txt still missing"
[ -e /run/esp/EFI/vendorA/fbx64.efi ] || echo "  fbx64.efi still missing"
cat /run/esp/EFI/other/extra.txt | sed 's/^/  extra file kept: /'
umount /run/esp
tool validate /run/adopted.json | sed 's/^/  validate: /'
tool run-update /run/adopted.json >/dev/null
mount "$ESP_A" /run/esp
[ -e /run/esp/EFI/vendorA/payload-notes.txt ] && echo "  the next update added payload-notes.txt"
umount /run/esp
umount /sysroot
umount /boot
