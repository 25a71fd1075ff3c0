// Differential test against capstone 4 in 32- and 64-bit mode: every
// opcode of the one-byte, 0F, 0F 38 and 0F 3A maps, behind the prefixes
// that select a variant (none, 66, F3, F2, 67, REX.W) and as VEX and EVEX
// with each p, L and W, with every ModRM reg value in each ModRM/SIB/
// displacement shape, plus a fixed-seed random byte stream. Wherever
// capstone decodes, the length, the displacement and immediate sizes and
// the presence of ModRM must agree, or the encoding must be covered by a
// row of the known-differences table below, which gives the manual's
// reason.
#include "instruction_decoder.h"
#include "instruction_decoder_capstone_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using decoder_test::bytes;
using decoder_test::capstone;
using decoder_test::capstone_decode;
using decoder_test::check_bounds;
using decoder_test::decode_exact;
using decoder_test::evex_prefix;
using decoder_test::filled;
using decoder_test::hex;
using decoder_test::legacy_opcode;
using decoder_test::modrm_shapes;
using decoder_test::outcome;
using decoder_test::tally;
using decoder_test::vex3_prefix;
using decoder_test::vex_variant;

enum encoding_class { legacy, vex, evex, any_class };

// A known difference: encodings of a class and map whose opcode lies in
// [first, last], under a variant label that starts with the given one
// ("" = any), in a mode (0 = both), disagreeing in one aspect or any.
struct known_difference {
  encoding_class kind;
  int map;  // 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A, -1 any
  uint8_t first, last;
  const char* variant;
  int mode_bits;       // 32 or 64, 0 for both
  const char* aspect;  // what disagrees ("length", "displacement", "immediate", "result"), "" any
  const char* reason;
};

const known_difference known_differences[] = {
    // Deliberate choices of this decoder.
    {legacy, -1, 0x00, 0xff, "rex.w+66", 64, "",
     "REX ends prefix decoding: a legacy prefix after REX is read as the opcode"},
    {legacy, -1, 0x00, 0xff, "rex+prefix", 64, "",
     "REX ends prefix decoding: a legacy prefix after REX is read as the opcode"},
    {legacy, 0, 0x26, 0x26, "rex.w", 64, "", "REX ends prefix decoding: a legacy prefix after REX is the opcode"},
    {legacy, 0, 0x2e, 0x2e, "rex.w", 64, "", "REX ends prefix decoding: a legacy prefix after REX is the opcode"},
    {legacy, 0, 0x36, 0x36, "rex.w", 64, "", "REX ends prefix decoding: a legacy prefix after REX is the opcode"},
    {legacy, 0, 0x3e, 0x3e, "rex.w", 64, "", "REX ends prefix decoding: a legacy prefix after REX is the opcode"},
    {legacy, 0, 0x64, 0x67, "rex.w", 64, "", "REX ends prefix decoding: a legacy prefix after REX is the opcode"},
    {legacy, 0, 0xf0, 0xf0, "rex.w", 64, "", "REX ends prefix decoding: a legacy prefix after REX is the opcode"},
    {legacy, 0, 0xf2, 0xf3, "rex.w", 64, "", "REX ends prefix decoding: a legacy prefix after REX is the opcode"},
    {legacy, 0, 0x40, 0x4f, "", 64, "", "REX ends prefix decoding: a second REX byte is the opcode"},
    {legacy, 0, 0xc4, 0xc5, "rex.w", 64, "", "REX ends prefix decoding: C4/C5 after REX are LES/LDS, not VEX"},
    {legacy, 0, 0x62, 0x62, "rex.w", 64, "", "REX ends prefix decoding: 62 after REX is read as BOUND, not EVEX"},
    {legacy, 0, 0xd5, 0xd5, "rex.w", 64, "", "REX ends prefix decoding: D5 after REX is read as AAD Ib"},
    {legacy, 0, 0xc4, 0xc5, "66", 0, "", "VEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, 0, 0x62, 0x62, "66", 0, "", "EVEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, 0, 0xc4, 0xc5, "f3", 0, "", "VEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, 0, 0x62, 0x62, "f3", 0, "", "EVEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, 0, 0xc4, 0xc5, "f2", 0, "", "VEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, 0, 0x62, 0x62, "f2", 0, "", "EVEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, 0, 0xc4, 0xc5, "67", 0, "", "VEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, 0, 0x62, 0x62, "67", 0, "", "EVEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, 0, 0xc4, 0xc5, "prefixed", 0, "",
     "VEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, 0, 0x62, 0x62, "prefixed", 0, "",
     "EVEX after a legacy prefix: the processor refuses it, the tables accept it"},
    {legacy, -1, 0x00, 0xff, "emulate", 0, "",
     "the emulate prefixes (0F 0B then 'xen' or 'kvm') belong to the instruction after them (which is refused, or "
     "too long, as it is alone); capstone 4 reads UD2"},
    {legacy, -1, 0x00, 0xff, "five prefixes", 0, "",
     "four legacy prefix slots: a fifth prefix byte is read as the opcode; the processor takes up to 14 prefixes"},
    {legacy, 0, 0x8f, 0x8f, "", 0, "", "XOP is decoded where capstone 4 has no XOP support"},
    {legacy, 0, 0xd5, 0xd5, "", 64, "", "REX2 (D5) is a prefix in 64-bit mode; capstone 4 knows only AAD"},
    // AMD's rule for 66 on near branches in 64-bit mode (16-bit offset);
    // Intel ignores the prefix there and reads 32 bits.
    {legacy, 0, 0xe8, 0xe9, "66", 64, "", "AMD APM vol. 3 (near CALL/JMP): 66 gives a 16-bit offset; Intel ignores 66"},
    {legacy, 1, 0x80, 0x8f, "66", 64, "", "AMD APM vol. 3 (Jcc): 66 gives a 16-bit offset; Intel ignores 66"},
    // Control and debug register moves ignore mod (SDM vol. 2, MOV-Control
    // Registers): capstone reads SIB and displacement.
    {legacy, 1, 0x20, 0x23, "", 0, "", "SDM vol. 2 MOV CR/DR: mod is ignored, no SIB or displacement"},
    // UD0 and UD1 take a ModRM byte (SDM vol. 2, UD): capstone 4 ends them
    // after the opcode.
    {legacy, 1, 0xb9, 0xb9, "", 0, "", "SDM vol. 2 UD1 r32,r/m32 has ModRM; capstone 4 reads none"},
    {legacy, 1, 0xff, 0xff, "", 0, "", "SDM vol. 2 UD0 r32,r/m32 has ModRM; capstone 4 reads none"},
    {legacy, 0, 0x0f, 0x0f, "", 0, "length", "prefix bytes taken as opcodes before 0F B9 (UD1 has ModRM)"},
    // AMD SSE4a: EXTRQ/INSERTQ with immediates (APM vol. 4) share 66/F2 0F 78
    // with VMREAD; capstone 4 decodes VMREAD.
    {legacy, 1, 0x78, 0x78, "66", 0, "length", "AMD APM vol. 4 EXTRQ xmm,imm8,imm8 (66 0F 78 /0 ib ib)"},
    {legacy, 1, 0x78, 0x78, "f2", 0, "length", "AMD APM vol. 4 INSERTQ xmm,xmm,imm8,imm8 (F2 0F 78 /r ib ib)"},
    // MMX shift-immediate groups with F3/F2: no such instruction in the
    // SDM (groups 12-14 define only the plain and 66 forms); capstone 4
    // ignores the prefix.
    {legacy, 1, 0x71, 0x73, "f3", 0, "length", "SDM Table A-6 groups 12-14: no F3 form"},
    {legacy, 1, 0x71, 0x73, "f2", 0, "length", "SDM Table A-6 groups 12-14: no F2 form"},
    // capstone 4's encoding detail is wrong in these places while its
    // length agrees: a displacement reported with the operand size after
    // 66 in 64-bit mode, and an immediate reported with the operand size
    // for IN eAX,Ib and after 66 F2/F3.
    {any_class, -1, 0x00, 0xff, "66", 64, "displacement", "capstone 4: displacement size follows 66 in 64-bit mode"},
    {any_class, -1, 0x00, 0xff, "p1", 64, "displacement", "capstone 4: displacement size follows 66 in 64-bit mode"},
    {legacy, 0, 0xe5, 0xe5, "", 0, "immediate", "capstone 4: IN eAX,Ib reports the operand size as immediate size"},
    {legacy, -1, 0x00, 0xff, "66", 0, "immediate", "capstone 4: immediate size after 66 F2/F3 reported as 4"},
    {legacy, 0, 0xc4, 0xc5, "none", 64, "displacement",
     "capstone 4: displacement size follows VEX.pp=66 in 64-bit mode"},
    {legacy, 0, 0x62, 0x62, "none", 64, "displacement",
     "capstone 4: displacement size follows EVEX.pp=66 in 64-bit mode"},
    {legacy, 0, 0x9a, 0x9a, "", 32, "immediate", "capstone 4 leaves the immediate size of CALLF ptr16:32 unset"},
    {legacy, 0, 0xea, 0xea, "", 32, "immediate", "capstone 4 leaves the immediate size of JMPF ptr16:32 unset"},
    {vex, 3, 0xf0, 0xf0, "p3", 0, "immediate", "capstone 4: RORX reports the operand size as immediate size"},
};

const char* class_name(encoding_class kind) {
  switch (kind) {
    case legacy: return "legacy";
    case vex: return "vex";
    case evex: return "evex";
    default: return "any";
  }
}

const known_difference* find_known(encoding_class kind, int map, uint8_t opcode, const std::string& variant,
                                   int mode_bits, const std::string& what) {
  for (const auto& k : known_differences) {
    if (k.kind != kind && k.kind != any_class) continue;
    if (!decoder_test::covers(k, mode_bits, map, opcode)) continue;
    if (variant.compare(0, strlen(k.variant), k.variant) != 0) continue;
    if (what.compare(0, strlen(k.aspect), k.aspect) != 0) continue;
    return &k;
  }
  return nullptr;
}

void compare(const capstone& cs, int mode_bits, encoding_class kind, int map, uint8_t opcode,
             const std::string& variant, const bytes& input, tally* t) {
  outcome theirs = capstone_decode(cs, input);
  if (!theirs.decoded) return;
  ++t->compared;
  decoded_instruction insn;
  int result = decode_exact(input, mode_bits == 64 ? 1 : 0, &insn);
  // capstone reports a memory offset (A0-A3) as a displacement, and the
  // size of one immediate only (ENTER: the level byte).
  bool memory_offset = insn.attribute & attr_memory_offset;
  int displacement = memory_offset ? insn.immediate.nbytes + insn.immediate2.nbytes : insn.displacement.nbytes;
  int first = memory_offset ? 0 : insn.immediate.nbytes;
  int second = memory_offset ? 0 : insn.immediate2.nbytes;
  std::string what;
  if (result != 0) {
    what = "result " + std::to_string(result);
  } else if (insn.length != theirs.length) {
    what = "length " + std::to_string(insn.length) + " vs " + std::to_string(theirs.length);
  } else if (displacement != theirs.displacement) {
    what = "displacement " + std::to_string(displacement) + " vs " + std::to_string(theirs.displacement);
  } else if (theirs.modrm != 0 && insn.modrm.nbytes == 0) {
    what = "modrm";
  } else if (theirs.immediate != 0 && theirs.immediate <= 8 && theirs.immediate != first &&
             theirs.immediate != second && theirs.immediate != first + second) {
    what =
        "immediate " + std::to_string(first) + "+" + std::to_string(second) + " vs " + std::to_string(theirs.immediate);
  }
  if (what.empty() && result == 0) what = check_bounds(input, insn, mode_bits == 64 ? 1 : 0);
  if (what.empty()) return;
  if (find_known(kind, map, opcode, variant, mode_bits, what)) {
    t->explain();
    return;
  }
  char key[96];
  snprintf(key, sizeof key, "%d-bit %s map %d %02x [%s]: %s", mode_bits, class_name(kind), map, opcode, variant.c_str(),
           what.c_str());
  t->add(key, input);
}

struct legacy_variant {
  const char* name;
  bytes prefix;
  bool only64;
};

TEST(InstructionDecoderCapstone, LegacyMaps) {
  const legacy_variant variants[] = {
      {"none", {}, false},
      {"66", {0x66}, false},
      {"f3", {0xf3}, false},
      {"f2", {0xf2}, false},
      {"67", {0x67}, false},
      {"rex.w", {0x48}, true},
      {"rex.w+66", {0x48, 0x66}, true},
  };
  tally t;
  for (int mode_bits : {32, 64}) {
    capstone cs(mode_bits);
    for (const auto& v : variants) {
      if (v.only64 && mode_bits != 64) continue;
      for (int map = 0; map < 4; ++map) {
        for (int op = 0; op < 256; ++op) {
          bytes head = v.prefix;
          const bytes opcode = legacy_opcode(map, uint8_t(op));
          head.insert(head.end(), opcode.begin(), opcode.end());
          for (int reg = 0; reg < 8; ++reg) {
            for (const bytes& shape : modrm_shapes(reg)) {
              bytes input = head;
              input.insert(input.end(), shape.begin(), shape.end());
              compare(cs, mode_bits, legacy, map, uint8_t(op), v.name, filled(input), &t);
            }
          }
        }
      }
    }
  }
  t.report();
  EXPECT_TRUE(t.unexplained.empty());
}

TEST(InstructionDecoderCapstone, VexAndEvex) {
  tally t;
  for (int mode_bits : {32, 64}) {
    capstone cs(mode_bits);
    for (encoding_class kind : {vex, evex}) {
      for (int map = 1; map <= 3; ++map) {
        for (int p = 0; p < 4; ++p) {
          for (int l = 0; l < 2; ++l) {
            for (int w = 0; w < 2; ++w) {
              const bytes head = kind == vex ? vex3_prefix(map, p, l, w) : evex_prefix(map, p, l, w);
              const std::string variant = vex_variant(p, l, w);
              for (int op = 0; op < 256; ++op) {
                for (int reg = 0; reg < 8; ++reg) {
                  for (const bytes& shape : modrm_shapes(reg)) {
                    bytes input = head;
                    input.push_back(uint8_t(op));
                    input.insert(input.end(), shape.begin(), shape.end());
                    compare(cs, mode_bits, kind, map, uint8_t(op), variant, filled(input), &t);
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  t.report();
  EXPECT_TRUE(t.unexplained.empty());
}

// Behind either emulate prefix every one-byte and 0F opcode in each shape
// decodes as it does alone, five bytes longer; capstone sees UD2 there (a
// row of the table). Five legacy prefixes before it: the fifth is the
// opcode here, a prefix to capstone (a row of the table).
TEST(InstructionDecoderCapstone, EmulatePrefixesAndFivePrefixes) {
  const bytes emulate[] = {{0x0f, 0x0b, 0x78, 0x65, 0x6e}, {0x0f, 0x0b, 0x6b, 0x76, 0x6d}};
  const bytes five = {0x2e, 0x36, 0x3e, 0x26, 0x64};
  tally t;
  int behind = 0;
  for (int mode_bits : {32, 64}) {
    capstone cs(mode_bits);
    for (int map = 0; map < 2; ++map) {
      for (int op = 0; op < 256; ++op) {
        for (int reg = 0; reg < 8; reg += 3) {
          for (const bytes& shape : modrm_shapes(reg)) {
            bytes tail = legacy_opcode(map, uint8_t(op));
            tail.insert(tail.end(), shape.begin(), shape.end());
            tail = filled(tail);
            tail.resize(10);
            decoded_instruction alone;
            const int alone_result = decode_instruction(&alone, tail.data(), int(tail.size()), mode_bits == 64);
            for (const bytes& prefix : emulate) {
              bytes input = prefix;
              input.insert(input.end(), tail.begin(), tail.end());
              decoded_instruction insn;
              const int result = decode_instruction(&insn, input.data(), int(input.size()), mode_bits == 64);
              ASSERT_EQ(result, alone_result) << hex(input);
              EXPECT_EQ(insn.emulate_prefix_size, 5) << hex(input);
              if (result == 0) {
                ++behind;
                ASSERT_EQ(insn.length, alone.length + 5) << hex(input);
                ASSERT_EQ(insn.attribute, alone.attribute) << hex(input);
                ASSERT_EQ(insn.displacement.nbytes, alone.displacement.nbytes) << hex(input);
                ASSERT_EQ(insn.immediate.nbytes, alone.immediate.nbytes) << hex(input);
              }
              compare(cs, mode_bits, legacy, map, uint8_t(op), "emulate", input, &t);
            }
            bytes input = five;
            input.insert(input.end(), tail.begin(), tail.end());
            compare(cs, mode_bits, legacy, map, uint8_t(op), "five prefixes", input, &t);
          }
        }
      }
    }
  }
  t.report();
  EXPECT_GT(behind, 5000);
  EXPECT_GT(t.known, 5000);
  EXPECT_TRUE(t.unexplained.empty());
}

TEST(InstructionDecoderCapstone, RandomStream) {
  std::mt19937 random(0xca951019);
  tally t;
  for (int mode_bits : {32, 64}) {
    capstone cs(mode_bits);
    for (int round = 0; round < 100000; ++round) {
      bytes input(15);
      for (uint8_t& b : input) b = uint8_t(random());
      // Classify by the first non-prefix byte for the known-differences
      // lookup.
      size_t i = 0;
      bool prefixed = false, has66 = false, rex = false, prefix_after_rex = false;
      while (i < input.size() && (opcode_attribute(input[i]) & attr_prefix_mask) >= prefix_operand_size &&
             (opcode_attribute(input[i]) & attr_prefix_mask) <= prefix_address_size) {
        prefixed = true;
        has66 = has66 || input[i] == 0x66;
        ++i;
      }
      if (mode_bits == 64 && i < input.size() && (input[i] & 0xf0) == 0x40) {
        rex = true;
        ++i;
        if (i < input.size() && opcode_attribute(input[i]) & attr_prefix_mask) prefix_after_rex = true;
      }
      std::string variant = prefix_after_rex ? "rex+prefix"
                            : has66          ? (rex ? "66 rex" : "66")
                            : rex            ? "rex.w"
                            : prefixed       ? "prefixed"
                                             : "none";
      if (i + 2 >= input.size()) continue;
      int map = 0;
      uint8_t op = input[i];
      if (op == 0x0f) {
        map = 1;
        op = input[i + 1];
        if (op == 0x38 || op == 0x3a) {
          map = op == 0x38 ? 2 : 3;
          op = input[i + 2];
        }
      }
      compare(cs, mode_bits, legacy, map, op, variant, input, &t);
    }
  }
  t.report();
  EXPECT_TRUE(t.unexplained.empty());
}

}  // namespace

namespace {

// REX2 (D5, payload M0 W ...): every one-byte and 0F opcode the tables
// allow with REX2 is decoded as D5, payload, opcode and the same tail. Its
// length must be capstone's length for the REX form with the REX byte (and,
// for the 0F map, the 0F byte) replaced by the two REX2 bytes, and W must
// give a 64-bit operand size.
TEST(InstructionDecoderCapstone, Rex2MatchesTheRexForm) {
  capstone cs(64);
  tally t;
  for (int map = 0; map < 2; ++map) {
    for (int w = 0; w < 2; ++w) {
      for (int op = 0; op < 256; ++op) {
        uint32_t attribute =
            map == 0 ? opcode_attribute(uint8_t(op)) : escape_attribute(uint8_t(op), 0, opcode_attribute(0x0f));
        if (attribute & attr_no_rex2) continue;
        if (map == 0 && (attribute & (attr_prefix_mask | attr_escape_mask))) continue;
        for (int reg = 0; reg < 8; ++reg) {
          for (const bytes& shape : modrm_shapes(reg)) {
            const decoder_test::rex_forms forms = decoder_test::rex_and_rex2_forms({}, map, w, uint8_t(op), shape);
            outcome theirs = capstone_decode(cs, forms.rex);
            if (!theirs.decoded) continue;
            ++t.compared;
            decoded_instruction insn;
            const std::string what = decoder_test::rex2_against_rex_form(forms.rex2, theirs.length, map, w, &insn);
            if (what.empty()) continue;
            if (find_known(legacy, map, uint8_t(op), "none", 64, what)) {
              t.explain();
              continue;
            }
            char key[96];
            snprintf(key, sizeof key, "REX2 map %d %02x w%d: %s", map, op, w, what.c_str());
            t.add(key, forms.rex2);
          }
        }
      }
    }
  }
  t.report();
  EXPECT_GT(t.compared, 10000);
  EXPECT_TRUE(t.unexplained.empty());
}

}  // namespace
