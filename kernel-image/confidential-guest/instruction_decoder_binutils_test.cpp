// Instructions capstone 4 does not know (AVX-VNNI, AMX, AVX512-FP16 in
// EVEX maps 5 and 6, SERIALIZE, the TDX calls, user interrupts, HRESET),
// listed from Intel's instruction-set extensions reference and the SDM,
// assembled with GNU as and split with objdump: each instruction's length
// and part sizes must match the bytes objdump gives for it. And every
// opcode of the one-byte, 0F, 0F 38 and 0F 3A maps in each ModRM/SIB/
// displacement shape, each in a 32-byte slot of raw bytes, must end where
// objdump ends it, or be covered by a row of the boundary differences.
#include "instruction_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

// Where objdump ends an enumerated instruction elsewhere, and why.
struct boundary_difference {
  int mode_bits;  // 32 or 64, 0 for both
  int map;        // 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A
  uint8_t first, last;
  int ours, theirs;  // the two lengths
  const char* reason;
};

const boundary_difference boundary_differences[] = {
    {64, 0, 0x40, 0x4f, 2, 1,
     "REX ends prefix decoding: a legacy prefix after REX is read as the opcode; objdump prints the REX alone"},
    {0, 0, 0x9b, 0x9b, 1, 3,
     "SDM vol. 2 FWAIT: 9B is an instruction of its own; objdump joins it with the x87 instruction after it "
     "(fstcw)"},
    {32, 1, 0x24, 0x24, 2, 3,
     "SDM Table A-3 leaves 0F 24 empty; objdump decodes the 386's MOV r32,TRn with a ModRM byte"},
    {32, 1, 0x26, 0x26, 2, 3,
     "SDM Table A-3 leaves 0F 26 empty; objdump decodes the 386's MOV TRn,r32 with a ModRM byte"},
};

std::vector<uint8_t> shaped(int map, int op, int reg, int shape) {
  const uint8_t r = uint8_t(reg << 3);
  const std::vector<uint8_t> shapes[] = {
      {uint8_t(0xc1 | r)},                                // register
      {uint8_t(0x01 | r)},                                // [reg]
      {uint8_t(0x41 | r), 0x7f},                          // [reg+disp8]
      {uint8_t(0x81 | r), 0x78, 0x56, 0x34, 0x12},        // [reg+disp32]
      {uint8_t(0x04 | r), 0x88},                          // SIB
      {uint8_t(0x04 | r), 0x25, 0x78, 0x56, 0x34, 0x12},  // SIB, no base: disp32
      {uint8_t(0x05 | r), 0x78, 0x56, 0x34, 0x12},        // RIP/absolute disp32
      {uint8_t(0x06 | r), 0x34, 0x12},                    // [esi] / 16-bit disp16
  };
  std::vector<uint8_t> bytes;
  if (map >= 1) bytes.push_back(0x0f);
  if (map == 2) bytes.push_back(0x38);
  if (map == 3) bytes.push_back(0x3a);
  bytes.push_back(uint8_t(op));
  bytes.insert(bytes.end(), shapes[shape].begin(), shapes[shape].end());
  for (uint8_t filler : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 0x09}) bytes.push_back(filler);
  bytes.resize(15);
  return bytes;
}

TEST(InstructionDecoderBinutils, EnumeratedBytesEndWhereObjdumpEndsThem) {
  constexpr size_t slot = 32;
  for (int mode_bits : {32, 64}) {
    SCOPED_TRACE(mode_bits);
    struct entry {
      int map, op;
      std::vector<uint8_t> bytes;
    };
    std::vector<entry> entries;
    for (int map = 0; map < 4; ++map)
      for (int op = 0; op < 256; ++op)
        for (int reg = 0; reg < 8; ++reg)
          for (int shape = 0; shape < 8; ++shape) entries.push_back({map, op, shaped(map, op, reg, shape)});

    char dir_template[] = "/tmp/kimage-decoder-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    {
      // Each instruction at the start of its slot, NOPs after it, so a
      // disagreement cannot shift the slots after it.
      std::ofstream raw(dir + "/slots.bin", std::ios::binary);
      for (const entry& e : entries) {
        std::vector<uint8_t> padded = e.bytes;
        padded.resize(slot, 0x90);
        raw.write(reinterpret_cast<const char*>(padded.data()), std::streamsize(padded.size()));
      }
    }
    std::istringstream lines(run(std::string("objdump -D -b binary -m ") + (mode_bits == 64 ? "i386:x86-64" : "i386") +
                                 " --insn-width=16 " + dir + "/slots.bin"));
    run("rm -rf " + dir);
    // objdump's length of the instruction at each slot start, where it
    // decodes one.
    std::map<size_t, int> theirs;
    std::string line;
    while (std::getline(lines, line)) {
      const size_t colon = line.find(":\t");
      if (colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon) continue;
      const size_t address = std::stoul(line.substr(0, colon), nullptr, 16);
      if (address % slot != 0 || line.find("(bad)") != std::string::npos) continue;
      const size_t start = colon + 2, end = line.find('\t', start);
      std::istringstream hex(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
      std::string byte;
      int count = 0;
      while (hex >> byte) ++count;
      theirs[address / slot] = count;
    }
    ASSERT_GT(theirs.size(), entries.size() / 4);

    std::map<std::string, std::string> unexplained;  // kind -> example
    for (const auto& [index, length] : theirs) {
      const entry& e = entries[index];
      std::vector<uint8_t> heap(e.bytes);
      decoded_instruction insn;
      const int result = decode_instruction(&insn, heap.data(), int(heap.size()), mode_bits == 64);
      const int ours = result == 0 ? insn.length : result;
      if (ours == length) continue;
      // 0F as a one-byte opcode is the 0F map's instruction.
      const int map = e.map == 0 && e.op == 0x0f ? 1 : e.map;
      const int op = e.map == 0 && e.op == 0x0f ? e.bytes[1] : e.op;
      bool known = false;
      for (const boundary_difference& k : boundary_differences)
        known = known || ((k.mode_bits == 0 || k.mode_bits == mode_bits) && k.map == map && op >= k.first &&
                          op <= k.last && k.ours == ours && k.theirs == length);
      if (known) continue;
      char kind[64];
      std::snprintf(kind, sizeof kind, "map %d %02x: %d vs objdump %d", map, op, ours, length);
      std::string example;
      for (uint8_t b : e.bytes) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x ", b);
        example += h;
      }
      unexplained.emplace(kind, example);
    }
    for (const auto& [kind, example] : unexplained) ADD_FAILURE() << kind << " e.g. " << example;
  }
}

}  // namespace
