/*
 * Chooses where the kernel proper goes and puts it there. One 64-bit seed drives both choices: its
 * upper half picks the virtual address and its lower half the slot of the physical allocation, so
 * physical randomization can be switched off alone by clearing the lower half. The image is then
 * decompressed into the allocation, and its head and tail are protected. A failure after the
 * allocation returns the pages, and the caller's result is filled in only at the very end.
 */
#include "kernel_placement.h"

#include "command_line.h"
#include "decompress_and_place.h"
#include "image_constants.h"
#include "kaslr_off_options.h"
#include "memory_routines.h"
#include "platform_security_state.h"
#include "protect_kernel_range.h"
#include "random_boot_value.h"
#include "random_physical_alloc.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_memory.h"
#include "stub_options.h"

namespace {

// A UEFI revision keeps the major number in its upper 16 bits, so this is 2.0.
constexpr uint32_t ami_last_affected_revision = 0x00020000;
// Bounds the scan when the line has no terminator within 64 KiB.
constexpr uint64_t command_line_search_limit = 0x10000;

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The first occurrence of option in line[0, length) at a word start.
bool occurs_at_word_start(const char* line, size_t length, const char* option) {
  const size_t option_length = string_length(option);
  // The bound keeps each comparison inside the line, and a line shorter than the option skips the
  // loop.
  for (size_t at = 0; at + option_length <= length; ++at) {
    if (memory_compare(line + at, option, option_length) != 0) continue;
    if (at == 0 || is_white_space(line[at - 1])) return true;
  }
  return false;
}

}  // namespace

void report_decompression_error(const char* message) {
  stub_print(STUB_WARNING "WARNING: Decompression failed: %s\n", message);
}

uint64_t kernel_allocation_size() {
  const build_constant_record& constants = image_build_constants();
  const uint64_t decompressed = constants.decompressed_length;
  // With 0x4140b94 bytes decompressed and a footprint of 0x3830000 the larger one counts, and it
  // rounds up to 0x4200000.
  const uint64_t needed = decompressed > constants.memory_footprint ? decompressed : constants.memory_footprint;
  return align_up(needed, kernel_placement_alignment);
}

uint64_t randomized_virtual_address(uint64_t seed) {
  const uint64_t footprint = image_build_constants().memory_footprint;
  // Without this the subtraction below would be zero or wrap.
  if (footprint >= kernel_virtual_window) return kernel_lowest_address;
  // The upper half acts as a fraction of 2^32. The window is below 2^30, so the product fits in 64
  // bits.
  const uint64_t offset = ((kernel_virtual_window - footprint) * (seed >> 32)) >> 32;
  // Rounding down cannot go below the lowest address, which is itself a multiple of 2 MiB.
  return (kernel_lowest_address + offset) / kernel_placement_alignment * kernel_placement_alignment;
}

const char* find_kaslr_off_option(const char* command_line) {
  if (!command_line) return nullptr;
  const size_t length = string_length_bounded(command_line, command_line_search_limit);
  // The table's order decides, not the line's: "hugepages=2 mem=1G" gives "mem=".
  for (unsigned i = 0; i < kaslr_off_option_count; ++i)
    if (occurs_at_word_start(command_line, length, kaslr_off_options[i])) return kaslr_off_options[i];
  return nullptr;
}

efi_status kernel_placement(boot_parameter_record* record, const char* kaslr_off_option, placed_kernel_memory* placed) {
  const build_constant_record& constants = image_build_constants();
  const uint64_t size = kernel_allocation_size();
  uint64_t virtual_address = kernel_lowest_address;
  uint64_t seed = 0;

  if (!stub_options.nokaslr) {
    uint64_t firmware_seed = 0;
    // A firmware without random numbers is no error; the boot value then seeds alone.
    if (efi_failed(get_rng_bytes(sizeof firmware_seed, &firmware_seed))) firmware_seed = 0;
    seed = firmware_seed ^ random_boot_value("EFI");
    virtual_address = randomized_virtual_address(seed);

    const efi_system_table* system_table = stub_firmware.system_table;
    if (system_table->header.revision <= ami_last_affected_revision && firmware_vendor_is("American Megatrends")) {
      stub_print(STUB_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
      // A lower half of zero selects the lowest slot.
      seed &= ~uint64_t{0xffffffff};
    } else if (kaslr_off_option) {
      stub_print(STUB_INFO "%s detected on the kernel command line - disabling physical KASLR\n", kaslr_off_option);
      seed &= ~uint64_t{0xffffffff};
    }
    // Set even when the physical side is off, because the virtual address is still random.
    record->hdr.loadflags |= loadflags_randomized;
  }

  efi_physical_address base = 0;
  efi_status status = random_physical_alloc(size, kernel_placement_alignment, &base, static_cast<uint32_t>(seed),
                                            efi_loader_code, kernel_lowest_address, no_address_limit);
  if (efi_failed(status)) return status;

  const uint64_t entry_offset = decompress_and_place_kernel(reinterpret_cast<void*>(static_cast<uintptr_t>(base)),
                                                            virtual_address, report_decompression_error);
  if (entry_offset == decompress_failed) {
    return_pages_to_firmware(size, base);
    return efi_load_error;
  }

  status = protect_kernel_range(base, constants.protect_head_size);
  // The tail is tried only once the head succeeded, so the first error is the one returned.
  if (!efi_failed(status))
    status = protect_kernel_range(base + constants.protect_tail_offset, constants.protect_tail_size);
  if (efi_failed(status)) {
    return_pages_to_firmware(size, base);
    return status;
  }

  placed->base = base;
  placed->size = size;
  placed->virtual_address = virtual_address;
  placed->entry_offset = entry_offset;
  return efi_success;
}
