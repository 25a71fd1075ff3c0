// Running the stub's main road (or one of its steps) against the fake
// firmware: a clean state for every run, the way out through Exit or the
// jump to the kernel, and a small kernel payload for the decompressor to
// inflate and place for real.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "boot_parameter_record.h"
#include "fake_firmware.h"
#include "kernel_fixtures.h"

// Resets the fake hardware, then puts every variable of the stub and of
// the layers it uses back to how the image starts (reset_stub_state()).
void reset_stub_and_fake_hardware();

struct stub_outcome {
  bool exited = false;  // through the firmware's Exit
  efi_status status = 0;
  bool jumped = false;  // into the kernel proper
  uint64_t entry = 0;
  uint64_t record = 0;
};

// Calls efi_stub_entry with the fake's image handle and system table;
// record null is the PE road. Returns how the stub left.
stub_outcome run_efi_stub_entry(FakeFirmware& firmware, boot_parameter_record* record);

// The decompressor's payload and build constants for the conforming
// fixture kernel, with its protected ranges inside the kernel's memory.
struct stub_test_kernel {
  fixtures::FixturePayload payload;
  uint64_t allocation;  // bytes the stub allocates for it
};
const stub_test_kernel& load_test_kernel();
// The same kernel with its deflate data corrupted (a gzip-layer failure).
const stub_test_kernel& load_corrupt_test_kernel();

// A buffer of bytes whose end touches a page the process may not read,
// so that reading one byte too far faults.
class guarded_bytes {
 public:
  explicit guarded_bytes(const std::vector<uint8_t>& bytes);
  ~guarded_bytes();
  guarded_bytes(const guarded_bytes&) = delete;
  guarded_bytes& operator=(const guarded_bytes&) = delete;
  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }
  uint32_t size() const { return size_; }

 private:
  void* mapping_;
  size_t length_;
  uint8_t* data_;
  uint32_t size_;
};

// UTF-16LE bytes of text (with a terminating NUL unit when nul is set).
std::vector<uint8_t> utf16_bytes(const std::u16string& text, bool nul = true);
