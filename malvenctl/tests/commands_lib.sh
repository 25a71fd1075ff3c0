# Shared steps of the command scenarios (sourced by commands_loop_disk_test's
# cases, chrooted in a sandbox root). Set by the test: MALVENCTL, MALVEND,
# SHIM, MAKE_OS_IMAGE, COMPONENT_TOOL, DISK_A/B, ESP_A/B, BOOT_A/B, ROOT_A,
# MALVEN_FAT_DEVICES, FAKE_EFIBOOTMGR_STATE.
set -eu
export SOURCE_DATE_EPOCH=1700000000

# The programs under test with the FAT stand-in shim; the user commands run
# as if already inside the service manager's unit unless a case says not.
ctl() { LD_PRELOAD=$SHIM INVOCATION_ID=${INVOCATION_ID-test-unit} "$MALVENCTL" "$@"; }
d() { LD_PRELOAD=$SHIM "$MALVEND" "$@"; }

# The running system is disk A: its /boot partition on /boot with an empty
# grub2 directory, the OS image's payload VERSION in /usr with the EFI
# update metadata (dated SOURCE_DATE_EPOCH).
running_system() {
  mount "$BOOT_A" /boot
  mkdir -p /boot/efi /boot/grub2
  "$MAKE_OS_IMAGE" / "${1:-1}"
  LD_PRELOAD=$SHIM "$COMPONENT_TOOL" generate-meta / >/dev/null
}

# Payload VERSION in the image with GRUB's directory label LABEL (the
# version text the metadata gives), dated EPOCH.
new_payload() {
  GRUB_LABEL=$2 "$MAKE_OS_IMAGE" / "$1"
  SOURCE_DATE_EPOCH=$3 LD_PRELOAD=$SHIM "$COMPONENT_TOOL" generate-meta / >/dev/null
}

# The EFI component installed onto the running system itself.
installed_system() {
  running_system "${1:-1}"
  d install --component EFI --device "$DISK_A" / >/dev/null
}

# A system whose boot loaders came by other means, on disk A: metadata of
# both components in the image, GRUB installed by grub2-install, a copy of
# the payload on the ESP with one file changed, and an installation record.
foreign_system() {
  running_system 1
  d generate-update-metadata >/dev/null
  /usr/sbin/grub2-install --target i386-pc --boot-directory /boot "$DISK_A" >/dev/null 2>&1
  mkdir -p /run/esp && mount "$ESP_A" /run/esp && mkdir -p /run/esp/EFI
  for tree in /usr/lib/efi/*/*/EFI; do cp -r "$tree/." /run/esp/EFI/; done
  echo foreign >/run/esp/EFI/vendorA/grubx64.efi
  umount /run/esp
  mkdir -p /sysroot && mount -t tmpfs sysroot /sysroot
  echo '{"version":"os-41"}' >/sysroot/.tamrok-aleph-version.json
}

# ESP_X's EFI directory compared with the image's merged payload; prints
# one line.
esp_check() {
  local esp=${1:-$ESP_A}
  rm -rf /run/expected && mkdir -p /run/expected /run/esp
  for tree in /usr/lib/efi/*/*/EFI; do cp -r "$tree/." /run/expected/; done
  mount "$esp" /run/esp
  if diff -r /run/expected /run/esp/EFI >/run/esp-diff 2>&1; then
    echo "ESP equals the payload, temporary names: $(find /run/esp -name '.btmp.*' | wc -l)"
  else
    sed 's/^/  /' /run/esp-diff
  fi
  umount /run/esp
}

# What an install onto the target /t (or a command on the system whose
# /boot is BOOT, given) may change, one line per entry with its digest:
# the files of both ESPs, disk A's BIOS-boot partition and the target's
# /t/boot (without the ESP mounted in it).
disks_snapshot() {
  local esp boot=${1:-/t/boot}
  umount "$boot/efi" 2>/dev/null || true
  mkdir -p /run/esp
  for esp in "$ESP_A" "$ESP_B"; do
    mount "$esp" /run/esp
    (cd /run/esp && find . -printf '%p %y %m %s\n' | sort && find . -type f -exec sha256sum {} + | sort -k2)
    umount /run/esp
  done
  echo "BIOS boot $(sha256sum <"${DISK_A}p1")"
  (cd "$boot" && find . -path ./efi -prune -o -printf '%p %y %m %s\n' | sort &&
    find . -path ./efi -prune -o -type f -exec sha256sum {} + | sort -k2)
}

# The state file's parts: installed versions, pending versions, static
# configuration, and whether the recorded tree is the payload's (digests).
state_summary() {
  python3 - "${1:-/boot/malvend-state.json}" <<'PY'
import glob, hashlib, json, os, sys
raw = open(sys.argv[1], "rb").read()
s = json.loads(raw)
compact = json.dumps(s, separators=(",", ":"), ensure_ascii=False).encode() == raw
def names(m): return "{}" if not m else ",".join(f"{k}={v['meta']['version'] if 'meta' in v else v['version']}" for k, v in sorted((m or {}).items()))
print(f"installed: {names(s['installed'])}; pending: {names(s['pending']) if s['pending'] is not None else 'null'}; "
      f"static-configs: {'null' if s['static-configs'] is None else 'set'}; compact: {compact}")
for name, entry in sorted(s["installed"].items()):
    if entry.get("filetree") is None:
        continue
    tree = (entry.get("filetree") or {}).get("children", {})
    want = {}
    for top in glob.glob("/usr/lib/efi/*/*/EFI"):
        for d, _, files in os.walk(top):
            for f in files:
                p = os.path.join(d, f)
                want[os.path.relpath(p, top)] = "sha512:" + hashlib.sha512(open(p, "rb").read()).hexdigest()
    got = {k: v["sha512"] for k, v in tree.items()}
    print(f"  {name} tree {'equals the payload' if got == want else 'differs from the payload'}")
    for k in sorted(set(got) ^ set(want)): print(f"    only {'recorded' if k in got else 'in the payload'}: {k}")
    for k in sorted(set(got) & set(want)):
        if got[k] != want[k]: print(f"    digest differs: {k}")
PY
}

# Unmounts everything at or below a path, last first.
unmount_below() {
  local m
  while m=$(awk -v p="$1" '$5 == p || index($5, p "/") == 1 {m = $5} END {print m}' /proc/self/mountinfo) && [ -n "$m" ]; do
    umount "$m" || return 1
  done
}
