#pragma once
// The layer's kernel log: one line per message, kept in memory for users to
// read (what dmesg shows on a real system); only the latest few thousand
// lines are kept. MALVEN_KERNEL_LOG=1 also copies
// each line to standard error.
#include <string>
#include <vector>

namespace host {

void klog(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> kernel_log();
void clear_kernel_log();

}  // namespace host
