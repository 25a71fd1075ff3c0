// The Secure Boot Advanced Targeting record of the image: a page of ASCII
// lines of six comma-separated fields (component name, generation, vendor
// name, vendor package name, vendor version, vendor URL), each ending in a
// line feed, then NUL bytes. The first line is the record format's own
// version line, the second the image's. A shim or firmware that keeps a
// revocation list compares the generations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kimage {

inline constexpr size_t sbat_section_size = 0x1000;

// The format's version line, generation 1.
inline constexpr char sbat_format_line[] =
    "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md";

// The image's own line unless the build names another (kimage build --sbat).
inline constexpr char default_sbat_image_line[] =
    "kernel-image,1,Tevra,malven-kernel-image,3.0,https://tevra.invalid/malven/kernel-image";

// Empty when line is one sound record line (without its line feed): six
// fields of printable ASCII without commas, a non-empty component name and
// a generation that is a decimal number from 1; otherwise what is wrong.
std::string sbat_line_problem(const std::string& line);

// The section's bytes for the image's line. Throws ImageError when the
// line is not sound.
std::vector<uint8_t> sbat_section(const std::string& image_line);

// The image's line (without its line feed) of a sound section: the one
// sbat_section was given.
std::string sbat_image_line(std::span<const uint8_t> section);

// Empty when the bytes are a sound section: the format line, one more
// sound line, NULs to the end; otherwise what is wrong.
std::string sbat_section_problem(std::span<const uint8_t> section);

}  // namespace kimage
