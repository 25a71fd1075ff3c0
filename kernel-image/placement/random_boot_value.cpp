/*
 * Mixes the release banner, the active boot record and hardware sources into one 64-bit value.
 * random_boot_value chains mix_words over both byte blocks, XORs in an RDRAND result and the time
 * stamp counter where present, and reads the 8254 only when neither contributed. A 128-bit
 * multiplication then folds the hash.
 */
#include "random_boot_value.h"

#include "boot_parameter_record.h"
#include "boot_record.h"
#include "cpu_features.h"
#include "hardware.h"
#include "memory_routines.h"
#include "release_banner.h"

namespace {

constexpr uint64_t fold_multiplier = 0x5d6008cbf3848dd3;
constexpr uint8_t pit_read_back_counter0 = 0xc2;  // latch count and status of counter 0
constexpr uint8_t pit_status_null_count = 0x40;

// bits must be 1 to 63, as 0 would shift by 64, which is undefined.
uint64_t rotate_right(uint64_t value, unsigned bits) { return value >> bits | value << (64 - bits); }

// Mixes the 8-byte words of bytes (a multiple of 8 long) into hash.
uint64_t mix_words(uint64_t hash, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i + 8 <= length; i += 8) {
    uint64_t word;
    memory_copy(&word, p + i, sizeof word);
    hash = rotate_right(hash, 7) ^ word;
  }
  return hash;
}

// Counter 0 of the 8254, read back until its count is valid.
uint64_t read_pit_counter() {
  uint8_t status, low, high;
  do {
    // One command latches status and count; the three reads return status, low and high byte in
    // that order, so all three are needed before latching again.
    hw_port_out_byte(pit_read_back_counter0, pit_command_port);
    status = hw_port_in_byte(pit_counter0_port);
    low = hw_port_in_byte(pit_counter0_port);
    high = hw_port_in_byte(pit_counter0_port);
  } while (status & pit_status_null_count);
  return uint64_t{high} << 8 | low;
}

}  // namespace

uint64_t random_boot_value(const char*) {
  uint64_t hash = mix_words(0, release_banner, release_banner_mixed_bytes);
  if (active_boot_record) hash = mix_words(hash, active_boot_record, boot_parameter_record_size);

  bool have_random = false;
  if (cpu_feature_present(cpu_feature_rdrand)) {
    for (unsigned attempt = 0; attempt < rdrand_attempts; ++attempt) {
      uint64_t value;
      if (hw_rdrand64(&value)) {
        hash ^= value;
        have_random = true;
        break;
      }
    }
  }

  if (cpu_feature_present(cpu_feature_tsc))
    hash ^= hw_read_tsc();
  else if (!have_random)
    hash ^= read_pit_counter();

  const unsigned __int128 product = static_cast<unsigned __int128>(hash) * fold_multiplier;
  return static_cast<uint64_t>(product) + static_cast<uint64_t>(product >> 64);
}
