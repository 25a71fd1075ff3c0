// A capstone 4 session in 32- or 64-bit mode with instruction detail, and
// what it reports of the first instruction of some bytes, for the tests
// that hold the decoder against capstone.
#pragma once

#include <capstone/capstone.h>
#include <gtest/gtest.h>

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

}  // namespace decoder_test
