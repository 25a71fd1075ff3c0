#!/usr/bin/env bash
# `malvenctl update` of a realistic ESP tree (the test image's shim and
# GRUB payload with GRUB's x86_64-efi modules and fonts, about 300 files)
# against cp -a of the same tree plus sync -f on the same ESP volume, in
# the same run: once with every file changed, once with one file changed.
#
#   update_bench.sh BUILD_DIR SOURCE_DIR [ROUNDS]
#
# Needs root: it runs in a private mount namespace, chrooted into a
# sandbox root (testing/sandbox), on a loop-device disk whose ESP stand-in
# is ext4 (the FAT type comes from testing/shims/fat_magic_shim). Rounds
# alternate between the tool and the baseline; the best round of each
# counts.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "update_bench: needs root (mount namespace, loop device); skipped"
    exit 0
  fi
  build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
  exec "$src/testing/sandbox/sandbox-run" --chroot --size 768m --ro-bind "$build" --ro-bind "$src" -- \
    bash "$src/bench/malvenctl/update_bench.sh" --inside "$build" "$src" "${3:-5}"
fi
build=$2 src=$3 rounds=$4
source "$src/testing/sandbox/sandbox-lib.sh"
sandbox_require_inside
trap sandbox_cleanup EXIT
export SOURCE_DATE_EPOCH=1700000000

malvenctl=$build/malvenctl/malvenctl
tool=$build/malvenctl/components/component_test_tool
shim=$build/testing/shims/fat_magic_shim.so

work=$(mktemp -d /tmp/update-bench.XXXXXX)
truncate -s 200M "$work/disk.img"
printf 'label: gpt\nsize=96MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\ntype=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' |
  sfdisk -q "$work/disk.img"
sandbox_loop_attach disk "$work/disk.img"
esp=${disk}p1
mkfs.ext4 -q -F "$esp"
mkfs.ext4 -q -F "${disk}p2"
export MALVEN_FAT_DEVICES=$(( $(stat -c '0x%t' "$esp") )):$(( $(stat -c '0x%T' "$esp") ))
mount "${disk}p2" /boot
mkdir -p /boot/efi /boot/grub2

# The image: the fixture's payload with GRUB's modules and fonts.
"$src/testing/fixtures/make-os-image" / 1 >/dev/null
grub_dir=/usr/lib/efi/grub2/2.12
cp -r /usr/lib/grub/x86_64-efi "$grub_dir/EFI/vendorA/"
mkdir -p "$grub_dir/EFI/vendorA/fonts" && cp /usr/share/grub/*.pf2 "$grub_dir/EFI/vendorA/fonts/"
LD_PRELOAD=$shim "$tool" generate-meta / >/dev/null
LD_PRELOAD=$shim "$build/malvenctl/malvend" install --component EFI --device "$disk" / >/dev/null
files=$(find /usr/lib/efi -type f | wc -l)
bytes=$(du -sb /usr/lib/efi | cut -f1)

# A new payload version: GRUB's directory label names it.
version=100
next_version() {
  local next=$((version + 1))
  mv "/usr/lib/efi/grub2/2.$version" "/usr/lib/efi/grub2/2.$next" 2>/dev/null ||
    mv "$grub_dir" "/usr/lib/efi/grub2/2.$next"
  version=$next
  LD_PRELOAD=$shim "$tool" generate-meta / >/dev/null
}
now_us() { echo $(( $(date +%s%N) / 1000 )); }
time_update() {
  local t0 t1
  t0=$(now_us)
  LD_PRELOAD=$shim INVOCATION_ID=bench "$malvenctl" update >/dev/null
  t1=$(now_us)
  echo $((t1 - t0))
}
time_copy() {
  local t0 t1
  mkdir -p /run/esp && mount "$esp" /run/esp
  t0=$(now_us)
  cp -a /usr/lib/efi /run/esp/copy
  sync -f /run/esp/copy
  t1=$(now_us)
  rm -rf /run/esp/copy
  umount /run/esp
  echo $((t1 - t0))
}
min() { [ -z "$1" ] || [ "$2" -lt "$1" ] && echo "$2" || echo "$1"; }

best_all= best_one= best_copy=
for round in $(seq 1 "$rounds"); do
  best_copy=$(min "$best_copy" "$(time_copy)")
  find /usr/lib/efi -type f -exec sh -c 'printf "%s" "$0" >>"$1"' "$round" {} \;
  next_version
  best_all=$(min "$best_all" "$(time_update)")
  best_copy=$(min "$best_copy" "$(time_copy)")
  printf '%s' "$round" >>"$(find /usr/lib/efi -name grubx64.efi | head -1)"
  next_version
  best_one=$(min "$best_one" "$(time_update)")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "tree: $files files, $((bytes / 1024)) KiB; best of $rounds rounds"
echo "cp -a + sync -f of the tree:            $((best_copy / 1000)) ms"
echo "malvenctl update, every file changed:   $((best_all / 1000)) ms  ratio $(ratio "$best_all" "$best_copy")"
echo "malvenctl update, one file changed:     $((best_one / 1000)) ms  ratio $(ratio "$best_one" "$best_copy")"
