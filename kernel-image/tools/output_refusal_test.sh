#!/bin/sh
# kimage payload and build as root with --output naming a device node, a
# symbolic link to one, and /dev/null itself: each is refused with exit 1
# and stays what it was. Runs in a private mount namespace with a tmpfs
# over /dev, so the machine's own /dev/null is never at stake.
# usage: output_refusal_test.sh KIMAGE KERNEL_ELF
set -eu
kimage=$1
kernel=$2
[ "$(id -u)" -eq 0 ] || { echo "output_refusal_test: needs root" >&2; exit 1; }
exec unshare --mount --propagation private sh -eu -c '
kimage=$1
kernel=$2
mount -t tmpfs -o size=1m,mode=0755 none /dev
mknod -m 0666 /dev/null c 1 3
ln -s /dev/null /dev/link
fail() { echo "output_refusal_test: $*" >&2; exit 1; }
for verb in payload build; do
  for output in /dev/null /dev/link; do
    status=0
    "$kimage" "$verb" --kernel "$kernel" --output "$output" >/dev/null 2>/tmp/kimage-refusal.err.$$ || status=$?
    [ "$status" -eq 1 ] || fail "$verb --output $output exited $status"
    grep -q "refusing to write $output" /tmp/kimage-refusal.err.$$ || fail "$verb --output $output: $(cat /tmp/kimage-refusal.err.$$)"
    [ -c /dev/null ] || fail "$verb --output $output replaced the device node"
    [ -L /dev/link ] || fail "$verb --output $output replaced the symbolic link"
  done
done
rm -f /tmp/kimage-refusal.err.$$
[ -z "$(ls -A /dev | grep -v "^null$" | grep -v "^link$")" ] || fail "temporary files left in /dev: $(ls -A /dev)"
echo "output_refusal_test: device node and link refused and unchanged"
' sh "$kimage" "$kernel"
