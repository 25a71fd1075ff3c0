// SHA-512 digests of file contents through OpenSSL, as the text the file
// trees record: "sha512:" followed by 128 lowercase hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace malven::sha512string {

inline constexpr std::string_view kPrefix = "sha512:";
inline constexpr std::size_t kChunkBytes = 8192;

// The digest text of everything that can be read from `fd`, from its
// current position to the end, read in chunks of 8 KiB (an interrupted
// read is retried). A read error throws the system's error. A crypto
// library that cannot make or finish a SHA-512 digest is an internal
// fault: the program stops.
std::string digest_of_fd(int fd);

// The digest text of bytes in memory.
std::string digest_of_bytes(std::string_view bytes);

}  // namespace malven::sha512string
