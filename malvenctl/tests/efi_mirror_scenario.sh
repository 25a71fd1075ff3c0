#!/bin/sh
# The EFI component on two loop disks whose /boot is a mirror: there is no
# md here, so /boot is mounted from disk A's second partition and
# fake-lsblk presents that partition, seen from below (--inverse), as a
# RAID1 over the second partitions of disks A and B; every other listing
# is the real lsblk's. Both disks' ESPs then belong to the component.
# Run by efi_loop_disk_test with TOOL, SHIM, FREEZE_SHIM, MAKE_OS_IMAGE,
# ESP_A, ESP_B, BOOT_A, BOOT_B, DISK_A, DISK_B, MALVEN_FAT_DEVICES and
# FAKE_LSBLK_BIN set; prints what each step left behind, with every
# freeze and thaw of a file system the tool made.
set -eu
export SOURCE_DATE_EPOCH=1700000000
mounted() { awk '$5 == "/boot/efi"' /proc/self/mountinfo | wc -l; }
version() { grep -o '"version":"[^"]*"' "$1" | head -1; }
tool() { LD_PRELOAD="$SHIM $FREEZE_SHIM" MALVEN_FREEZE_LOG=/run/freeze.log "$TOOL" "$@"; }
mirror_tool() { PATH=$FAKE_LSBLK_BIN:$PATH tool "$@"; }
freezes() {
  if [ -s /run/freeze.log ]; then sed 's/^/  /' /run/freeze.log; else echo "  no freeze"; fi
  rm -f /run/freeze.log
}
# Each ESP compared with the payload's merged EFI trees, and any ".btmp."
# names left on it.
esps_check() {
  rm -rf /run/expected && mkdir -p /run/expected /run/esp
  cp -r /usr/lib/efi/shim/15.8/EFI/. /usr/lib/efi/grub2/2.12/EFI/. /run/expected/
  for esp in "$ESP_A" "$ESP_B"; do
    mount "$esp" /run/esp
    if diff -r /run/expected /run/esp/EFI >/run/esp-diff; then
      echo "  $esp equals the payload"
    else
      sed "s|^|  $esp: |" /run/esp-diff
    fi
    echo "  $esp temporary names: $(find /run/esp -name '.btmp.*' | wc -l)"
    umount /run/esp
  done
}

# The mirror as lsblk --inverse prints it for /boot's device: the RAID
# device, below it each member partition, below each its disk.
mkdir -p /run/lsblk/inverse
python3 - "$BOOT_A" "$BOOT_B" >"/run/lsblk/inverse/${BOOT_A##*/}.json" <<'PY'
import json, subprocess, sys
members = []
for partition in sys.argv[1:]:
    out = subprocess.run(["lsblk", "-J", "-b", "-O", "--inverse", partition], check=True,
                         capture_output=True, text=True).stdout
    members.append(json.loads(out)["blockdevices"][0])
size = min(m["size"] for m in members)
mirror = {"name": "md127", "kname": "md127", "path": "/dev/md127", "maj:min": "9:127", "size": size,
          "type": "raid1", "fstype": "ext4", "children": members}
json.dump({"blockdevices": [mirror]}, sys.stdout, indent=3)
PY
export FAKE_LSBLK_DIR=/run/lsblk FAKE_LSBLK_REAL=/usr/bin/lsblk

mount "$BOOT_A" /boot
mkdir -p /boot/efi
"$MAKE_OS_IMAGE" / 1
tool generate-meta / >/dev/null

echo "install on each disk:"
tool install / / "$DISK_A" >/run/installed1.json
tool install / / "$DISK_B" >/dev/null
echo "  $(version /run/installed1.json), mounts left $(mounted)"
esps_check
freezes

echo "update to payload 2, the ESP updated second mounted at /boot/efi beforehand:"
"$MAKE_OS_IMAGE" / 2
SOURCE_DATE_EPOCH=1700000100 tool generate-meta / >/dev/null
mount "$ESP_A" /boot/efi
mirror_tool run-update /run/installed1.json >/run/installed2.json
echo "  mounts left $(mounted)"
umount /boot/efi 2>/dev/null || true
esps_check
freezes

echo "the same payload again:"
COMPONENT_TEST_LOG=malvend::efi=trace mirror_tool run-update /run/installed2.json 2>/run/log >/run/installed3.json
grep -o 'applying diff: .*' /run/log | sed 's/^/  /'
cmp -s /run/installed2.json /run/installed3.json && echo "  the same record"
echo "  mounts left $(mounted)"
esps_check
freezes

echo "validate:"
mirror_tool validate /run/installed3.json | sed 's/^/  /'
mount "$ESP_B" /run/esp
echo changed >/run/esp/EFI/vendorA/grubx64.efi
umount /run/esp
mirror_tool validate /run/installed3.json | sed 's/^/  /'
echo "  mounts left $(mounted)"
umount /boot
