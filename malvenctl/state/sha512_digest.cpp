/*
 * Computes SHA-512 with OpenSSL and returns it as kPrefix followed by 128 lowercase hex digits.
 * Both entry points feed a fresh Hasher, from a descriptor in chunks or from memory at once, then
 * finish it, so equal bytes give equal text either way.
 */
#include "state/sha512_digest.hpp"

#include <unistd.h>

#include <memory>

#include <openssl/evp.h>

#include "support/error.hpp"
#include "support/os/retry_eintr.hpp"

namespace malven::sha512string {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha512(), nullptr) != 1) {
      panic("openssl sha512 hasher creation failed");
    }
  }

  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) panic("completing hash");
  }

  // Ends the computation: the context takes no more data afterwards, so call this once per Hasher.
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1 || length != 64) panic("completing hash");
    static const char hex[] = "0123456789abcdef";
    std::string out(kPrefix);
    out.reserve(kPrefix.size() + 2 * length);
    for (unsigned int i = 0; i < length; ++i) {
      // The high half of the byte goes first: 0xa7 becomes "a7".
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 0xf];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx_;
};

}  // namespace

// Reads from the descriptor's current offset to the end, and leaves it open.
std::string digest_of_fd(int fd) {
  Hasher hasher;
  char buffer[kChunkBytes];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) throw Error::last_os();
    if (n == 0) break;
    // A read may return less than a full buffer, so only the n bytes received are hashed.
    hasher.update(buffer, static_cast<std::size_t>(n));
  }
  return hasher.finish();
}

std::string digest_of_bytes(std::string_view bytes) {
  Hasher hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.finish();
}

}  // namespace malven::sha512string
