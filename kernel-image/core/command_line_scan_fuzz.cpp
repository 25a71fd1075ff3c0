// Fuzz harness of the image's command-line scanning: the lookups on the
// active boot record's command line, the argument splitter, option lists
// and the number parsers. The input is an option name, a NUL, and the
// command line (up to the next NUL). Every text lives in an allocation of
// exactly its size, so the sanitizers catch any access beyond it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "command_line.h"
#include "command_line_fixture.h"
#include "number_parsing.h"

namespace {

std::unique_ptr<char[]> copy_of(const uint8_t* text, size_t length) {
  auto copy = std::make_unique<char[]>(length + 1);
  std::memcpy(copy.get(), text, length);
  copy[length] = '\0';
  return copy;
}

void check(bool holds) {
  if (!holds) std::abort();
}

// Every parser stops inside the text it was given.
void parse_numbers(const char* text) {
  const size_t length = std::strlen(text);
  const char* end = nullptr;
  for (unsigned base : {0u, 8u, 10u, 16u}) {
    parse_unsigned_auto_base(text, &end, base);
    check(end >= text && end <= text + length);
    parse_signed_auto_base(text, &end, base);
    check(end >= text && end <= text + length);
    uint64_t value = 0;
    parse_u64_strict(text, base, &value);
  }
  parse_size_with_suffix(text, &end);
  check(end >= text && end <= text + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (!nul) return 0;
  const size_t option_length = static_cast<size_t>(nul - data);
  const uint8_t* line = nul + 1;
  const uint8_t* line_end = static_cast<const uint8_t*>(std::memchr(line, 0, size - option_length - 1));
  const size_t line_length = static_cast<size_t>((line_end ? line_end : data + size) - line);
  const auto option = copy_of(data, option_length);
  const auto text = copy_of(line, line_length);

  {
    command_line_fixture fixture(text.get());
    find_command_line_flag(option.get());
    // Values into buffers of every small size, each of exactly that size.
    for (int buffer_size : {1, 2, 7, 64}) {
      auto buffer = std::make_unique<char[]>(static_cast<size_t>(buffer_size));
      const int length = find_command_line_value(option.get(), buffer.get(), buffer_size);
      if (length >= 0) check(std::memchr(buffer.get(), 0, static_cast<size_t>(buffer_size)) != nullptr);
    }
  }
  option_list_contains(text.get(), option.get());

  // The splitter, on a writable copy as the image splits its own.
  auto args = copy_of(line, line_length);
  char* rest = skip_leading_space(args.get());
  for (int guard = 0; *rest && guard <= static_cast<int>(line_length); ++guard) {
    char* param = nullptr;
    char* value = nullptr;
    char* next = next_command_line_argument(rest, &param, &value);
    check(next > rest && next <= args.get() + line_length);
    rest = next;
  }

  parse_numbers(text.get());
  parse_numbers(option.get());
  return 0;
}
