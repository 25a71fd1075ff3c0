# Shell functions of the sandbox harness. Source it from a scenario script:
#
#   source testing/sandbox/sandbox-lib.sh
#   sandbox_require_inside              # stop unless in the sandbox's namespace
#   trap sandbox_cleanup EXIT           # detach the loop devices we attached
#   sandbox_loop_attach disk disk.img   # $disk=/dev/loopN, partitions added
#   sandbox_small_tmpfs /some/dir 64k   # a tiny file system for disk-full cases
#
# Everything here refuses to act outside the private mount namespace that
# sandbox-run (or sandbox::enter_private_mount_namespace in C++) created.

sandbox_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

sandbox_die() {
  echo "sandbox: $*" >&2
  exit 1
}

# The identity of this process's mount namespace, e.g. "mnt:[4026531832]".
sandbox_ns_id() {
  readlink /proc/self/ns/mnt
}

# True when "/" propagates no mount events to or from another namespace.
sandbox_root_is_private() {
  # mountinfo: id parent major:minor root mountpoint options [optional...] - ...
  # Several mounts may be stacked on "/": the last one listed is in effect.
  awk '$5 == "/" { bad = 0; for (i = 7; $i != "-"; i++) if ($i ~ /^(shared|master):/) bad = 1; seen = 1 }
       END { exit (seen && !bad) ? 0 : 1 }' /proc/self/mountinfo
}

# Succeeds only inside the namespace the harness created: its identity was
# recorded at creation, it differs from the namespace it was made from
# (and from PID 1's, where that can be read), and "/" is private in it.
sandbox_inside() {
  local cur
  cur=$(sandbox_ns_id) || return 1
  [ -n "${MALVEN_SANDBOX_NS:-}" ] && [ -n "${MALVEN_SANDBOX_HOST_NS:-}" ] || return 1
  [ "$cur" = "$MALVEN_SANDBOX_NS" ] || return 1
  [ "$cur" != "$MALVEN_SANDBOX_HOST_NS" ] || return 1
  local init
  if init=$(readlink /proc/1/ns/mnt 2>/dev/null); then
    [ "$cur" != "$init" ] || return 1
  fi
  sandbox_root_is_private
}

sandbox_require_inside() {
  sandbox_inside || sandbox_die "refusing to run outside the sandbox's own mount namespace (start it through sandbox-run)"
}

# sandbox_loop_attach VAR FILE: attaches FILE to a free loop device, adds its
# partitions (/dev/loopNpM) and stores the device path in VAR. The device is
# remembered and detached by sandbox_cleanup.
sandbox_loop_attach() {
  local __var=$1 __file=$2 __dev
  sandbox_require_inside
  __dev=$("$sandbox_dir/sandbox-loop" attach "$__file") || return 1
  sandbox_loops+=("$__dev=$(realpath "$__file")")
  printf -v "$__var" '%s' "$__dev"
}

# sandbox_loop_detach DEV: detaches one device attached by sandbox_loop_attach.
sandbox_loop_detach() {
  local dev=$1 entry rest=()
  for entry in "${sandbox_loops[@]}"; do
    if [ "${entry%%=*}" = "$dev" ]; then
      "$sandbox_dir/sandbox-loop" detach "$dev" "${entry#*=}"
    else
      rest+=("$entry")
    fi
  done
  sandbox_loops=("${rest[@]}")
}

# sandbox_small_tmpfs DIR SIZE: mounts a tmpfs of SIZE (tmpfs syntax: 64k,
# 1m) at DIR, creating DIR. It vanishes with the namespace.
sandbox_small_tmpfs() {
  sandbox_require_inside
  mkdir -p "$1"
  mount -t tmpfs -o "size=$2,mode=0755" malven-small "$1"
}

# Detaches every loop device this shell attached, and nothing else.
sandbox_cleanup() {
  local entry
  for entry in "${sandbox_loops[@]}"; do
    "$sandbox_dir/sandbox-loop" detach "${entry%%=*}" "${entry#*=}" || true
  done
  sandbox_loops=()
}

sandbox_loops=()
