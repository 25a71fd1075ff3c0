/*
 * Formats each message into a fixed buffer and appends it to a list in memory. One mutex guards
 * the list, and readers get a copy of it.
 */
#include "kernel_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace host {
namespace {

// Like a ring buffer: the oldest lines give way once this many are kept.
constexpr std::size_t kept_lines = 4096;

std::mutex log_mutex;
std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}

bool copy_to_stderr() {
  static const bool copy = [] {
    // Read once, on the first message; later changes to the variable have no effect.
    const char* value = std::getenv("MALVEN_KERNEL_LOG");
    return value && std::strcmp(value, "1") == 0;
  }();
  return copy;
}

}  // namespace

void klog(const char* format, ...) {
  // Longer messages are cut to 511 characters.
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::lock_guard lock(log_mutex);
  std::vector<std::string>& lines = log_lines();
  // Drops the oldest 1024 lines at once, so the costly move of the rest happens once in 1024
  // messages.
  if (lines.size() == kept_lines) lines.erase(lines.begin(), lines.begin() + kept_lines / 4);
  lines.emplace_back(buffer);
  if (copy_to_stderr()) std::fprintf(stderr, "kernel: %s\n", buffer);
}

std::vector<std::string> kernel_log() {
  std::lock_guard lock(log_mutex);
  return log_lines();
}

void clear_kernel_log() {
  std::lock_guard lock(log_mutex);
  log_lines().clear();
}

}  // namespace host
