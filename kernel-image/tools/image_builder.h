// Builds the boot image around a kernel proper: the payload, the image
// linked around it (twice, at two bases, which must give the same bytes),
// the set-up header's fields computed from the linked pieces, and an
// init_size proven large enough for in-place decompression. The result
// passes check_image or is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf64_file.h"
#include "image_kit.h"
#include "inplace_decompression.h"
#include "linked_image.h"
#include "payload_builder.h"
#include "pe_header.h"
#include "sbat_record.h"

namespace kimage {

struct BuiltImage {
  std::vector<uint8_t> file;
  PayloadPlan plan;
  uint64_t payload_offset = 0;
  uint64_t payload_length = 0;
  WindowLayout window{};
  OutputNeeds needs{};
  InflateProfile profile;
  uint64_t init_size = 0;
  uint64_t handover_offset = 0;
  uint64_t kernel_info_offset = 0;
  uint16_t xloadflags = 0;
  bool handover_reserved = false;  // the hand-over entry only halts (no UEFI stub in the kit)
  PeLayout pe{};
  std::string banner;  // kernel_version's text, also the image's release_banner
};

// Two bases the image is linked at; its bytes must not depend on them.
inline constexpr uint64_t first_link_base = 0;
inline constexpr uint64_t second_link_base = 0x40000000;

// kernel_name goes into the banner, sbat_line is the image's line of the
// SBAT record. Throws KernelRejected for a kernel that breaks the
// conventions, ImageError / LinkError / InplaceError when no sound image
// comes out.
BuiltImage build_image(const Elf64File& kernel, const std::string& kernel_name, const ImageKit& kit,
                       const std::string& sbat_line = default_sbat_image_line);

// The file kimage build writes for an image linked around its payload:
// the kit's set-up sectors with this image's header fields, banner and PE
// headers, then the protected-mode part with the SBAT record (of
// sbat_line) and the banner. built gives payload_offset, payload_length,
// init_size and banner; the header targets, xloadflags and the PE layout
// are filled in. `kimage check` rebuilds an image file through it too.
std::vector<uint8_t> assemble_image_file(const ImageKit& kit, const LinkedImage& image, const std::string& sbat_line,
                                         BuiltImage& built);

// The decompressor's output needs for a payload plan.
OutputNeeds output_needs(const PayloadPlan& plan);

}  // namespace kimage
