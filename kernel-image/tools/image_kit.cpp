/*
 * Presents three byte ranges embedded in the program as spans, each running from a start symbol up
 * to its end symbol, built once on first use and shared by reference.
 */
#include "image_kit.h"

// Embedded by image_kit_blobs.S (generated from image_kit_blobs.S.in).
extern "C" const uint8_t kimage_kit_setup_start[], kimage_kit_setup_end[];
extern "C" const uint8_t kimage_kit_object_start[], kimage_kit_object_end[];
extern "C" const uint8_t kimage_kit_script_start[], kimage_kit_script_end[];

namespace kimage {

const ImageKit& builtin_image_kit() {
  static const ImageKit kit{
      {kimage_kit_setup_start, kimage_kit_setup_end},
      {kimage_kit_object_start, kimage_kit_object_end},
      {kimage_kit_script_start, kimage_kit_script_end},
  };
  return kit;
}

}  // namespace kimage
