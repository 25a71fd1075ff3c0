#!/usr/bin/env bash
# The shell side of the harness inside sandbox-run: a GPT disk on a loop
# device with an ext4 partition mounted in the sandbox root, a full small
# tmpfs, and the trap that detaches only our own device.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/sandbox-lib.sh"
sandbox_require_inside

# The sandbox root's /tmp is a tmpfs of the namespace: it goes with it.
work=$(mktemp -d "$SANDBOX_ROOT/tmp/scenario.XXXXXX")
trap sandbox_cleanup EXIT

truncate -s 32M "$work/disk.img"
printf 'label: gpt\nsize=8M, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\nsize=16M\n' \
  | sfdisk -q "$work/disk.img"
sandbox_loop_attach disk "$work/disk.img"
[ -b "${disk}p1" ] && [ -b "${disk}p2" ] || { echo "partition nodes missing" >&2; exit 1; }

mkfs.ext4 -q "${disk}p2"
mkdir -p "$SANDBOX_ROOT/boot"
mount "${disk}p2" "$SANDBOX_ROOT/boot"
echo hello >"$SANDBOX_ROOT/boot/probe"
umount "$SANDBOX_ROOT/boot"

sandbox_small_tmpfs "$work/small" 64k
if dd if=/dev/zero of="$work/small/fill" bs=4k count=64 2>/dev/null; then
  echo "a 64k tmpfs took 256k" >&2
  exit 1
fi

sandbox_loop_detach "$disk"
back=$(losetup --noheadings --output BACK-FILE "$disk" 2>/dev/null || true)
case "$back" in
  "$work/disk.img"*) echo "$disk still backed by our image" >&2; exit 1 ;;
esac
# A run killed between partx --add and its clean-up leaves partitions on a
# device that is free again; the next attach must still give a usable disk.
stale=$(losetup --find --show -- "$work/disk.img")
partx --add -- "$stale"
losetup --detach "$stale"
sandbox_loop_attach again "$work/disk.img"
[ -b "${again}p1" ] && [ -b "${again}p2" ] || { echo "partition nodes missing after a stale device" >&2; exit 1; }
sandbox_loop_detach "$again"
[ "$again" = "$stale" ] || partx --delete -- "$stale" >/dev/null 2>&1 || true
echo "loop scenario ok"
