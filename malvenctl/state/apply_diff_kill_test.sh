#!/usr/bin/env bash
# Crash safety of tree application: RUNS runs of state_test_tool applying a
# difference to an ext4 volume, each killed with SIGKILL at a random moment
# of the application (some inside a failpoint that sleeps after each swap).
# After every kill each top-level entry must be wholly the old or wholly the
# new version, the only other entries ".btmp." ones; running the update
# again must reach the target.
#
#   testing/sandbox/sandbox-run -- malvenctl/state/apply_diff_kill_test.sh TOOL [RUNS]
#
# A kill between freeze and thaw leaves the volume frozen by design: the
# harness thaws it after every kill and in its trap, and detaches its own
# loop device there too.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../testing/sandbox/sandbox-lib.sh"
sandbox_require_inside

tool=$1
runs=${2:-100}
work=$(mktemp -d "$SANDBOX_ROOT/tmp/apply-kill.XXXXXX")
mnt=$work/mnt
dest=$mnt/EFI
pgid=

cleanup() {
  # Nothing of ours may keep writing, nothing may stay frozen or attached.
  if [ -n "$pgid" ]; then kill -KILL -- "-$pgid" 2>/dev/null || true; fi
  fsfreeze -u "$mnt" 2>/dev/null || true
  umount "$mnt" 2>/dev/null || true
  sandbox_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "apply_diff_kill_test: $*" >&2
  exit 1
}

# --- the volume: one GPT partition of the ESP's type, ext4 ----------------
truncate -s 96M "$work/disk.img"
printf 'label: gpt\ntype=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' | sfdisk -q "$work/disk.img"
sandbox_loop_attach disk "$work/disk.img"
mkfs.ext4 -q -F "${disk}p1"
mkdir -p "$mnt"
mount "${disk}p1" "$mnt"

# --- the old and the new tree ------------------------------------------------
# file PATH SIZE_KIB SEED: a file of pseudo-random bytes.
file() {
  mkdir -p "$(dirname "$1")"
  head -c "$(( $2 * 1024 ))" <(openssl enc -aes-128-ctr -pass "pass:$3" -nosalt -pbkdf2 </dev/zero 2>/dev/null) >"$1"
}
old=$work/old new=$work/new
for i in $(seq 1 12); do file "$old/vendor/mod$i.efi" 64 "v$i"; done
cp -a "$old/vendor" "$new/"
file "$old/vendor/grubx64.efi" 1024 grub-old; file "$new/vendor/grubx64.efi" 1100 grub-new
file "$old/vendor/shimx64.efi" 900 shim-old;  file "$new/vendor/shimx64.efi" 900 shim-new
file "$old/vendor/gone.efi" 32 gone
file "$new/vendor/fonts/unicode.pf2" 256 font
file "$old/BOOT/BOOTX64.EFI" 900 boot-old;    file "$new/BOOT/BOOTX64.EFI" 900 boot-new
file "$old/OLDVENDOR/grubx64.efi" 128 oldvendor
file "$new/NEWVENDOR/grubx64.efi" 512 newvendor
file "$old/top.cfg" 4 cfg-old;                file "$new/top.cfg" 4 cfg-new
file "$old/removed.cfg" 4 removed
for d in "$old" "$new"; do file "$d/KEEP/same.efi" 256 same; done

# The files below a top-level entry with their digests; an empty directory
# counts as absent, as it does for file trees.
signature() {
  if [ -e "$1/$2" ]; then
    (cd "$1" && find "$2" -type f -print0 | sort -z | xargs -0 -r sha256sum)
  fi | sha256sum | cut -c1-64
}

# Every top-level entry wholly old or wholly new; anything else ".btmp.".
# Counts the run as all old, mixed or all new.
check_after_kill() {
  local name s so sn olds=0 news=0
  for name in $( (ls -A "$old"; ls -A "$new"; ls -A "$dest") | sort -u); do
    case "$name" in
      .btmp.*) continue ;;
    esac
    [ -e "$old/$name" ] || [ -e "$new/$name" ] || fail "run $1: unexpected entry $name"
    s=$(signature "$dest" "$name") so=$(signature "$old" "$name") sn=$(signature "$new" "$name")
    [ "$so" = "$sn" ] && { [ "$s" = "$so" ] || fail "run $1: unchanged $name changed"; continue; }
    if [ "$s" = "$so" ]; then
      olds=$((olds + 1))
    elif [ "$s" = "$sn" ]; then
      news=$((news + 1))
    else
      fail "run $1: $name is neither wholly old nor wholly new"
    fi
  done
  if [ "$news" -eq 0 ]; then all_old=$((all_old + 1))
  elif [ "$olds" -eq 0 ]; then all_new=$((all_new + 1))
  else mixed=$((mixed + 1)); fi
}

reset_destination() {
  rm -rf "$dest"
  cp -a "$old" "$dest"
}

# Starts the tool in a process group of its own and waits until it says
# that the application begins; sets pid and pgid.
start_apply() {
  rm -f "$work/fifo"
  mkfifo "$work/fifo"
  env ${1:+FAILPOINTS=$1} setsid "$tool" apply "$old" "$new" "$dest" >"$work/fifo" 2>"$work/err" &
  pid=$!
  pgid=$pid
  exec 3<"$work/fifo"
  local line
  read -r line <&3 || fail "the tool did not start: $(cat "$work/err")"
  case "$line" in applying*) ;; *) fail "unexpected output: $line" ;; esac
}

finish_apply() {
  local rc=0
  # (The shell's report of the killed job goes nowhere.)
  { wait "$pid" || rc=$?; } 2>/dev/null
  exec 3<&-
  pgid=
  return "$rc"
}

now_us() { echo $(( $(date +%s%N) / 1000 )); }

# --- how long one application takes, without and with the sleeping point ---
sleepy='update::exchange=sleep(20)'
measure() {
  reset_destination
  local t0
  start_apply "$1"
  t0=$(now_us)
  finish_apply || fail "a full run failed: $(cat "$work/err")"
  echo $(( $(now_us) - t0 ))
}
plain_us=$(measure "")
sleepy_us=$(measure "$sleepy")
[ "$("$tool" tree "$dest")" = "$("$tool" tree "$new")" ] || fail "a full run did not reach the target"

RANDOM=4242
all_old=0 mixed=0 all_new=0 killed=0
for run in $(seq 1 "$runs"); do
  reset_destination
  # The freeze takes most of an application's time on a loop device, so
  # the runs take turns: anywhere in the application; within its first
  # tenth (copies, sync, swaps); anywhere with a sleep after each swap.
  case $((run % 3)) in
    0) points= span=$plain_us ;;
    1) points= span=$((plain_us / 10)) ;;
    2) points=$sleepy span=$sleepy_us ;;
  esac
  delay_us=$(( span * RANDOM / 32767 ))
  start_apply "$points"
  sleep "$(printf '0.%06d' "$delay_us")"
  kill -KILL -- "-$pgid" 2>/dev/null || true
  rc=0
  finish_apply || rc=$?
  [ "$rc" -eq 137 ] && killed=$((killed + 1))
  # A kill between freeze and thaw leaves the volume frozen.
  fsfreeze -u "$mnt" 2>/dev/null || true
  check_after_kill "$run"
  # Running the update again reaches the target and leaves nothing behind.
  start_apply ""
  finish_apply || fail "run $run: the second application failed: $(cat "$work/err")"
  [ "$("$tool" tree "$dest")" = "$("$tool" tree "$new")" ] || fail "run $run: the target was not reached"
  if find "$dest" -name '.btmp.*' | grep -q .; then fail "run $run: temporary entries left"; fi
done

echo "apply_diff_kill_test: $runs runs, $killed ended by the kill; afterwards $all_old all old," \
  "$mixed with old and new entries side by side, $all_new all new" \
  "(one application $((plain_us / 1000)) ms, $((sleepy_us / 1000)) ms with sleeps)"
[ "$mixed" -gt 0 ] || fail "no kill landed between two swaps"
