// Placement of the kernel proper under UEFI, with the decompressor
// inflating, placing and relocating the fixture kernel for real into
// memory of the fake firmware.
#include "kernel_placement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot_record.h"
#include "fake_firmware.h"
#include "fake_hardware.h"
#include "random_boot_value.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_memory.h"
#include "stub_options.h"
#include "stub_test_harness.h"

namespace {

constexpr uint64_t MiB = 0x100000;

// A match needs the start of the line or a blank before it, and a false match inside another word
// must not end the search.
TEST(FindKaslrOffOption, OnlyWholeWordsCountAndTheSearchGoesOn) {
  struct Case {
    const char* line;
    const char* found;  // null: none
  } cases[] = {
      {"", nullptr},
      {"mem=4G", "mem="},
      {"quiet mem=4G", "mem="},
      {"quiet\tmem=4G", "mem="},
      {"xmem=4G", nullptr},
      {"xmem=4G mem=2G", "mem="},  // a later genuine mem= still counts
      {"xmem=4G memmap=1G", "memmap="},
      {"memmap=64M$1G", "memmap="},
      {"hugepages=2", "hugepages="},
      {"hugepagesz=1G", nullptr},
      {"hugepages=2 mem=1G", "mem="},  // searched in the table's order
      {"memory=1 nomem=1 mem", nullptr},
      {"a=\"b mem=1\"", "mem="},  // quotes do not matter here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The copy includes the terminating NUL, which is where the search has to stop.
    std::vector<uint8_t> bytes(c.line, c.line + std::strlen(c.line) + 1);
    guarded_bytes line(bytes);
    // The result points to the option's name in the table and not into the line, so "mem=4G" is
    // answered with "mem=".
    const char* found = find_kaslr_off_option(reinterpret_cast<const char*>(line.data()));
    if (c.found)
      EXPECT_STREQ(found, c.found);
    else
      EXPECT_EQ(found, nullptr);
  }
  EXPECT_EQ(find_kaslr_off_option(nullptr), nullptr);
}

// The expected addresses follow from the room left in the window, 0x3f000000 - 0x3830000 =
// 0x3b7d0000, scaled by the seed's upper half and rounded down to 2 MiB.
TEST(RandomizedVirtualAddress, SpreadsTheKernelOverItsWindow) {
  reset_stub_and_fake_hardware();
  fake_build_constants().memory_footprint = 0x3830000;
  fake_build_constants().decompressed_length = 0x4140b94;
  EXPECT_EQ(kernel_allocation_size(), 0x4200000u);
  // The largest upper half gives an offset of 0x3b7cffff, one below the room, and so 0x3c7cffff,
  // rounded down to 0x3c600000. An upper half of 0x80000000 gives half the room, 0x1dbe8000, and
  // so 0x1ea00000.
  struct Case {
    uint64_t seed, address;
  } cases[] = {
      {0, 0x1000000},
      {0x00000000ffffffff, 0x1000000},  // the lower half does not count
      {0xffffffff00000000, (0x1000000 + 0x3f000000 - 0x3830000 - 1) & ~uint64_t{0x1fffff}},
      {0x8000000000000000, (0x1000000 + (0x3f000000 - 0x3830000) / 2) & ~uint64_t{0x1fffff}},
  };
  for (const Case& c : cases) EXPECT_EQ(randomized_virtual_address(c.seed), c.address) << std::hex << c.seed;
}

// The fixture fixes each source the seed is made from, so a test can work out the expected
// addresses before it calls kernel_placement().
class KernelPlacement : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
    kernel = &load_test_kernel();
    // Four times the allocation leaves several 2 MiB slots to choose from; with room for just one,
    // a random base could not be told from the lowest.
    arena = firmware.add_backed_memory(4 * kernel->allocation);
    firmware.install_protocol(&rng_handle, efi_rng_protocol_guid, &rng.protocol);
    // Eight bytes, exactly the 64-bit seed that kernel_placement() asks for.
    rng.bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // Leaf 1 reports the time-stamp counter (EDX bit 4) and no RDRAND. With the counter fixed
    // below, random_boot_value() gives the same value each time it is called with "EFI".
    fake_cpuid_set(0, 0, {1, 0, 0, 0});
    fake_cpuid_set(1, 0, {0, 0, 0, 1u << 4});  // a time-stamp counter
    fake_cpu().tsc = 0x123456789;
    std::memset(&record, 0, sizeof record);
    active_boot_record = &record;
  }

  // Repeats the mixing done in kernel_placement(): firmware bytes XOR the boot value. This works
  // because neither source changes between the two calls.
  uint64_t seed_expected() {
    uint64_t firmware_seed;
    std::memcpy(&firmware_seed, rng.bytes.data(), 8);
    return firmware_seed ^ random_boot_value("EFI");
  }

  uint64_t load64(uint64_t address) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), 8);
    return v;
  }

  FakeFirmware firmware;
  const stub_test_kernel* kernel = nullptr;
  uint64_t arena = 0;
  char rng_handle = 0;
  fake_rng rng;
  boot_parameter_record record;
};

// With nokaslr the seed stays 0, which means the first slot of the arena and the lowest virtual
// address.
TEST_F(KernelPlacement, NokaslrTakesTheLowestSlotAndTheLinkedAddress) {
  stub_options.nokaslr = true;
  placed_kernel_memory placed{};
  ASSERT_EQ(kernel_placement(&record, nullptr, &placed), efi_success);
  EXPECT_EQ(placed.base, arena);
  EXPECT_EQ(placed.size, kernel->allocation);
  EXPECT_EQ(placed.virtual_address, 0x1000000u);
  // The payload's entry is an address as linked, so the link base 0x1000000 is taken off to get
  // the offset from the allocation.
  EXPECT_EQ(placed.entry_offset, kernel->payload.entry - 0x1000000);
  EXPECT_EQ(record.hdr.loadflags & loadflags_randomized, 0);
  EXPECT_EQ(rng.calls, 0u) << "no random numbers are asked for";
  EXPECT_EQ(firmware.pages.at(arena).type, efi_loader_code);
  // The fixture's 64-bit field at text + 0x100 holds data + 0x10 as linked.
  EXPECT_EQ(load64(arena + 0x100), 0xffffffff81000000 + 0x200010);
  EXPECT_EQ(firmware.console_text(), "");
}

// The seed's two halves are checked apart: the upper through the virtual address, the lower
// through the slot.
TEST_F(KernelPlacement, RandomizesBothAddressesFromTheFirmwareAndTheProcessor) {
  const uint64_t seed = seed_expected();
  placed_kernel_memory placed{};
  ASSERT_EQ(kernel_placement(&record, nullptr, &placed), efi_success);
  EXPECT_EQ(rng.calls, 1u);
  EXPECT_EQ(placed.virtual_address, randomized_virtual_address(seed));
  EXPECT_EQ(record.hdr.loadflags & loadflags_randomized, loadflags_randomized);
  // Slots: the arena holds 4 allocations at 2 MiB steps.
  const uint64_t slots = (4 * kernel->allocation - kernel->allocation) / (2 * MiB) + 1;
  // The lower 32 bits act as a fraction of 2^32, which gives a slot from 0 to slots - 1.
  const uint64_t slot = (slots * static_cast<uint32_t>(seed)) >> 32;
  EXPECT_EQ(placed.base, arena + slot * 2 * MiB);
  const uint64_t delta = placed.virtual_address - 0x1000000;
  // The stored pointer moves by the virtual distance; the physical base plays no part in it.
  EXPECT_EQ(load64(placed.base + 0x100), 0xffffffff81000000 + 0x200010 + delta) << "relocated";
}

TEST_F(KernelPlacement, APhysicalLimitKeepsOnlyTheVirtualAddressRandom) {
  struct Case {
    const char* name;
    std::u16string vendor;
    uint32_t revision;
    const char* option;
    std::string message;
  };
  // The second row passes an option as well, yet only the firmware's message is expected: the
  // firmware is checked first and the option is then not looked at.
  const Case cases[] = {
      {"mem= on the command line", u"EDK II", 0x00020046,
       "mem=", "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
      {"old AMI firmware", u"American Megatrends", 0x00020000,
       "memmap=", "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.set_firmware_vendor(c.vendor);
    firmware.set_revision(c.revision);
    firmware.console.clear();
    stub_log_level = 10;
    // Cleared so that the flag found afterwards was set in this round.
    record.hdr.loadflags = 0;
    const uint64_t seed = seed_expected();
    placed_kernel_memory placed{};
    ASSERT_EQ(kernel_placement(&record, c.option, &placed), efi_success);
    EXPECT_EQ(placed.base, arena) << "the lowest slot";
    EXPECT_EQ(placed.virtual_address, randomized_virtual_address(seed));
    EXPECT_EQ(record.hdr.loadflags & loadflags_randomized, loadflags_randomized);
    EXPECT_EQ(firmware.console_text(), c.message);
    // The pages go back so that the lowest slot is free again for the next round and for the check
    // after the loop.
    return_pages_to_firmware(placed.size, placed.base);
  }

  // Newer AMI firmware is not held back; without an option nothing is.
  firmware.set_firmware_vendor(u"American Megatrends");
  // One above the last affected revision, so the vendor's name alone must not hold the physical
  // side back.
  firmware.set_revision(0x00020001);
  firmware.console.clear();
  const uint64_t seed = seed_expected();
  placed_kernel_memory placed{};
  ASSERT_EQ(kernel_placement(&record, nullptr, &placed), efi_success);
  EXPECT_EQ(firmware.console_text(), "");
  const uint64_t slots = (4 * kernel->allocation - kernel->allocation) / (2 * MiB) + 1;
  EXPECT_EQ(placed.base, arena + ((slots * static_cast<uint32_t>(seed)) >> 32) * 2 * MiB);
}

// The firmware's part of the seed falls back to 0, and XOR with 0 leaves the boot value as it is.
TEST_F(KernelPlacement, WithoutTheRandomNumberProtocolTheProcessorAloneSeeds) {
  firmware.remove_protocol(&rng_handle, efi_rng_protocol_guid);
  const uint64_t seed = random_boot_value("EFI");
  placed_kernel_memory placed{};
  ASSERT_EQ(kernel_placement(&record, nullptr, &placed), efi_success);
  EXPECT_EQ(placed.virtual_address, randomized_virtual_address(seed));
  EXPECT_EQ(firmware.console_text(), "") << "not reported";
}

TEST_F(KernelPlacement, ProtectsTheHeadAndTheTail) {
  fake_memory_attribute attributes;
  // Set directly in the stub's state, which is where the protection code finds the protocol.
  stub_firmware.memory_attribute = &attributes.protocol;
  placed_kernel_memory placed{};
  ASSERT_EQ(kernel_placement(&record, nullptr, &placed), efi_success);
  ASSERT_EQ(attributes.calls.size(), 4u) << "head and tail, each read-only then executable";
  // Kind 's' is the call that sets read-only and 'c' the one that clears the execute protection.
  EXPECT_EQ(attributes.calls[0].kind, 's');
  EXPECT_EQ(attributes.calls[0].base, placed.base);
  EXPECT_EQ(attributes.calls[0].length, 0x3000u);
  EXPECT_EQ(attributes.calls[1].kind, 'c');
  EXPECT_EQ(attributes.calls[2].base, placed.base + 0x200000);
  EXPECT_EQ(attributes.calls[2].length, 0x1000u);
}

// Each row fails at a different stage, from the allocation to the last protection call, and must
// leave no allocation behind.
TEST_F(KernelPlacement, FailuresLeaveNoPagesBehind) {
  fake_memory_attribute attributes;
  struct Case {
    const char* name;
    bool corrupt_payload;
    // Counts the set calls alone: the head's is the first and the tail's the second, although a
    // clear call lies between them.
    unsigned refuse_set_call;  // of the memory attribute protocol, 0: none
    bool no_memory;
    efi_status status;
    std::string console;
  };
  const Case cases[] = {
      {"a damaged payload", true, 0, false, efi_load_error,
       "EFI stub: WARNING: Decompression failed: uncompression error\r\n"},
      {"the head's protection refused", false, 1, false, efi_access_denied,
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"},
      {"the tail's protection refused", false, 2, false, efi_access_denied,
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"},
      {"no memory", false, 0, true, efi_out_of_resources, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded anew in each round, because the damaged payload of the first row would otherwise stay
    // in place for the later ones.
    if (c.corrupt_payload)
      load_corrupt_test_kernel();
    else
      load_test_kernel();
    stub_firmware.memory_attribute = c.refuse_set_call ? &attributes.protocol : nullptr;
    // The counter starts again at 0, so that the refused call's number is counted within this
    // round.
    attributes.set_calls = 0;
    attributes.refuse_set_call = c.refuse_set_call;
    attributes.set_status = efi_access_denied;
    firmware.console.clear();
    firmware.calls.clear();
    firmware.clear_failures();
    // With no pages there is nothing to give back; the allocator's status is returned unchanged
    // and nothing is printed.
    if (c.no_memory) firmware.fail_call("AllocatePages", 1, efi_out_of_resources);
    placed_kernel_memory placed{};
    EXPECT_EQ(kernel_placement(&record, nullptr, &placed), c.status);
    EXPECT_EQ(firmware.console_text(), c.console);
    EXPECT_EQ(firmware.live_allocations(), std::vector<std::string>{});
  }
  EXPECT_TRUE(firmware.ledger_errors.empty());
}

}  // namespace
