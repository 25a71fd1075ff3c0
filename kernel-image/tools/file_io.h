// Whole-file reading and writing for the host tools. Writing goes through
// a temporary file in the same directory that is synced and renamed over
// the target, so a reader never sees a half-written file; an interrupt
// removes the temporary file.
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

// Reads a regular file of at most limit bytes; anything else (a device,
// a FIFO, a directory, a larger file) is refused before it is read.
inline constexpr uint64_t whole_file_limit = uint64_t{1} << 32;
std::vector<uint8_t> read_whole_file(const std::string& path, uint64_t limit = whole_file_limit);
// The first count bytes of a regular file (fewer when it is shorter), and
// the file's size.
std::vector<uint8_t> read_file_start(const std::string& path, uint64_t count, uint64_t& file_size);

// Replaces path with bytes. Refused: a path that exists and is not a
// regular file (a device node, a directory, a FIFO), a symbolic link, or
// the same file as one of inputs. A replaced file keeps its permission
// bits; a new one gets 0644.
void write_file_atomically(const std::string& path, std::span<const uint8_t> bytes,
                           const std::vector<std::string>& inputs = {});

}  // namespace kimage
