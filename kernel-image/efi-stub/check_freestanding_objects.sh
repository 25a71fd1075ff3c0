#!/bin/sh
# Checks freestanding objects (of the boot image) for what the image cannot
# carry: absolute 64-bit relocations (data initialised with pointers, which
# a position-independent image would have to relocate at run time),
# static constructors, and references to the C or C++ run-time.
# Arguments: object files (CMake may pass them as one ;-separated list).
set -eu
. "$(dirname "$0")/../tools/each_object.sh"

check_object() {
  object=$1
  status=0
  # Relocations of the sections the image loads (debug sections do not).
  absolute=$(readelf -rW "$object" | awk '
    /^Relocation section/ { section = $3; next }
    section !~ /debug/ && $3 ~ /^R_X86_64_(64|GLOB_DAT|JUMP_SLOT|RELATIVE|GOTPCREL)$/ { print section, $0 }')
  if [ -n "$absolute" ]; then
    echo "$object: relocations the image cannot resolve at link time:" >&2
    echo "$absolute" >&2
    status=1
  fi
  if readelf -SW "$object" | grep -E '\.(init_array|ctors|fini_array|dtors|eh_frame|gcc_except_table)' >/dev/null; then
    echo "$object: constructor, destructor or unwind sections:" >&2
    readelf -SW "$object" | grep -E '\.(init_array|ctors|fini_array|dtors|eh_frame|gcc_except_table)' >&2
    status=1
  fi
  if nm -u "$object" | grep -E '__cxa_|_Unwind_|__gxx_personality|__stack_chk|_Znw|_Zdl|__dynamic_cast|_ZTV|_ZTI' >/dev/null; then
    echo "$object: references to the C or C++ run-time:" >&2
    nm -u "$object" | grep -E '__cxa_|_Unwind_|__gxx_personality|__stack_chk|_Znw|_Zdl|__dynamic_cast|_ZTV|_ZTI' >&2
    status=1
  fi
  return $status
}

each_object check_object "$@"
