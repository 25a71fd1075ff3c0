// Fuzz harness of `kimage check`: check_image on whole image files, as the
// command reads them (check_image holds the set-up's size claims to what
// any image can be with the same function the command calls before it
// reads a file), against kimage's own kit as the command checks them. Whatever the bytes, the check must return a list
// of problems (or none) without reading outside the file.
#include <cstdint>
#include <span>

#include "image_checker.h"
#include "image_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input comes in an allocation of exactly its length (libFuzzer's, or
  // the replay driver's), as read_whole_file returns a file: checked in
  // place, without a copy of a whole image on every execution.
  kimage::check_image(std::span<const uint8_t>(data, size), kimage::builtin_image_kit());
  return 0;
}
