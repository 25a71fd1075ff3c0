#include "support/os/read_to_end.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/os/owned_fd.hpp"
#include "support/error_of.hpp"

namespace malven {
namespace {

// An unnamed file holding text, its offset at the end (as after a write).
OwnedFd file_with(const std::string& text) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  OwnedFd file(::dup(::fileno(f)));
  std::fclose(f);
  EXPECT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return file;
}

TEST(ReadToEnd, ReadsFromTheOffsetOrFromTheStart) {
  // Longer than one read, with a NUL byte inside.
  std::string text(20000, 'x');
  text[10] = '\0';
  text += "tail";
  OwnedFd file = file_with(text);
  EXPECT_EQ(read_to_end(file.get()), "");
  EXPECT_EQ(read_from_start(file.get()), text);
  ASSERT_EQ(::lseek(file.get(), 19998, SEEK_SET), 19998);
  EXPECT_EQ(read_to_end(file.get()), "xxtail");
  EXPECT_EQ(read_from_start(file_with("").get()), "");
}

TEST(ReadToEnd, FailuresAreTheSystemsErrors) {
  EXPECT_EQ(error_of([] { read_to_end(-1); }).os_code(), EBADF);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  OwnedFd reader(pipe_ends[0]), writer(pipe_ends[1]);
  // A pipe cannot seek.
  EXPECT_EQ(error_of([&] { read_from_start(reader.get()); }).os_code(), ESPIPE);
}

}  // namespace
}  // namespace malven
