#!/bin/sh
# The static GRUB configuration on loop disk A (BIOS boot, ESP stand-in,
# /boot ext4, root ext4) in a sandbox root, and the migrations of both
# components to it. Run by bios_loop_disk_test with TOOL, MAKE_OS_IMAGE,
# MALVEN_HDIO_SHIM and DISK_A set; prints what each step left behind. The
# grub2-editenv stand-in logs its runs to /run/tool.log; strace shows the
# freeze and thaw requests.
set -eu
export SOURCE_DATE_EPOCH=1700000000
tool() { "$TOOL" "$@"; }
indent() { sed 's/^/  /'; }
show_log() { sed 's/^/  log: /' /run/tool.log 2>/dev/null || true; rm -f /run/tool.log; }
# The tool under strace: its own output, then the freeze and thaw requests
# it made with their results.
traced() {
  FAKE_TOOL_LOG=/run/tool.log strace -qq -o /run/strace -e trace=ioctl "$TOOL" "$@"
  sed -nE 's/^ioctl\([0-9]+, (FI(FREEZE|THAW))[^)]*\) *= (-?[0-9]+( [A-Z]+)?).*/\1: \3/p' /run/strace
}
modes() { for f in "$@"; do echo "  $(stat -c '%a' "$f") ${f##*/}"; done; }
uuid_of() { blkid -s UUID -o value "$1"; }

"$MAKE_OS_IMAGE" / 1 >/dev/null 2>&1
mount "${DISK_A}p3" /boot
grub-editenv /run/reference-grubenv create

for mask in 022 077; do
  echo "/boot on its own file system, umask $mask:"
  rm -rf /boot/grub2
  (umask $mask && traced grubconfigs-install / --src / --uuid) | indent
  show_log
  modes /boot/grub2/grub.cfg /boot/grub2/bootuuid.cfg /boot/grub2/grubenv
  echo "  directory: $(stat -c '%a' /boot/grub2)"
  cmp -s /boot/grub2/grubenv /run/reference-grubenv && echo "  grubenv is grub-editenv's new block of $(stat -c %s /boot/grub2/grubenv) bytes"
  [ "$(cat /boot/grub2/bootuuid.cfg)" = "set BOOT_UUID=\"$(uuid_of "${DISK_A}p3")\"" ] &&
    echo "  bootuuid.cfg holds the UUID of /boot's file system"
  cmp -s /boot/grub2/grub.cfg /run/first-grub.cfg 2>/dev/null && echo "  grub.cfg as before"
  cp /boot/grub2/grub.cfg /run/first-grub.cfg
done
head -c 37 /boot/grub2/grub.cfg | indent
echo

echo "an existing grubenv:"
grub-editenv /boot/grub2/grubenv set saved_entry=kept
chmod 0644 /boot/grub2/grubenv
FAKE_TOOL_LOG=/run/tool.log tool grubconfigs-install / --src / >/dev/null
echo "  grub2-editenv runs: $(cat /run/tool.log 2>/dev/null | wc -l)"
show_log
modes /boot/grub2/grubenv
grub-editenv /boot/grub2/grubenv list | indent

echo "no grub2-editenv:"
mv /usr/bin/grub2-editenv /run/grub2-editenv
rm /boot/grub2/grubenv
tool grubconfigs-install / --src / 2>&1 | indent || true
mv /run/grub2-editenv /usr/bin/grub2-editenv
FAKE_TOOL_LOG=/run/tool.log tool grubconfigs-install / --src / >/dev/null
show_log

echo "/boot on the root file system:"
mkdir -p /r
mount "${DISK_A}p4" /r
mkdir -p /r/boot
traced grubconfigs-install /r --src / --uuid | indent
[ "$(cat /r/boot/grub2/bootuuid.cfg)" = "set BOOT_UUID=\"$(uuid_of "${DISK_A}p4")\"" ] &&
  echo "  bootuuid.cfg holds the UUID of the root file system"
umount /r

echo "on tmpfs:"
mkdir -p /run/t/boot
traced grubconfigs-install /run/t --src / | indent

echo "vendor copies on the ESP stand-in:"
mkdir -p /boot/efi
mount "${DISK_A}p2" /boot/efi
mkdir -p /boot/efi/EFI/vendorA
traced grubconfigs-install / --src / --vendor vendorA --uuid | indent
cmp -s /boot/efi/EFI/vendorA/grub.cfg /usr/lib/malvend/grub2-static/grub-static-efi.cfg &&
  echo "  vendorA/grub.cfg is grub-static-efi.cfg"
cmp -s /boot/efi/EFI/vendorA/bootuuid.cfg /boot/grub2/bootuuid.cfg && echo "  vendorA/bootuuid.cfg is bootuuid.cfg"
modes /boot/efi/EFI/vendorA/grub.cfg /boot/efi/EFI/vendorA/bootuuid.cfg
echo "  left on the ESP: $(find /boot/efi/EFI -name '.*' | wc -l) hidden names"
tool grubconfigs-install / --src / --vendor vendorB 2>&1 | indent || true

echo "permissions forced:"
chmod 0644 /boot/grub2/grub.cfg
chmod 0666 /boot/grub2/grubenv
rm /boot/grub2/bootuuid.cfg
COMPONENT_TEST_LOG=malvend::grubconfigs=debug tool grub-permissions /boot/grub2 2>&1 | indent
modes /boot/grub2/grub.cfg /boot/grub2/grubenv

# One row of the BIOS migration: prepare /boot/grub2 and /boot/loader,
# migrate, then show what is there.
migrate() {
  echo "migration, $1:"
  rm -rf /boot/grub2 /boot/loader
  mkdir -p /boot/grub2 /boot/loader
  echo generated >/boot/loader/grub.cfg
  eval "$2"
  tool bios-migrate / 2>&1 | indent || true
  for f in grub.cfg grub.cfg.backup; do
    p=/boot/grub2/$f
    if [ -L "$p" ]; then
      echo "  $f: link to $(readlink "$p" | cat -v)"
    elif [ -f "$p" ]; then
      echo "  $f: $(head -c 36 "$p" | head -1)"
    fi
  done
  [ -e /boot/loader/grub.cfg ] && echo "  loader/grub.cfg still there"
  true
}
migrate "grub.cfg a link to ../loader/grub.cfg" "ln -s ../loader/grub.cfg /boot/grub2/grub.cfg"
migrate "grub.cfg a regular file" "echo regular >/boot/grub2/grub.cfg"
migrate "an absolute link" "ln -s /boot/loader/grub.cfg /boot/grub2/grub.cfg"
migrate "a dangling link" "ln -s ../loader/missing.cfg /boot/grub2/grub.cfg"
migrate "an existing backup" "ln -s ../loader/grub.cfg /boot/grub2/grub.cfg; echo older >/boot/grub2/grub.cfg.backup"
migrate "a link to a FIFO" "mkfifo /boot/loader/fifo.cfg; ln -s ../loader/fifo.cfg /boot/grub2/grub.cfg"
migrate "a link whose target is not UTF-8" \
  "mv /boot/loader/grub.cfg \"\$(printf '/boot/loader/\\377.cfg')\"; ln -s \"\$(printf '../loader/\\377.cfg')\" /boot/grub2/grub.cfg"

echo "EFI migration:"
echo "vendor generated" >/boot/efi/EFI/vendorA/grub.cfg
rm -f /boot/efi/EFI/vendorA/bootuuid.cfg
tool efi-migrate / /boot/efi/EFI | indent
echo "  backup: $(cat /boot/efi/EFI/vendorA/grub.cfg.backup)"
cmp -s /boot/efi/EFI/vendorA/grub.cfg /usr/lib/malvend/grub2-static/grub-static-efi.cfg &&
  echo "  vendorA/grub.cfg is grub-static-efi.cfg"
echo "again:"
tool efi-migrate / /boot/efi/EFI | indent
echo "  backup: $(cat /boot/efi/EFI/vendorA/grub.cfg.backup)"
umount /boot/efi
umount /boot
