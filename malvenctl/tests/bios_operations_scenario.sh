#!/bin/sh
# The BIOS component on loop disks A and B (each: BIOS boot, ESP stand-in,
# /boot ext4, root ext4) in a sandbox root. Run by bios_loop_disk_test
# with TOOL, MAKE_OS_IMAGE, MALVEN_HDIO_SHIM, DISK_A, DISK_B and FAKES set;
# prints what each step did. The grub2-install and grub2-editenv
# stand-ins of the OS image log their argument vectors to /run/tool.log.
set -eu
export SOURCE_DATE_EPOCH=1700000000
tool() { "$TOOL" "$@"; }
logged() { FAKE_TOOL_LOG=/run/tool.log "$TOOL" "$@"; }
show_log() { sed 's/^/  log: /' /run/tool.log 2>/dev/null || true; rm -f /run/tool.log; }
indent() { sed 's/^/  /'; }

"$MAKE_OS_IMAGE" / 1 >/dev/null 2>&1
mount "${DISK_A}p3" /boot

echo "metadata from the rpm database:"
tool bios-generate-meta / | indent
echo "  $(cat /usr/lib/malvend/updates/BIOS.json)"
mkdir -p /img/usr/lib/malvend/updates
tool bios-generate-meta /img | indent
echo "  files written: $(ls /img/usr/lib/malvend/updates | wc -l)"

echo "grub2-install on one disk:"
logged bios-grub-install / "$DISK_A"
show_log
echo "  boot/grub: $(readlink /boot/grub), modules: $(ls /boot/grub2/i386-pc/normal.mod)"
if [ -n "$(head -c 512 "${DISK_A}p1" | od -An -tx1 | tr -d ' 0\n')" ]; then
  echo "  boot code written into the BIOS-boot partition"
fi

echo "no /usr/lib/grub/i386-pc:"
mv /usr/lib/grub/i386-pc /usr/lib/grub/i386-pc.away
logged bios-grub-install / "$DISK_A" 2>&1 | indent || true
mv /usr/lib/grub/i386-pc.away /usr/lib/grub/i386-pc
show_log

echo "no grub2-install:"
mv /usr/sbin/grub2-install /run/grub2-install
logged bios-grub-install / "$DISK_A" 2>&1 | indent || true
mv /run/grub2-install /usr/sbin/grub2-install

echo "a failing grub2-install (a partition given as the disk):"
logged bios-grub-install / "${DISK_A}p2" 2>&1 | grep -v '^Installing for' | indent || true
show_log

echo "install:"
logged bios-install / / "$DISK_A" | indent
show_log
tool bios-install / / 2>&1 | indent || true
mv /usr/lib/malvend/updates/BIOS.json /run/BIOS.json
logged bios-install / / "$DISK_A" 2>&1 | indent || true
show_log
mv /run/BIOS.json /usr/lib/malvend/updates/BIOS.json

efi_booted() {
  mount -t tmpfs efi /sys/firmware
  mkdir -p /sys/firmware/efi/efivars
}
# Rewrites partition 1's type of both disks: BIOS boot or Linux data.
bios_boot_partitions() {
  for d in "$DISK_A" "$DISK_B"; do sfdisk -q --no-reread --part-type "$d" 1 "$1" 2>/dev/null; done
}

echo "query_requires_update:"
echo "  BIOS boot: $(tool bios-requires-update 2>&1 || true)"
efi_booted
echo "  EFI boot: $(tool bios-requires-update 2>&1 || true)"
umount /sys/firmware

echo "query_adopt:"
mkdir -p /boot/sysroot-dir /sysroot
mount --bind /boot/sysroot-dir /sysroot
echo '{"version":"foreign-1"}' >/sysroot/.tamrok-aleph-version.json
for boot in BIOS EFI; do
  for part in 21686148-6449-6E6F-744E-656564454649 0FC63DAF-8483-4772-8E79-3D69D8477DE4; do
    bios_boot_partitions "$part"
    [ "$boot" = BIOS ] || efi_booted
    what="with"
    [ "$part" = 21686148-6449-6E6F-744E-656564454649 ] || what="without"
    out=$(COMPONENT_TEST_LOG=malvend::bios=debug tool bios-query-adopt 2>&1 | tr '\n' ' ')
    echo "  $boot boot, $what a BIOS-boot partition: $out"
    [ "$boot" = BIOS ] || umount /sys/firmware
  done
done
bios_boot_partitions 21686148-6449-6E6F-744E-656564454649

echo "validate: $(tool bios-validate)"

# lsblk's answers for /boot's partition shown as a mirror over both disks
# (there is no md here): the real listings, with disk B added as a second
# parent of /boot's partition.
mkdir -p /run/mirror/inverse /mirror-bin
ln -sf "$FAKES/fake-lsblk" /mirror-bin/lsblk
for dev in "$DISK_A" "$DISK_B" "${DISK_A}p3"; do lsblk -J -b -O "$dev" >"/run/mirror/${dev##*/}.json"; done
lsblk -J -b -O -d "$DISK_B" >/run/disk-b.json
lsblk -J -b -O --inverse "${DISK_A}p3" |
  jq --slurpfile b /run/disk-b.json '.blockdevices[0].children += $b[0].blockdevices' \
    >"/run/mirror/inverse/${DISK_A##*/}p3.json"

echo "update over a mirror of two disks:"
echo '{"meta":{"timestamp":"2023-11-14T22:13:20Z","version":"old","versions":null},"filetree":null,"adopted-from":null}' \
  >/run/current.json
"$MAKE_OS_IMAGE" / 2 >/dev/null 2>&1
SOURCE_DATE_EPOCH=1700000100 tool bios-generate-meta / >/dev/null
PATH=/mirror-bin:$PATH FAKE_LSBLK_DIR=/run/mirror COMPONENT_TEST_LOG=malvend::bios=debug \
  logged bios-run-update /run/current.json 2>&1 | indent
show_log
echo "metadata gone:"
mv /usr/lib/malvend/updates/BIOS.json /run/BIOS.json
PATH=/mirror-bin:$PATH FAKE_LSBLK_DIR=/run/mirror logged bios-run-update /run/current.json 2>&1 | indent || true
show_log
mv /run/BIOS.json /usr/lib/malvend/updates/BIOS.json

echo "adoption:"
logged bios-adopt-update /usr/lib/malvend/updates/BIOS.json | sed 's/"adopted-from":{"timestamp":"[^"]*"/"adopted-from":{"timestamp":T/' | indent
show_log
efi_booted
bios_boot_partitions 0FC63DAF-8483-4772-8E79-3D69D8477DE4
logged bios-adopt-update /usr/lib/malvend/updates/BIOS.json | indent
show_log
bios_boot_partitions 21686148-6449-6E6F-744E-656564454649
umount /sys/firmware
umount /sysroot
rm -rf /boot/sysroot-dir
umount /boot
