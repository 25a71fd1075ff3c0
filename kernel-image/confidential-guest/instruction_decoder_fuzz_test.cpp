// Fixed-seed run of the decoder over random bytes in both modes, each
// decoded from an exact-size heap buffer (so that the sanitizer tree sees
// any read past it): only 0, -61 or -22 come back, the length is at most
// 15 and at most the buffer, the attribute is 0 after -22, every proper
// prefix of a decoded instruction is -61, and bytes after it change
// nothing.
#include "instruction_decoder.h"
#include "instruction_decoder_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

int decode_exact(const uint8_t* bytes, int length, int mode, decoded_instruction* insn) {
  const std::unique_ptr<uint8_t[]> heap = decoder_test::exact_copy(bytes, length);
  int result = decode_instruction(insn, heap.get(), length, mode);
  EXPECT_LE(insn->next_byte - insn->buffer, length);
  return result;
}

TEST(InstructionDecoderFuzz, RandomBytes) {
  std::mt19937 random(0x5eed1915);
  // Biased bytes: prefixes, escapes and VEX/EVEX/XOP/REX2 bytes come up
  // often enough to reach the deeper tables.
  const uint8_t interesting[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36, 0x48, 0x41,
                                 0x0f, 0x38, 0x3a, 0xc4, 0xc5, 0x62, 0x8f, 0xd5, 0x0b, 0x78, 0x6b, 0xe8};
  int decoded = 0;
  for (int round = 0; round < 200000; ++round) {
    uint8_t bytes[20];
    for (uint8_t& b : bytes) {
      b = (random() % 4 == 0) ? interesting[random() % sizeof interesting] : uint8_t(random());
    }
    int length = int(random() % 21);
    int mode = int(random() % 3);
    decoded_instruction insn;
    int result = decode_exact(bytes, length, mode, &insn);
    ASSERT_TRUE(result == 0 || result == decode_error_short || result == decode_error_invalid) << result;
    if (result == decode_error_invalid) {
      ASSERT_EQ(insn.attribute, 0u);
    }
    if (result != 0) continue;
    ++decoded;
    ASSERT_LE(insn.length, 15);
    ASSERT_LE(insn.length, length);
    ASSERT_GT(insn.length, 0);
    // Proper prefixes end too early; more bytes after change nothing.
    for (int n = 0; n < insn.length; ++n) {
      decoded_instruction shorter;
      ASSERT_EQ(decode_exact(bytes, n, mode, &shorter), decode_error_short) << n;
    }
    decoded_instruction exact;
    ASSERT_EQ(decode_exact(bytes, insn.length, mode, &exact), 0);
    ASSERT_EQ(exact.length, insn.length);
    ASSERT_EQ(exact.attribute, insn.attribute);
    ASSERT_EQ(exact.operand_size, insn.operand_size);
    ASSERT_EQ(exact.immediate.value, insn.immediate.value);
    ASSERT_EQ(exact.displacement.value, insn.displacement.value);
  }
  EXPECT_GT(decoded, 50000);
}

}  // namespace
