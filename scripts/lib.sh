# Shared by the scripts: repository root, dependency install and the build.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# MALVEN_JOBS caps the build and test jobs on a shared machine.
jobs=${MALVEN_JOBS:-$(nproc 2>/dev/null || echo 4)}

install_deps() {
  if [ "${MALVEN_SKIP_DEPS:-}" = 1 ]; then return 0; fi
  if [ "$(id -u)" -eq 0 ]; then
    "$repo/scripts/install-deps"
  else
    sudo "$repo/scripts/install-deps"
  fi
}

# build DIR [cmake args...]: configure (once) and build one tree.
build_tree() {
  local dir=$1; shift
  cmake -S "$repo" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The fuzz tree: clang with libFuzzer, ASan and UBSan; only the harnesses
# are built (the image and the programs stay the house compiler's: the
# harness of kimage check embeds the image kit of the house tree,
# MALVEN_IMAGE_KIT_TREE or build/, which is configured and its kit built
# first). fuzz_targets (default malven_fuzzers, every harness) names what
# to build.
fuzz_dir="$repo/build-fuzz"
build_fuzz_tree() {
  local kit_tree=${MALVEN_IMAGE_KIT_TREE:-$repo/build}
  cmake -S "$repo" -B "$kit_tree" -G Ninja >/dev/null
  cmake --build "$kit_tree" -j "$jobs" --target kimage_image_kit
  cmake -S "$repo" -B "$fuzz_dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DMALVEN_FUZZ=ON -DMALVEN_IMAGE_KIT_TREE="$kit_tree" "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$fuzz_dir" -j "$jobs" --target ${fuzz_targets:-malven_fuzzers}
}
