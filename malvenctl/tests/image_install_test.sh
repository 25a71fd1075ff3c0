#!/usr/bin/env bash
# The step that puts malvenctl into an OS image, as the image's build runs
# it: `DESTDIR=IMAGE cmake --install BUILD --prefix /usr`. The program, the
# back-end name beside it and the static GRUB pieces must land below
# IMAGE/usr, and the installed link must serve the back-end commands.
#
#   malvenctl/tests/image_install_test.sh BUILD_DIR STATIC_PIECES_DIR
set -euo pipefail
build=$1 pieces=$2
image=$(mktemp -d)
trap 'rm -rf "$image"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$image cmake --install "$build" --prefix /usr >/dev/null
[ -f "$image/usr/bin/malvenctl" ] && [ -x "$image/usr/bin/malvenctl" ] || fail "no executable usr/bin/malvenctl"
[ "$(readlink "$image/usr/bin/malvend")" = malvenctl ] || fail "usr/bin/malvend is not a link to malvenctl"
diff -r "$pieces" "$image/usr/lib/malvend/grub2-static" || fail "the static GRUB pieces differ from the source's"
"$image/usr/bin/malvend" --help | grep -q '^  install ' || fail "usr/bin/malvend does not offer the back-end commands"
"$image/usr/bin/malvenctl" --help | grep -q '^  adopt-and-update ' || fail "usr/bin/malvenctl does not offer the user commands"
echo "installed: $(cd "$image" && find . -type f -o -type l | sort | tr '\n' ' ')"
