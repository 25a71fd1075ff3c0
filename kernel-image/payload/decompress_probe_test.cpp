// The probe kernel's payload as kimage builds it, placed as linked and at
// several 2 MiB-aligned virtual addresses: every placed segment byte must
// be the ELF file's, and every relocated field its link-time value plus
// the displacement.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boot_heap.h"
#include "decompress_and_place.h"
#include "fake_hardware.h"
#include "fake_image_payload.h"
#include "file_io.h"
#include "payload_builder.h"
#include "payload_state.h"

namespace {

constexpr uint64_t as_linked = 0x1000000;

std::vector<std::string> messages;
void record_message(const char* message) { messages.emplace_back(message); }

// Turns a relocation table entry, the low 32 bits of a link-time virtual address, into an offset
// from the kernel's start. Sign extension restores the upper half and the unsigned addition wraps:
// 0x81000010 becomes 0xffffffff81000010, and adding 0x7f000000 leaves 0x10.
uint64_t field_offset(uint32_t entry) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry))) + 0x7f000000;
}

// The payload is built once for the suite and only read by the tests, while each place() call gets
// a fresh output buffer.
class ProbePlacement : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    elf_bytes_ = new std::vector<uint8_t>(kimage::read_whole_file(PROBE_ELF));
    payload_ = new kimage::Payload(kimage::build_payload(kimage::Elf64File(*elf_bytes_)));
  }
  static void TearDownTestSuite() {
    delete payload_;
    delete elf_bytes_;
  }
  void TearDown() override { std::free(buffer_); }

  // Runs one placement from a clean start, so a test can call it repeatedly. The result stays in
  // buffer_ until the next call or TearDown frees it.
  uint64_t place(uint64_t virtual_address) {
    const kimage::PayloadPlan& plan = payload_->plan;
    fake_hardware_reset();
    reset_payload_state();
    fake_image_payload_set(payload_->member, static_cast<uint32_t>(plan.inflated.size()), plan.layout.memory_footprint,
                           plan.layout.relocation_span);
    boot_heap_reset();
    messages.clear();
    std::free(buffer_);
    // The buffer must hold both the inflated data, relocation table included, and the kernel's
    // footprint in memory, so the larger one decides.
    size_ = std::max<size_t>(plan.inflated.size(), plan.layout.memory_footprint);
    void* p = nullptr;
    EXPECT_EQ(posix_memalign(&p, 0x200000, size_), 0);
    buffer_ = static_cast<uint8_t*>(p);
    return decompress_and_place_kernel(buffer_, virtual_address, record_message);
  }

  static std::vector<uint8_t>* elf_bytes_;
  static kimage::Payload* payload_;
  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
};

std::vector<uint8_t>* ProbePlacement::elf_bytes_;
kimage::Payload* ProbePlacement::payload_;

TEST_F(ProbePlacement, TheProbeHasFieldsInBothLists) {
  // With empty lists the field loops of the next test would pass without checking anything.
  EXPECT_GT(payload_->plan.relocations.fields64.size(), 10u);
  EXPECT_GT(payload_->plan.relocations.fields32.size(), 10u);
}

TEST_F(ProbePlacement, EverySegmentByteAndRelocatedFieldIsRight) {
  const kimage::PayloadPlan& plan = payload_->plan;
  const std::vector<uint8_t>& elf = *elf_bytes_;
  const uint64_t highest = 0x40000000 - plan.output_size;  // last slot below 1 GiB
  const uint64_t addresses[] = {as_linked, as_linked + 0x200000, 0x2a00000, 0x10000000, highest};
  for (uint64_t virtual_address : addresses) {
    SCOPED_TRACE(virtual_address);
    // Zero for the first address, where every field must keep its link-time value.
    const uint64_t delta = virtual_address - as_linked;
    ASSERT_EQ(place(virtual_address), plan.layout.entry_offset);
    EXPECT_TRUE(messages.empty());

    // Expected image: every segment's file bytes at its offset...
    std::vector<uint8_t> expected(size_);
    // Marks the bytes that come from the file. Gaps and zero-initialised parts stay unmarked and
    // are not compared, because placement leaves them as they are.
    std::vector<bool> placed(size_);
    for (const kimage::LoadSegment& s : plan.layout.segments) {
      std::memcpy(&expected[s.offset], &elf[s.file_offset], s.file_size);
      for (uint64_t i = 0; i < s.file_size; ++i) placed[s.offset + i] = true;
    }
    // ...with each listed field moved by the displacement.
    std::set<uint64_t> field_bytes;
    for (uint32_t entry : plan.relocations.fields64) {
      uint64_t at = field_offset(entry);
      ASSERT_TRUE(placed[at] && placed[at + 7]) << "64-bit field outside the segments at " << at;
      uint64_t value;
      std::memcpy(&value, &expected[at], 8);
      // The sum goes back into the expected image, so an entry listed twice would move its field
      // twice, just as relocate_kernel does.
      value += delta;
      std::memcpy(&expected[at], &value, 8);
    }
    for (uint32_t entry : plan.relocations.fields32) {
      uint64_t at = field_offset(entry);
      ASSERT_TRUE(placed[at] && placed[at + 3]) << "32-bit field outside the segments at " << at;
      uint32_t value;
      std::memcpy(&value, &expected[at], 4);
      // Only the low half of the displacement counts, modulo 2^32: 0x81000010 moved by 0x200000
      // becomes 0x81200010.
      value += static_cast<uint32_t>(delta);
      std::memcpy(&expected[at], &value, 4);
    }

    // Counting mismatches gives one failure per address instead of one per byte.
    size_t wrong = 0;
    for (size_t i = 0; i < size_; ++i)
      if (placed[i] && buffer_[i] != expected[i]) ++wrong;
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
