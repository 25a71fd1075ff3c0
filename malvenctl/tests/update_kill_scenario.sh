# Crash consistency of `malvenctl update` (sourced by commands_loop_disk_test
# after commands_lib.sh, in the sandbox root): RUNS updates from payload 1
# to payload 2, each killed with SIGKILL at a random moment (a third of
# them inside a sleep after each directory swap). After every kill each
# file of the ESP's EFI tree is wholly old or wholly new (".btmp." copies
# aside), the state file records the old version, the new one pending, or
# the new one; the next update finishes: the ESP equals payload 2, nothing
# is pending and validate passes. Prints one line; details on failure.
runs=${RUNS:-18}
fail() {
  echo "update_kill: $*"
  exit 1
}

installed_system
mkdir -p /run/old /run/new /run/esp
for tree in /usr/lib/efi/*/*/EFI; do cp -r "$tree/." /run/old/; done
cp /boot/malvend-state.json /run/state.old
dd if="$ESP_A" of=/run/esp.old bs=1M status=none
new_payload 2 2.13 1700000100
for tree in /usr/lib/efi/*/*/EFI; do cp -r "$tree/." /run/new/; done

pid=
cleanup_kill() {
  if [ -n "$pid" ]; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  fsfreeze -u /boot/efi 2>/dev/null || true
}
trap cleanup_kill EXIT

restore() {
  umount /boot/efi 2>/dev/null || true
  dd if=/run/esp.old of="$ESP_A" bs=1M status=none conv=fsync
  cp /run/state.old /boot/malvend-state.json
  rm -f /run/malvend-lock
}

# The update in a process group of its own; sets pid.
start_update() {
  setsid env LD_PRELOAD="$SHIM" INVOCATION_ID=kill-test ${1:+FAILPOINTS=$1} "$MALVENCTL" update >/run/update.out 2>&1 &
  pid=$!
}
finish_update() {
  local rc=0
  { wait "$pid" || rc=$?; } 2>/dev/null
  pid=
  return "$rc"
}

now_us() { echo $(( $(date +%s%N) / 1000 )); }
measure() {
  restore
  local t0
  t0=$(now_us)
  start_update "$1"
  finish_update || fail "a full update failed: $(cat /run/update.out)"
  echo $(( $(now_us) - t0 ))
}
sleepy='update::exchange=sleep(30)'
plain_us=$(measure "")
sleepy_us=$(measure "$sleepy")

check_after_kill() {
  local f
  mount "$ESP_A" /run/esp
  for f in $( (cd /run/old && find . -type f; cd /run/new && find . -type f; cd /run/esp/EFI && find . -type f) | sort -u); do
    case "$f" in */.btmp.*) continue ;; esac
    if [ -e "/run/esp/EFI/$f" ]; then
      cmp -s "/run/esp/EFI/$f" "/run/old/$f" || cmp -s "/run/esp/EFI/$f" "/run/new/$f" ||
        fail "run $1: $f is neither wholly old nor wholly new"
    else
      [ ! -e "/run/old/$f" ] || [ ! -e "/run/new/$f" ] || fail "run $1: $f missing"
    fi
  done
  umount /run/esp
  case "$(state_summary | sed -n 1p)" in
    "installed: EFI=grub2-2.12,shim-15.8; pending: null;"*) olds=$((olds + 1)) ;;
    "installed: EFI=grub2-2.12,shim-15.8; pending: EFI=grub2-2.13,shim-15.8;"*) pendings=$((pendings + 1)) ;;
    "installed: EFI=grub2-2.13,shim-15.8; pending: {};"*) news=$((news + 1)) ;;
    *) fail "run $1: state $(state_summary | sed -n 1p)" ;;
  esac
}

RANDOM=1515
olds=0 pendings=0 news=0
for run in $(seq 1 "$runs"); do
  restore
  case $((run % 3)) in
    0) points= span=$plain_us ;;
    1) points= span=$((plain_us / 4)) ;;
    2) points=$sleepy span=$sleepy_us ;;
  esac
  start_update "$points"
  sleep "$(printf '%d.%06d' $(( span * RANDOM / 32767 / 1000000 )) $(( span * RANDOM / 32767 % 1000000 )))"
  kill -KILL -- "-$pid" 2>/dev/null || true
  finish_update || true
  fsfreeze -u /boot/efi 2>/dev/null || true
  umount /boot/efi 2>/dev/null || true
  check_after_kill "$run"
  start_update ""
  finish_update || fail "run $run: the next update failed: $(cat /run/update.out)"
  [ "$(esp_check)" = "ESP equals the payload, temporary names: 0" ] || fail "run $run: $(esp_check)"
  state_summary | sed -n 1p | grep -q '^installed: EFI=grub2-2.13,shim-15.8; pending: {};' ||
    fail "run $run: $(state_summary | sed -n 1p)"
  LD_PRELOAD="$SHIM" INVOCATION_ID=kill-test "$MALVENCTL" validate >/dev/null || fail "run $run: validate failed"
done
echo "update_kill: $runs runs: after the kill every ESP file old or new, the next update finished" \
  "(state old $olds, pending $pendings, new $news; one update $((plain_us / 1000)) ms)" >&2
echo "update_kill: every ESP file old or new, the state old, pending or new; the next update finished"
[ "$pendings" -gt 0 ] || fail "no kill landed inside the locked section"
