// The page-fault handler of the decompressor: maps a missing 2 MiB region
// on demand and stops the machine with a report for every other fault.
#pragma once

#include <stdint.h>

#include "exception_frame.h"

// Page-fault error-code bits that make a fault unexpected.
enum : uint64_t {
  page_fault_protection = 1u << 0,
  page_fault_user = 1u << 2,
  page_fault_reserved_bit = 1u << 3,
};

// Entered through page_fault_entry. A plain not-present fault in kernel
// mode maps the 2 MiB region around CR2 into top_level_table (and into the
// table CR3 points to, when that is still another one) and returns, so
// the instruction is retried. Protection, user-mode and reserved-bit
// faults, faults on the GHCB page and faults in the topmost 2 MiB of the
// address space stop with report_page_fault_and_stop.
extern "C" void handle_boot_page_fault(exception_register_frame* frame, uint64_t error_code);

// Writes reason, the error code, CR2 (address) and rip relative to _head,
// then halts with "Stopping.\n".
[[noreturn]] void report_page_fault_and_stop(const char* reason, uint64_t error_code, uint64_t address, uint64_t rip);
