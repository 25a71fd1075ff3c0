#!/usr/bin/env bash
# The whole chain of an image-based system's boot loaders, on two
# loop-device disks in a sandbox root, each step printed:
#
#   1. the OS image (EFI payload 1, BIOS package 1, the static GRUB pieces)
#      and `malvend generate-update-metadata` in it;
#   2. disk A (GPT: BIOS boot, ESP stand-in, /boot, root) installed with
#      `malvend install --device A --write-uuid --update-firmware`; the
#      kernel image, an initial RAM disk and the menu entries on its /boot;
#      A booted under SeaBIOS and under OVMF (through the entry efibootmgr
#      was asked to create) into the probe kernel;
#   3. payload 2 and BIOS package 2; with A as the running system's /boot:
#      status, update, status --json, validate; A booted again;
#   4. disk B, whose boot loaders came by other means (grub2-install, a copy
#      of payload 1, grub.cfg a link to a generated file, an installation
#      record, an ostree repository): status, adopt-and-update
#      --with-static-config, validate; B booted under both firmwares;
#   5. status of each disk.
#
#   malvenctl/tests/main_chain.sh BUILD_DIR SOURCE_DIR
#
# (as root: it runs itself again chrooted in a sandbox root, in a private
# mount namespace, with both trees bound read-only).
#
# Stand-ins (this machine has no VFAT driver, no firmware variables, no
# systemd as PID 1, and Debian's GRUB tools have other names): the ESP is
# ext4, shown as FAT to malvenctl by testing/shims/fat_magic_shim and copied
# into a FAT partition with mtools before OVMF boots it; efivars are files
# on a tmpfs; efibootmgr, systemctl and systemd-run are the fakes of
# testing/fakes; grub2-install and grub2-editenv run Debian's grub-install
# and grub-editenv. Exits non-zero at the first step that fails.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
  binds=(--ro-bind "$src")
  case "$build/" in "$src"/*) ;; *) binds+=(--ro-bind "$build") ;; esac
  exec "$src/testing/sandbox/sandbox-run" --chroot --size 1g "${binds[@]}" -- \
    bash "$src/malvenctl/tests/main_chain.sh" --inside "$build" "$src"
fi
build=$2 src=$3
source "$src/testing/sandbox/sandbox-lib.sh"
sandbox_require_inside
export SOURCE_DATE_EPOCH=1700000000 MALVEND_LOG_STYLE=never

malvenctl=$build/malvenctl/malvenctl
malvend=$build/malvenctl/malvend
fat_shim=$build/testing/shims/fat_magic_shim.so
export MALVEN_HDIO_SHIM=$build/testing/shims/hdio_geometry_shim.so
kernel=$build/kernel-image/kernel-image
export PYTHONPATH=$src/testing/qemu MALVEN_QEMU_EFI_HELPER=$build/testing/qemu/efi/boot-entry-writer.efi

mkdir -p /fakebin /run/efiboot
for f in efibootmgr systemctl systemd-run; do ln -sf "$src/testing/fakes/fake-$f" "/fakebin/$f"; done
export PATH=/fakebin:$PATH FAKE_EFIBOOTMGR_STATE=/run/efiboot
work=$(mktemp -d /var/tmp/chain.XXXXXX)

cleanup() {
  set +e
  for m in /run/esp /boot/efi /boot /sysroot /t/boot/efi /t/boot /t /sys/firmware; do umount "$m" 2>/dev/null; done
  sandbox_cleanup
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
# The user commands, already inside the service manager's unit (the fake
# systemd-run would drop the shim that shows the ESP as FAT).
ctl() { echo "\$ malvenctl $*"; LD_PRELOAD=$fat_shim INVOCATION_ID=main-chain "$malvenctl" "$@"; }
d() { echo "\$ malvend $*"; LD_PRELOAD=$fat_shim "$malvend" "$@"; }

# disk NAME: a GPT disk image with its loop device in $NAME (partitions
# p1 BIOS boot, p2 ESP, p3 /boot, p4 root).
new_disk() {
  truncate -s 160M "$work/$1.img"
  printf 'label: gpt\nsize=1MiB, type=21686148-6449-6E6F-744E-656564454649\nsize=32MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\nsize=48MiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\ntype=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' |
    sfdisk -q "$work/$1.img"
  sandbox_loop_attach "$1" "$work/$1.img"
  local dev=${!1}
  for n in 2 3 4; do mkfs.ext4 -q -F "${dev}p$n"; done
}
fat_devices() {
  local list= dev
  for dev in "$@"; do list=$list${list:+,}$(( $(stat -c '0x%t' "$dev") )):$(( $(stat -c '0x%T' "$dev") )); done
  echo "$list"
}

# The kernel image, an initial RAM disk and the menu entries on a boot
# file system mounted at $1.
boot_files() {
  cp "$kernel" "$1/kernel-image"
  head -c 200000 /dev/urandom >"$1/initrd.img"
  mkdir -p "$1/malven"
  cat >"$1/malven/entries.cfg" <<'CFG'
menuentry "malven probe kernel" {
  linux /kernel-image nokaslr earlyprintk=serial,ttyS0,115200
  initrd /initrd.img
}
CFG
}

# Boots disk image $1 under SeaBIOS, then its ESP (the tree in
# $work/esp-tree) copied to FAT under OVMF through the firmware entry the
# fake efibootmgr recorded; prints GRUB's payload line and the probe's
# report of each. Fails unless the probe finished, received the initial
# RAM disk whose CRC-32 is $2 and, under OVMF, GRUB printed "malven
# payload $3".
boot_both() {
  local disk=$1 initrd_crc=$2 payload=$3 firmwares=${4:-seabios ovmf}
  python3 -B - "$disk" "$initrd_crc" "$work" "$firmwares" "$payload" <<'PY'
import json, os, re, subprocess, sys
from qemuboot.esp_fat import copy_disk_with_fat_esp
disk, initrd_crc, work, firmwares, payload = sys.argv[1:]
def boot(loader, image, extra):
    out = subprocess.run(["python3", "-B", "-m", "qemuboot", "--loader", loader, "--kind", "disk", "--image", image, "--timeout", "600",
                          "--json"] + extra, check=False, capture_output=True, text=True)
    if out.returncode != 0 and not out.stdout:
        sys.exit(f"{loader}: {out.stderr}")
    result = json.loads(out.stdout)
    serial = result.get("serial") or [""]
    shown = re.findall(r"malven payload [0-9]+", serial[0] if isinstance(serial, list) else serial)
    if shown:
        print(f"  GRUB's payload line: {shown[-1]}")
    if loader.startswith("ovmf") and (not shown or shown[-1] != f"malven payload {payload}"):
        sys.exit(f"{loader}: GRUB did not print the line of payload {payload}")
    pairs = dict(result["probe_pairs"])
    for key in ("loader_type", "cmdline", "initrd_size", "initrd_crc32", "efi_loader", "done"):
        if key in pairs:
            print(f"  PROBE {key}={pairs[key]}")
    if pairs.get("done") != "status=ok":
        sys.exit(f"{loader}: the probe did not finish: {pairs.get('done')}")
    if int(pairs.get("initrd_crc32", "-1"), 0) != int(initrd_crc, 16):
        sys.exit(f"{loader}: initrd_crc32 {pairs.get('initrd_crc32')}, the file's is {initrd_crc}")
if "seabios" in firmwares:
    print("SeaBIOS:")
    boot("seabios-disk", disk, [])
esp = os.path.join(work, "esp-tree")
fat = os.path.join(work, "fat.img")
entry = open("/run/efiboot/entries").read().splitlines()[0].split("\t")
m = re.search(r"HD\((\d+),", entry[2])
loader_path = re.search(r"File\(([^)]*)\)", entry[2]).group(1)
copy_disk_with_fat_esp(disk, esp, fat)
print(f"OVMF, through Boot{entry[0]} \"{entry[1]}\" ({loader_path} on partition {m.group(1)}):")
boot("ovmf-given-disk", fat, ["--boot-entry", f"{m.group(1)}:{loader_path}:{entry[1]}"])
PY
}

crc_of() { python3 -c "import sys, zlib; print('%08x' % zlib.crc32(open(sys.argv[1], 'rb').read()))" "$1"; }
# Everything of a disk unmounted and written out, so QEMU reads what the
# tools wrote.
settle() {
  local m
  for m in /run/esp /boot/efi /boot /sysroot /t/boot/efi /t/boot /t; do umount "$m" 2>/dev/null || true; done
  sync
  blockdev --flushbufs "$1"
}
esp_tree() {
  rm -rf "$work/esp-tree" && mkdir -p /run/esp && mount "$1" /run/esp && cp -a /run/esp/. "$work/esp-tree" &&
    umount /run/esp
}

step "the OS image: EFI payload 1, BIOS package 1, the static GRUB pieces"
"$src/testing/fixtures/make-os-image" / 1 >/dev/null
mkdir -p "$work/payload1"
for tree in /usr/lib/efi/*/*/EFI; do cp -r "$tree/." "$work/payload1/"; done
d generate-update-metadata
for f in /usr/lib/malvend/updates/*.json; do echo "$(basename "$f"): $(cat "$f")"; done

step "disk A: malvend install onto its root"
new_disk A
export MALVEN_FAT_DEVICES=$(fat_devices "${A}p2")
mkdir -p /t && mount "${A}p4" /t && mkdir -p /t/boot && mount "${A}p3" /t/boot && mkdir -p /t/boot/efi
mount -t tmpfs efi /sys/firmware
mkdir -p /sys/firmware/efi/efivars
printf '\7\0\0\0' >/sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c
d install --device "$A" --write-uuid --update-firmware /t | grep -v '^Boot\|^Timeout\|^BootOrder\|^BootCurrent'
echo "firmware boot entry: $(cut -f1,2 /run/efiboot/entries | tr '\t' ' ')"
boot_files /t/boot
crc_a=$(crc_of /t/boot/initrd.img)
echo "/boot of A: $(cd /t/boot && ls | tr '\n' ' ')"
settle "$A"
esp_tree "${A}p2"

step "disk A boots"
boot_both "$work/A.img" "$crc_a" 1

step "payload 2 and BIOS package 2 in the image, metadata generated again"
GRUB_LABEL=2.13 "$src/testing/fixtures/make-os-image" / 2 >/dev/null
SOURCE_DATE_EPOCH=1700000100 d generate-update-metadata

step "disk A as the running system's /boot: status, update, status --json, validate"
mount "${A}p3" /boot
ctl status
ctl update
ctl status --json
echo
ctl validate
settle "$A"
esp_tree "${A}p2"

step "disk A boots the updated boot loaders"
boot_both "$work/A.img" "$crc_a" 2
umount /sys/firmware

step "disk B, whose boot loaders came by other means"
new_disk B
export MALVEN_FAT_DEVICES=$(fat_devices "${A}p2" "${B}p2")
mkdir -p /sysroot && mount "${B}p4" /sysroot && mount "${B}p3" /boot
mkdir -p /boot/grub2 /boot/loader /boot/efi
echo "grub2-install of the image, by hand:"
/usr/sbin/grub2-install --target i386-pc --boot-directory /boot "$B" 2>&1 | sed 's/^/  /'
echo "a copy of payload 1 on its ESP, with the installer's GRUB configuration:"
mkdir -p /run/esp && mount "${B}p2" /run/esp && mkdir -p /run/esp/EFI && cp -r "$work/payload1/." /run/esp/EFI/
cat >/run/esp/EFI/vendorA/grub.cfg <<'CFG'
search --no-floppy --file --set=dev /grub2/grub.cfg
set prefix=($dev)/grub2
set root=$dev
configfile $prefix/grub.cfg
CFG
(cd /run/esp/EFI && find . -type f | sort | sed 's/^/  /')
umount /run/esp
echo "grub.cfg a link to the configuration ostree generated:"
cat >/boot/loader/grub.cfg <<'CFG'
serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
set timeout=1
### BEGIN /etc/grub.d/15_ostree ###
menuentry "ostree:0 (generated)" {
  linux /kernel-image nokaslr earlyprintk=serial,ttyS0,115200
  initrd /initrd.img
}
### END /etc/grub.d/15_ostree ###
CFG
ln -s ../loader/grub.cfg /boot/grub2/grub.cfg
echo "  $(ls -l /boot/grub2/grub.cfg | sed 's/.* grub.cfg/grub.cfg/')"
boot_files /boot
crc_b=$(crc_of /boot/initrd.img)
echo '{"version":"sample-os-1"}' >/sysroot/.tamrok-aleph-version.json
echo "installation record: $(cat /sysroot/.tamrok-aleph-version.json)"
mkdir -p /sysroot/ostree && ostree init --repo=/sysroot/ostree/repo --mode=bare
echo "ostree repository: /sysroot/ostree/repo"

step "disk B as the running system: status, adopt-and-update --with-static-config, validate"
ctl status
ctl adopt-and-update --with-static-config
echo "sysroot.bootloader: $(ostree config --repo=/sysroot/ostree/repo get sysroot.bootloader)"
ctl validate
settle "$B"
esp_tree "${B}p2"

step "disk B boots"
boot_both "$work/B.img" "$crc_b" 2

step "status of each disk"
for disk in A B; do
  dev=${!disk}
  mount "${dev}p4" /sysroot && mount "${dev}p3" /boot
  echo "disk $disk:"
  ctl status | sed 's/^/  /'
  settle "$dev"
done
