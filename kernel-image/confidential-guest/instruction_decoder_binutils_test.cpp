// Instructions capstone 4 does not know (AVX-VNNI, AMX, AVX512-FP16 in
// EVEX maps 5 and 6, SERIALIZE, the TDX calls, user interrupts, HRESET),
// listed from Intel's instruction-set extensions reference and the SDM,
// assembled with GNU as and split with objdump: each instruction's length
// and part sizes must match the bytes objdump gives for it. And every
// opcode of the one-byte, 0F, 0F 38 and 0F 3A maps in each ModRM/SIB/
// displacement shape, each in a 32-byte slot of raw bytes, must end where
// objdump ends it, or be covered by a row of the boundary differences.
// The same holds behind 66, F3 and F2 in both modes, and in 64-bit mode
// as VEX (each pp, L and W) and EVEX (each pp, L 0-2 and W) in maps 0F to
// 0F 3A and 5 to 7, where the rows of the maps 5-7 tables must also agree
// with what objdump decodes. XOP, TBM and LWP instructions are assembled
// and their lengths and part sizes compared.
#include "instruction_decoder.h"
#include "instruction_decoder_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using decoder_test::bytes;
using decoder_test::decode_exact;
using decoder_test::hex;
using decoder_test::objdump_bad;
using decoder_test::run;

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
    std::istringstream hex_text(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    bytes instruction;
    std::string byte;
    while (hex_text >> byte) instruction.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    if (!instruction.empty()) result.push_back(instruction);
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
    const bytes& instruction = split[i];
    decoded_instruction insn;
    int result = decode_exact(instruction, decode_mode_64, &insn);
    EXPECT_EQ(result, 0);
    if (result != 0) continue;
    EXPECT_EQ(insn.length, instruction.size());
    int parts = insn.emulate_prefix_size + insn.prefixes.nbytes + insn.rex_prefix.nbytes + insn.vex_prefix.nbytes +
                insn.opcode.nbytes + insn.modrm.nbytes + insn.sib.nbytes + insn.displacement.nbytes +
                insn.immediate.nbytes + insn.immediate2.nbytes;
    EXPECT_EQ(parts, insn.length);
    // Followed by more bytes, the answer stays the same.
    bytes longer(instruction);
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

// Whether a row of boundary_differences explains our length and objdump's
// for an opcode of a map.
bool boundary_explains(int mode_bits, int map, uint8_t op, int ours, int theirs) {
  for (const boundary_difference& k : boundary_differences)
    if (decoder_test::covers(k, mode_bits, map, op) && k.ours == ours && k.theirs == theirs) return true;
  return false;
}

// The opcode of a legacy map in one ModRM shape and reg value, with
// filler, in 15 bytes (zeros after a short one).
bytes shaped(int map, int op, int reg, int shape) {
  bytes b = decoder_test::legacy_opcode(map, uint8_t(op));
  const bytes tail = decoder_test::modrm_shapes(reg)[size_t(shape)];
  b.insert(b.end(), tail.begin(), tail.end());
  b = decoder_test::filled(b);
  b.resize(15);
  return b;
}

TEST(InstructionDecoderBinutils, EnumeratedBytesEndWhereObjdumpEndsThem) {
  for (int mode_bits : {32, 64}) {
    SCOPED_TRACE(mode_bits);
    struct entry {
      int map, op;
      bytes input;
    };
    std::vector<entry> entries;
    for (int map = 0; map < 4; ++map)
      for (int op = 0; op < 256; ++op)
        for (int reg = 0; reg < 8; ++reg)
          for (int shape = 0; shape < 8; ++shape) entries.push_back({map, op, shaped(map, op, reg, shape)});

    std::vector<bytes> slots;
    for (const entry& e : entries) slots.push_back(e.input);
    // objdump's length of the instruction at each slot start, where it
    // decodes one.
    const std::vector<int> theirs = decoder_test::objdump_slot_lengths(slots, mode_bits);
    ASSERT_GT(entries.size() - size_t(std::count(theirs.begin(), theirs.end(), objdump_bad)), entries.size() / 4);

    std::map<std::string, std::string> unexplained;  // kind -> example
    for (size_t index = 0; index < entries.size(); ++index) {
      const int length = theirs[index];
      if (length == objdump_bad) continue;
      const entry& e = entries[index];
      decoded_instruction insn;
      const int result = decode_exact(e.input, mode_bits == 64, &insn);
      const int ours = result == 0 ? insn.length : result;
      if (ours == length) continue;
      const auto [map, op] = decoder_test::listed_legacy_opcode(e.map, uint8_t(e.op), e.input[1]);
      if (boundary_explains(mode_bits, map, op, ours, length)) continue;
      char kind[64];
      std::snprintf(kind, sizeof kind, "map %d %02x: %d vs objdump %d", map, op, ours, length);
      unexplained.emplace(kind, hex(e.input));
    }
    for (const auto& [kind, example] : unexplained) ADD_FAILURE() << kind << " e.g. " << example;
  }
}

// ---- Every variant of the maps: legacy prefixes, VEX, EVEX -------------
//
// The enumerations below are large, so the slots are written in batches
// and objdump runs once per batch, four at a time.

// One enumerated encoding: its class ("legacy", "vex", "evex"), map (0
// one-byte, 1 0F, 2 0F 38, 3 0F 3A, 5-7 the EVEX/VEX maps), opcode and
// variant ("66", "f3", "f2"; "p1 l0 w1" for VEX/EVEX) and its 15 bytes.
struct enumerated {
  const char* kind;
  int map;
  uint8_t op;
  std::string variant;
  bytes input;
  int at;  // where the opcode (or the escape byte 0F) lies in input
};

// objdump's length of each entry's encoding, or objdump_bad.
std::vector<int> objdump_slot_lengths(const std::vector<enumerated>& entries, int mode_bits) {
  std::vector<bytes> slots;
  for (const enumerated& e : entries) slots.push_back(e.input);
  return decoder_test::objdump_slot_lengths(slots, mode_bits);
}

// Where objdump ends an encoding of a variant elsewhere, and why. The
// variant matches when it starts with one of the row's comma-separated
// variants. Behind a mandatory prefix, the rows of boundary_differences
// also hold, both lengths one byte longer.
struct variant_difference {
  const char* kind;
  int mode_bits;  // 32 or 64, 0 for both
  int map;
  uint8_t first, last;
  const char* variants;
  int ours;    // length, or -22 for a refusal
  int theirs;  // length, 0 for any
  const char* reason;
};

const variant_difference variant_differences[] = {
    // objdump 2.40 ignores pp on these; the SDM defines each under one pp
    // only, and the processor raises #UD under the others.
    {"vex", 64, 1, 0x77, 0x77, "p1,p2,p3", -22, 0,
     "SDM vol. 2 VZEROUPPER/VZEROALL: VEX.0F 77 with no pp only; objdump 2.40 ignores pp"},
    {"vex", 64, 1, 0xae, 0xae, "p1,p2,p3", -22, 0,
     "SDM vol. 2 VLDMXCSR/VSTMXCSR: VEX.LZ.0F AE /2 /3 with no pp only; objdump 2.40 ignores pp"},
    {"evex", 64, 2, 0x4e, 0x4e, "p0,p2,p3", -22, 0,
     "SDM vol. 2 VRSQRT14PS/PD: EVEX.66.0F38 4E only; objdump 2.40 ignores pp"},
    {"evex", 64, 3, 0x42, 0x42, "p0,p2,p3", -22, 0,
     "SDM vol. 2 VDBPSADBW: EVEX.66.0F3A 42 only; objdump 2.40 ignores pp"},
    {"evex", 64, 3, 0x70, 0x70, "p0,p2,p3", -22, 0,
     "SDM vol. 2 VPSHLDW: EVEX.66.0F3A.W1 70 only; objdump 2.40 ignores pp"},
    {"evex", 64, 3, 0x72, 0x72, "p0,p2,p3", -22, 0,
     "SDM vol. 2 VPSHRDW: EVEX.66.0F3A.W1 72 only; objdump 2.40 ignores pp"},
};

bool variant_matches(const char* variants, const std::string& variant) {
  std::istringstream list(variants);
  std::string one;
  while (std::getline(list, one, ','))
    if (variant.compare(0, one.size(), one) == 0) return true;
  return false;
}

struct comparison {
  int compared = 0, known = 0, bad = 0;
  std::map<std::string, std::pair<int, std::string>> unexplained;  // kind -> count, example
};

// Decodes each entry and compares its length with objdump's (theirs)
// where objdump decodes an instruction; a disagreement must be a row of
// variant_differences.
comparison compare_with_objdump(const std::vector<enumerated>& entries, const std::vector<int>& theirs, int mode_bits) {
  comparison c;
  for (size_t i = 0; i < entries.size(); ++i) {
    const enumerated& e = entries[i];
    if (theirs[i] == objdump_bad) {
      ++c.bad;
      continue;
    }
    ++c.compared;
    decoded_instruction insn;
    const int result = decode_exact(e.input, mode_bits == 64, &insn);
    const int ours = result == 0 ? insn.length : result;
    if (ours == theirs[i]) continue;
    const bool legacy = std::string(e.kind) == "legacy";
    const auto [map, op] = legacy ? decoder_test::listed_legacy_opcode(e.map, e.op, e.input[e.at + 1])
                                  : decoder_test::listed_opcode{e.map, e.op};
    bool known = false;
    for (const variant_difference& k : variant_differences) {
      known = known ||
              (std::string(k.kind) == e.kind && decoder_test::covers(k, mode_bits, map, op) &&
               variant_matches(k.variants, e.variant) && k.ours == ours && (k.theirs == 0 || k.theirs == theirs[i]));
    }
    if (legacy && e.at == 1) known = known || boundary_explains(mode_bits, map, op, ours - 1, theirs[i] - 1);
    if (known) {
      ++c.known;
      continue;
    }
    char kind[96];
    std::snprintf(kind, sizeof kind, "%d-bit %s map %d %02x [%s]: %d vs objdump %d", mode_bits, e.kind, map, op,
                  e.variant.c_str(), ours, theirs[i]);
    auto& slot = c.unexplained[kind];
    if (slot.first++ == 0) slot.second = hex(e.input);
  }
  return c;
}

void expect_explained(const comparison& c, const char* what) {
  std::printf("%s: compared %d, %d known differences, %d undecoded by objdump, %zu unexplained kinds\n", what,
              c.compared, c.known, c.bad, c.unexplained.size());
  for (const auto& [kind, seen] : c.unexplained)
    ADD_FAILURE() << kind << " (x" << seen.first << ") e.g. " << seen.second;
}

// The ModRM shapes for VEX and EVEX: every reg value in the register form,
// and every reg value in one memory form each.
std::vector<bytes> vex_shapes() {
  std::vector<bytes> shapes;
  for (int reg = 0; reg < 8; ++reg) shapes.push_back({uint8_t(0xc1 | reg << 3)});
  const bytes memory[] = {
      {0x01},                                // reg 0 [rcx]
      {0x4a, 0x7f},                          // reg 1 [rdx+disp8]
      {0x93, 0x78, 0x56, 0x34, 0x12},        // reg 2 [rbx+disp32]
      {0x1c, 0x88},                          // reg 3 SIB
      {0x24, 0x25, 0x78, 0x56, 0x34, 0x12},  // reg 4 SIB, no base: disp32
      {0x2d, 0x78, 0x56, 0x34, 0x12},        // reg 5 RIP+disp32
      {0x36},                                // reg 6 [rsi]
      {0x7c, 0x88, 0x7f},                    // reg 7 SIB+disp8
  };
  shapes.insert(shapes.end(), std::begin(memory), std::end(memory));
  return shapes;
}

// Ten filler bytes: every VEX and EVEX encoding below reaches 15 bytes.
bytes with_filler(const bytes& b) { return decoder_test::filled(b, 10); }

TEST(InstructionDecoderBinutils, EveryLegacyMapBehindEachMandatoryPrefix) {
  for (int mode_bits : {32, 64}) {
    std::vector<enumerated> entries;
    for (const char* name : {"66", "f3", "f2"}) {
      const uint8_t prefix = uint8_t(std::stoul(name, nullptr, 16));
      for (int map = 0; map < 4; ++map)
        for (int op = 0; op < 256; ++op)
          for (int reg = 0; reg < 8; ++reg)
            for (int shape = 0; shape < 8; ++shape) {
              bytes input = shaped(map, op, reg, shape);
              input.insert(input.begin(), prefix);
              input.resize(15);
              entries.push_back({"legacy", map, uint8_t(op), name, input, 1});
            }
    }
    const comparison c = compare_with_objdump(entries, objdump_slot_lengths(entries, mode_bits), mode_bits);
    expect_explained(c, mode_bits == 64 ? "64-bit legacy 66/F3/F2" : "32-bit legacy 66/F3/F2");
    EXPECT_GT(c.compared, int(entries.size() / 4));
  }
}

// VEX (pp, L 0-1, W) and EVEX (pp, L 0-2, W) for maps 0F, 0F 38 and 0F 3A
// (or maps 5-7) in 64-bit mode, every opcode in each shape.
std::vector<enumerated> vex_and_evex(int first_map, int last_map) {
  std::vector<enumerated> entries;
  for (const char* kind : {"vex", "evex"})
    for (int map = first_map; map <= last_map; ++map)
      for (int p = 0; p < 4; ++p)
        for (int l = 0; l < (kind[0] == 'v' ? 2 : 3); ++l)
          for (int w = 0; w < 2; ++w) {
            const bytes head =
                kind[0] == 'v' ? decoder_test::vex3_prefix(map, p, l, w) : decoder_test::evex_prefix(map, p, l, w);
            const std::string variant = decoder_test::vex_variant(p, l, w);
            for (int op = 0; op < 256; ++op)
              for (const bytes& shape : vex_shapes()) {
                bytes input = head;
                input.push_back(uint8_t(op));
                input.insert(input.end(), shape.begin(), shape.end());
                entries.push_back({kind, map, uint8_t(op), variant, with_filler(input), int(head.size())});
              }
          }
  return entries;
}

// EVEX 0F 38 with mask k1 and a SIB byte (VSIB) for every reg value, the
// form the gathers, scatters and their prefetch groups require.
std::vector<enumerated> evex_0f38_masked_vsib() {
  std::vector<enumerated> entries;
  for (int p = 0; p < 4; ++p)
    for (int l = 0; l < 3; ++l)
      for (int w = 0; w < 2; ++w) {
        const bytes head = decoder_test::evex_prefix(2, p, l, w, 1);
        const std::string variant = decoder_test::vex_variant(p, l, w) + " k1";
        for (int op = 0; op < 256; ++op)
          for (int reg = 0; reg < 8; ++reg)
            for (const bytes& shape :
                 {bytes{uint8_t(0x04 | reg << 3), 0x88}, bytes{uint8_t(0x44 | reg << 3), 0x88, 0x7f}}) {
              bytes input = head;
              input.push_back(uint8_t(op));
              input.insert(input.end(), shape.begin(), shape.end());
              entries.push_back({"evex", 2, uint8_t(op), variant, with_filler(input), int(head.size())});
            }
      }
  return entries;
}

TEST(InstructionDecoderBinutils, VexAndEvexMaps0FTo0F3A) {
  std::vector<enumerated> entries = vex_and_evex(1, 3);
  const std::vector<enumerated> masked = evex_0f38_masked_vsib();
  entries.insert(entries.end(), masked.begin(), masked.end());
  const comparison c = compare_with_objdump(entries, objdump_slot_lengths(entries, 64), 64);
  expect_explained(c, "VEX/EVEX maps 1-3");
  EXPECT_GT(c.compared, 40000);
}

// Binutils 2.40 predates VEX/EVEX map 7: objdump decodes no variant of
// its rows. These are the rows the tables hold there ([p] = none, 66, F3,
// F2).
struct undecoded_row {
  int map, p;
  uint8_t op;
  const char* name;
};
const undecoded_row rows_binutils_predates[] = {
    {7, 2, 0xf6, "WRMSRNS r64,imm32 (VEX.F3.M7 F6 /0 id)"},
    {7, 3, 0xf6, "RDMSR r64,imm32 (VEX.F2.M7 F6 /0 id)"},
    {7, 2, 0xf8, "UWRMSR r64,imm32 (VEX.F3.M7 F8 /0 id)"},
    {7, 3, 0xf8, "URDMSR r64,imm32 (VEX.F2.M7 F8 /0 id)"},
};

// EVEX maps 5 and 6 (AVX512-FP16) and map 7: every opcode, pp, L and W as
// VEX and EVEX. Where objdump decodes, the lengths agree; an empty row
// refuses both encodings and an EVEX-only row refuses VEX, each with
// attribute 0; and objdump decodes every row of maps 5 and 6 in some
// variant, and none of map 7.
TEST(InstructionDecoderBinutils, Maps5To7) {
  const std::vector<enumerated> entries = vex_and_evex(5, 7);
  const std::vector<int> theirs = objdump_slot_lengths(entries, 64);
  const comparison c = compare_with_objdump(entries, theirs, 64);
  expect_explained(c, "VEX/EVEX maps 5-7");
  EXPECT_GT(c.compared, 7000);

  std::map<std::tuple<int, int, int>, bool> decoded_somewhere;  // (map, p, op)
  int refusals = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const enumerated& e = entries[i];
    const int p = e.variant[1] - '0';
    const uint32_t row = vex_attribute(e.op, uint32_t(e.map), uint32_t(p));
    decoded_instruction insn;
    const int result = decode_exact(e.input, decode_mode_64, &insn);
    const bool is_evex = e.kind[0] == 'e';
    if (!(row & attr_vex) || ((row & attr_evex_only) && !is_evex)) {
      ++refusals;
      EXPECT_EQ(result, decode_error_invalid) << hex(e.input);
      EXPECT_EQ(insn.attribute, 0u) << hex(e.input);
      continue;
    }
    bool& seen = decoded_somewhere[{e.map, p, e.op}];
    seen = seen || (result == 0 && theirs[i] == insn.length);
  }
  EXPECT_GT(refusals, int(entries.size() / 2));
  size_t rows_of_maps_5_and_6 = 0;
  for (const auto& [key, seen] : decoded_somewhere) {
    const auto [map, p, op] = key;
    if (map == 7) {
      std::printf("map 7 p%d %02x: binutils 2.40 predates it\n", p, op);
      EXPECT_FALSE(seen) << "objdump now decodes map 7 p" << p << " " << std::hex << op;
      continue;
    }
    ++rows_of_maps_5_and_6;
    EXPECT_TRUE(seen) << "no variant of map " << map << " p" << p << " opcode " << std::hex << op
                      << " is decoded by objdump with the same length";
  }
  EXPECT_EQ(rows_of_maps_5_and_6, 96u);
  for (const undecoded_row& r : rows_binutils_predates) {
    EXPECT_TRUE(decoded_somewhere.count({r.map, r.p, r.op})) << r.name << " is no row of the tables";
  }
}

// XOP, TBM and LWP (AMD APM vol. 3 Tables, XOP maps 8, 9 and
// 10, and their groups in Table A-18), assembled with GNU as: each
// instruction's length and its displacement and immediate sizes.
struct xop_instruction {
  const char* text;
  int displacement, immediate;
};
const xop_instruction xop_instructions[] = {
    // Map 8: four-operand multiply-add, VPCMOV, VPPERM, VPROT Ib, VPCOM, all
    // with an immediate byte (register operand or predicate).
    {"vpmacssww xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vpmacsswd xmm1, xmm2, [rax+0x10], xmm4", 1, 1},
    {"vpmacssdql xmm1, xmm2, [rax+0x1000], xmm4", 4, 1},
    {"vpmacssdd xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vpmacssdqh xmm1, xmm2, [rip+0x100], xmm4", 4, 1},
    {"vpmacsww xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vpmacswd xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vpmacsdql xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vpmacsdd xmm1, xmm2, [rax+rcx*4], xmm4", 0, 1},
    {"vpmacsdqh xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vpcmov xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vpcmov ymm1, ymm2, ymm3, [rax+8]", 1, 1},
    {"vpperm xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vpperm xmm1, xmm2, [rax], xmm4", 0, 1},
    {"vpmadcsswd xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vpmadcswd xmm1, xmm2, xmm3, xmm4", 0, 1},
    {"vprotb xmm1, xmm2, 3", 0, 1},
    {"vprotw xmm1, [rax+0x20], 3", 1, 1},
    {"vprotd xmm1, xmm2, 3", 0, 1},
    {"vprotq xmm1, xmm2, 3", 0, 1},
    {"vpcomb xmm1, xmm2, xmm3, 1", 0, 1},
    {"vpcomw xmm1, xmm2, [rax+rbx*2+0x40], 2", 1, 1},
    {"vpcomd xmm1, xmm2, xmm3, 3", 0, 1},
    {"vpcomq xmm1, xmm2, xmm3, 4", 0, 1},
    {"vpcomub xmm1, xmm2, xmm3, 5", 0, 1},
    {"vpcomuw xmm1, xmm2, xmm3, 6", 0, 1},
    {"vpcomud xmm1, xmm2, xmm3, 7", 0, 1},
    {"vpcomuq xmm1, xmm2, [rax+0x12345678], 0", 4, 1},
    // Map 9: TBM groups 1 and 2, LWP control group, VFRCZ, VPROT/VPSHL/VPSHA
    // by register, horizontal adds and subtracts.
    {"blcfill eax, ecx", 0, 0},
    {"blsfill rax, [rcx+8]", 1, 0},
    {"blcs eax, ecx", 0, 0},
    {"tzmsk eax, ecx", 0, 0},
    {"blcic eax, [rcx]", 0, 0},
    {"blsic rax, rcx", 0, 0},
    {"t1mskc eax, ecx", 0, 0},
    {"blcmsk eax, ecx", 0, 0},
    {"blci rax, [rip+0x40]", 4, 0},
    {"llwpcb rax", 0, 0},
    {"slwpcb eax", 0, 0},
    {"vfrczps xmm1, xmm2", 0, 0},
    {"vfrczpd ymm1, [rax+0x80]", 4, 0},
    {"vfrczss xmm1, xmm2", 0, 0},
    {"vfrczsd xmm1, [rax+8]", 1, 0},
    {"vprotb xmm1, xmm2, xmm3", 0, 0},
    {"vprotw xmm1, [rax], xmm3", 0, 0},
    {"vprotd xmm1, xmm2, [rax]", 0, 0},
    {"vprotq xmm1, xmm2, xmm3", 0, 0},
    {"vpshlb xmm1, xmm2, xmm3", 0, 0},
    {"vpshlw xmm1, xmm2, xmm3", 0, 0},
    {"vpshld xmm1, xmm2, xmm3", 0, 0},
    {"vpshlq xmm1, [rax+rcx*8+0x10], xmm3", 1, 0},
    {"vpshab xmm1, xmm2, xmm3", 0, 0},
    {"vpshaw xmm1, xmm2, xmm3", 0, 0},
    {"vpshad xmm1, xmm2, xmm3", 0, 0},
    {"vpshaq xmm1, xmm2, xmm3", 0, 0},
    {"vphaddbw xmm1, xmm2", 0, 0},
    {"vphaddbd xmm1, xmm2", 0, 0},
    {"vphaddbq xmm1, [rax]", 0, 0},
    {"vphaddwd xmm1, xmm2", 0, 0},
    {"vphaddwq xmm1, xmm2", 0, 0},
    {"vphadddq xmm1, xmm2", 0, 0},
    {"vphaddubw xmm1, xmm2", 0, 0},
    {"vphaddubd xmm1, xmm2", 0, 0},
    {"vphaddubq xmm1, xmm2", 0, 0},
    {"vphadduwd xmm1, xmm2", 0, 0},
    {"vphadduwq xmm1, [rsp+0x10]", 1, 0},
    {"vphaddudq xmm1, xmm2", 0, 0},
    {"vphsubbw xmm1, xmm2", 0, 0},
    {"vphsubwd xmm1, xmm2", 0, 0},
    {"vphsubdq xmm1, [rbp+0x1000]", 4, 0},
    // Map 10: BEXTR with a 32-bit control immediate, LWPINS and LWPVAL.
    {"bextr eax, ecx, 0x1234", 0, 4},
    {"bextr rax, [rcx+0x10], 0x12345678", 1, 4},
    {"lwpins eax, ecx, 0x12345678", 0, 4},
    {"lwpins rax, [rdx+8], 1", 1, 4},
    {"lwpval eax, [rdx], 0x10", 0, 4},
};

TEST(InstructionDecoderBinutils, XopInstructionsMatchTheAssembler) {
  char dir_template[] = "/tmp/kimage-decoder-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    std::ofstream source(dir + "/xop.s");
    source << ".intel_syntax noprefix\n.text\n";
    for (const xop_instruction& x : xop_instructions) source << x.text << "\n";
  }
  const std::string errors = run("as --64 -o " + dir + "/xop.o " + dir + "/xop.s 2>&1");
  ASSERT_EQ(errors, "");
  const auto split = split_with_objdump(dir + "/xop.o");
  run("rm -rf " + dir);
  ASSERT_EQ(split.size(), std::size(xop_instructions));
  for (size_t i = 0; i < split.size(); ++i) {
    const xop_instruction& x = xop_instructions[i];
    SCOPED_TRACE(std::string(x.text) + ": " + hex(split[i]));
    ASSERT_EQ(split[i][0], 0x8f);
    decoded_instruction insn;
    ASSERT_EQ(decode_exact(split[i], decode_mode_64, &insn), 0);
    EXPECT_EQ(insn.length, split[i].size());
    EXPECT_EQ(insn.vex_prefix.nbytes, 3);
    EXPECT_EQ(insn.displacement.nbytes, x.displacement);
    EXPECT_EQ(insn.immediate.nbytes, x.immediate);
    EXPECT_EQ(insn.immediate2.nbytes, 0);
  }
}

}  // namespace
