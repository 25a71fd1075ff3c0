// Instructions capstone 4 does not know (AVX-VNNI, AMX, AVX512-FP16 in
// EVEX maps 5 and 6, SERIALIZE, the TDX calls, user interrupts, HRESET),
// listed from Intel's instruction-set extensions reference and the SDM,
// assembled with GNU as and split with objdump: each instruction's length
// and part sizes must match the bytes objdump gives for it.
#include "instruction_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const instructions[] = {
    // AVX-VNNI (VEX.66.0F38 50-53)
    "{vex} vpdpbusd xmm1, xmm2, xmm3",
    "{vex} vpdpbusds ymm1, ymm2, [rax+8]",
    "{vex} vpdpwssd xmm1, xmm2, [rip+0x100]",
    "{vex} vpdpwssds ymm4, ymm5, [rax+rcx*4+0x1000]",
    // AMX (VEX.0F38 49, 4B, 5C, 5E)
    "ldtilecfg [rax]",
    "sttilecfg [rsp+8]",
    "tilerelease",
    "tilezero tmm1",
    "tileloadd tmm1, [rax+rcx*4+0x10]",
    "tileloaddt1 tmm2, [rax+rbx*1]",
    "tilestored [rax+rcx*1+0x100], tmm3",
    "tdpbf16ps tmm1, tmm2, tmm3",
    "tdpbssd tmm1, tmm2, tmm3",
    "tdpbsud tmm1, tmm2, tmm3",
    "tdpbusd tmm1, tmm2, tmm3",
    "tdpbuud tmm1, tmm2, tmm3",
    // AVX512-FP16, EVEX map 5
    "vaddph zmm1, zmm2, zmm3",
    "vaddsh xmm1, xmm2, [rax+0x40]",
    "vmulph zmm1{k1}, zmm2, [rax]",
    "vsubph ymm1, ymm2, ymm3",
    "vdivsh xmm1, xmm2, xmm3",
    "vminph zmm1, zmm2, zmm3",
    "vmaxsh xmm1, xmm2, xmm3",
    "vsqrtph zmm1, [rax+rbx*8+0x200]",
    "vsqrtsh xmm1, xmm2, xmm3",
    "vmovsh xmm1, [rax]",
    "vmovsh [rax+4], xmm1",
    "vmovw xmm1, eax",
    "vmovw eax, xmm1",
    "vcomish xmm1, xmm2",
    "vucomish xmm1, [rax]",
    "vcvtsi2sh xmm1, xmm2, eax",
    "vcvtsh2si eax, xmm1",
    "vcvttsh2si rax, xmm1",
    "vcvtph2pd zmm1, xmm2",
    "vcvtsh2sd xmm1, xmm2, xmm3",
    "vcvtdq2ph ymm1, zmm2",
    "vcvtph2dq zmm1, ymm2",
    "vcvttph2dq zmm1, ymm2",
    "vcvtss2sh xmm1, xmm2, xmm3",
    "vcvtph2udq zmm1, ymm2",
    // AVX512-FP16, EVEX map 6
    "vcvtsh2ss xmm1, xmm2, xmm3",
    "vcvtph2psx zmm1, ymm2",
    "vfmadd132ph zmm1, zmm2, zmm3",
    "vfmadd213sh xmm1, xmm2, [rax+0x10]",
    "vfnmsub231ph zmm1, zmm2, zmm3",
    "vfmaddcph zmm1, zmm2, zmm3",
    "vfcmaddcph zmm1, zmm2, zmm3",
    "vfmulcph zmm1, zmm2, zmm3",
    "vfcmulcsh xmm1, xmm2, xmm3",
    "vgetexpph zmm1, zmm2",
    "vrcpph zmm1, zmm2",
    "vrsqrtsh xmm1, xmm2, xmm3",
    "vscalefph zmm1, zmm2, zmm3",
    // AVX512-FP16 in map 3 (no prefix)
    "vrndscaleph zmm1, zmm2, 4",
    "vfpclassph k1, zmm2, 3",
    "vcmpph k1, zmm2, zmm3, 1",
    "vgetmantph zmm1, zmm2, 2",
    "vreduceph zmm1, zmm2, 5",
    // Recent legacy instructions
    "serialize",
    "tdcall",
    "seamcall",
    "seamret",
    "seamops",
    "uiret",
    "testui",
    "clui",
    "stui",
    "senduipi rax",
    "hreset 1",
};

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// objdump -d --insn-width=15 prints one instruction per line:
// "   <address>:\t<hex bytes>\t<text>".
std::vector<std::vector<uint8_t>> split_with_objdump(const std::string& object) {
  std::vector<std::vector<uint8_t>> result;
  std::istringstream lines(run("objdump -d --insn-width=15 " + object));
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon) continue;
    size_t start = colon + 2;
    size_t end = line.find('\t', start);
    std::istringstream hex(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::vector<uint8_t> bytes;
    std::string byte;
    while (hex >> byte) bytes.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    if (!bytes.empty()) result.push_back(bytes);
  }
  return result;
}

TEST(InstructionDecoderBinutils, AssembledInstructionsMatchTheirBytes) {
  char dir_template[] = "/tmp/kimage-decoder-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  {
    std::ofstream source(dir + "/list.s");
    source << ".intel_syntax noprefix\n.text\n";
    for (const char* instruction : instructions) source << instruction << "\n";
  }
  std::string errors = run("as --64 -o " + dir + "/list.o " + dir + "/list.s 2>&1");
  ASSERT_EQ(errors, "");
  auto split = split_with_objdump(dir + "/list.o");
  run("rm -rf " + dir);
  ASSERT_EQ(split.size(), std::size(instructions));
  for (size_t i = 0; i < split.size(); ++i) {
    SCOPED_TRACE(instructions[i]);
    const auto& bytes = split[i];
    std::vector<uint8_t> heap(bytes);
    decoded_instruction insn;
    int result = decode_instruction(&insn, heap.data(), int(heap.size()), decode_mode_64);
    EXPECT_EQ(result, 0);
    if (result != 0) continue;
    EXPECT_EQ(insn.length, bytes.size());
    int parts = insn.emulate_prefix_size + insn.prefixes.nbytes + insn.rex_prefix.nbytes + insn.vex_prefix.nbytes +
                insn.opcode.nbytes + insn.modrm.nbytes + insn.sib.nbytes + insn.displacement.nbytes +
                insn.immediate.nbytes + insn.immediate2.nbytes;
    EXPECT_EQ(parts, insn.length);
    // Followed by more bytes, the answer stays the same.
    std::vector<uint8_t> longer(bytes);
    longer.resize(15, 0x90);
    decoded_instruction more;
    ASSERT_EQ(decode_instruction(&more, longer.data(), 15, decode_mode_64), 0);
    EXPECT_EQ(more.length, insn.length);
  }
}

}  // namespace
