// What `kimage build` assembles an image from, besides the kernel proper:
// the set-up sectors, the protected-mode image's code as one relocatable
// object, and the linker script that lays the image out around a payload.
// kimage carries the kit of its own build (image_kit.cpp); tests may use it
// too.
#pragma once

#include <cstdint>
#include <span>

namespace kimage {

struct ImageKit {
  std::span<const uint8_t> setup;         // (setup_sectors + 1) sectors
  std::span<const uint8_t> image_object;  // relocatable ELF object
  std::span<const uint8_t> linker_script;
};

const ImageKit& builtin_image_kit();

}  // namespace kimage
