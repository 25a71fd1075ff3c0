// Whole-file reading and writing for the host tools. Writing goes through
// a temporary file in the same directory that is synced and renamed over
// the target, so a reader never sees a half-written file.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kimage {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> read_whole_file(const std::string& path);
void write_file_atomically(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace kimage
