// A capstone 4 session in 32- or 64-bit mode with instruction detail,
// what it reports of the first instruction of some bytes, and the tally
// of a comparison, for the tests that hold the decoder against capstone.
#pragma once

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>

#include "instruction_decoder_test_support.h"

namespace decoder_test {

struct capstone {
  csh handle = 0;
  explicit capstone(int mode_bits) {
    EXPECT_EQ(cs_open(CS_ARCH_X86, mode_bits == 64 ? CS_MODE_64 : CS_MODE_32, &handle), CS_ERR_OK);
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  }
  ~capstone() { cs_close(&handle); }
  capstone(const capstone&) = delete;
  capstone& operator=(const capstone&) = delete;
};

struct outcome {
  bool decoded;
  int length, modrm, displacement, immediate;
  int memory_size;  // size of the memory operand, 0 without one
};

inline outcome capstone_decode(const capstone& cs, const bytes& input) {
  cs_insn* insn = nullptr;
  const size_t count = cs_disasm(cs.handle, input.data(), input.size(), 0x1000, 1, &insn);
  outcome o{};
  if (count == 1) {
    o.decoded = true;
    o.length = insn->size;
    const cs_x86& x86 = insn->detail->x86;
    o.modrm = x86.encoding.modrm_offset != 0;
    o.displacement = x86.encoding.disp_size;
    o.immediate = x86.encoding.imm_size;
    for (int i = 0; i < x86.op_count; ++i) {
      if (x86.operands[i].type == X86_OP_MEM) o.memory_size = x86.operands[i].size;
    }
  }
  if (insn) cs_free(insn, count);
  return o;
}

// What a comparison with capstone found: the encodings compared, those
// capstone does not decode (where a test counts them), the differences a
// table of known ones explains (by reason, where the table gives one),
// and the other differences by kind, each with its first example.
struct tally {
  int compared = 0, known = 0, unknown_to_capstone = 0;
  std::map<std::string, int> known_by_reason;
  std::map<std::string, int> unexplained;  // kind -> count
  std::map<std::string, std::string> example;

  void explain(const char* reason = nullptr) {
    ++known;
    if (reason) ++known_by_reason[reason];
  }
  void add(const std::string& kind, const bytes& input) {
    if (unexplained[kind]++ == 0) example[kind] = hex(input);
  }
  // Prints the counts and the reasons of the known differences; each
  // unexplained kind fails the test with its example.
  void report() const {
    printf("compared %d encodings, %d known differences, ", compared, known);
    if (unknown_to_capstone != 0) printf("%d not known to capstone 4, ", unknown_to_capstone);
    printf("%zu unexplained kinds\n", unexplained.size());
    for (const auto& [reason, count] : known_by_reason) printf("  known (x%d): %s\n", count, reason.c_str());
    for (const auto& [kind, count] : unexplained)
      ADD_FAILURE() << kind << " (x" << count << ") e.g. " << example.at(kind);
  }
};

}  // namespace decoder_test
