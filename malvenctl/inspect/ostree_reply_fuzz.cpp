// Fuzz harness of the reader of `ostree config get sysroot.bootloader`'s
// output. The reply either gives the value or throws malven::Error; the
// value is the start of the reply, valid UTF-8, with no white space left
// at its end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inspect/ostree_bootloader.hpp"
#include "support/error.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  try {
    const std::string value = malven::ostreeutil::parse_ostree_bootloader_reply(reply);
    check(reply.substr(0, value.size()) == value);
    check(malven::utf8::is_valid(value));
    check(malven::utf8::trim_end(value) == value);
    check(malven::utf8::trim_end(reply.substr(value.size())).empty());
  } catch (const malven::Error&) {
    check(!malven::utf8::is_valid(reply));
  }
  return 0;
}
