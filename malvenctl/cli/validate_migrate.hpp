// Two commands that install nothing new: validate (compare what is on disk
// with the state file) and migrate-static-grub-config (replace the GRUB
// configuration that ostree generates by a static one).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace malven::cli {

void client_run_validate(std::span<const std::string> args);
void client_run_migrate_static_grub_config(std::span<const std::string> args);

// The GRUB configuration without the blocks that ostree generates: lines
// from "### BEGIN /etc/grub.d/15_ostree ###" through the next
// "### END /etc/grub.d/15_ostree ###" are dropped (an END without a BEGIN
// too; a BEGIN without an END drops the rest). Lines are compared whole;
// every kept line ends in a line feed, a carriage return before a line
// feed is dropped. Text that is not UTF-8 fails.
std::string strip_ostree_entries(std::string_view config);

}  // namespace malven::cli
