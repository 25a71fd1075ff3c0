// Fuzz harness of `kimage check`: check_image on whole image files, as the
// command reads them. Whatever the bytes, the check must return a list of
// problems (or none) without reading outside the file.
#include <cstdint>
#include <vector>

#include "image_checker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of exactly the file's length, as read_whole_file returns it.
  const std::vector<uint8_t> file(data, data + size);
  kimage::check_image(file);
  return 0;
}
