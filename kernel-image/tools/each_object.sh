# Sourced by the object checks: each_object CHECK ARG... calls the shell
# function CHECK once per object file named by the arguments (CMake may pass
# a list of objects as one ;-separated argument) and returns 1 when any call
# did.
each_object() {
  check=$1
  shift
  failed=0
  for argument in "$@"; do
    old_ifs=$IFS
    IFS=';'
    for object in $argument; do
      IFS=$old_ifs
      [ -n "$object" ] || continue
      "$check" "$object" || failed=1
    done
    IFS=$old_ifs
  done
  return $failed
}
