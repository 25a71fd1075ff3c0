// Test helper: makes a boot record with a given command line the active
// one for as long as it lives. The text sits in an allocation of exactly
// its size, so the sanitizers see any read past its NUL.
#pragma once

#include <stdint.h>
#include <string.h>

#include <memory>

#include "boot_record.h"

class command_line_fixture {
 public:
  // A null text means a record without a command line.
  explicit command_line_fixture(const char* text) {
    if (text) {
      const size_t size = strlen(text) + 1;
      storage_ = std::make_unique<char[]>(size);
      memcpy(storage_.get(), text, size);
      const uint64_t address = reinterpret_cast<uintptr_t>(storage_.get());
      record.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
      record.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    }
    active_boot_record = &record;
  }
  ~command_line_fixture() { active_boot_record = nullptr; }
  command_line_fixture(const command_line_fixture&) = delete;
  command_line_fixture& operator=(const command_line_fixture&) = delete;

  boot_parameter_record record{};

 private:
  std::unique_ptr<char[]> storage_;
};
