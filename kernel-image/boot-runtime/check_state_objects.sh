#!/bin/sh
# Checks that the image's mutable variables live only in the layers' state
# objects (*_state.cpp), where each layer's reset can name them all: any
# other object of the image with initialised or zero-initialised data, or
# with a symbol in such a section, fails.
# Arguments: object files (CMake may pass them as one ;-separated list).
set -eu
. "$(dirname "$0")/../tools/each_object.sh"

check_object() {
  object=$1
  status=0
  case $(basename "$object") in
    *_state.cpp.o) return 0 ;;
  esac
  data=$(size -A "$object" | awk '$1 ~ /^\.(data|bss)/ && $2 > 0 { print $1, $2 }')
  symbols=$(nm "$object" | awk '$2 ~ /^[DdBbC]$/ { print $2, $3 }')
  if [ -n "$data$symbols" ]; then
    echo "$object: mutable data outside the layer's *_state.cpp (move it there and reset it in *_state.h):" >&2
    [ -z "$data" ] || echo "$data" >&2
    [ -z "$symbols" ] || echo "$symbols" >&2
    status=1
  fi
  return $status
}

each_object check_object "$@"
