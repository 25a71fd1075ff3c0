// APX encodings held against the legacy instructions they extend, since
// neither capstone 4 nor binutils 2.40 decodes APX itself:
// - every EVEX map-4 form of apx_forms() against its legacy counterpart,
//   through capstone 4 and through objdump, with W, ND and NF clear and
//   set and every ModRM shape the form takes; and the tables accept
//   exactly the opcodes and pp values the forms name;
// - REX2 behind 66, F3 and F2 against capstone's REX form;
// - what neither oracle knows, by hand.
#include "instruction_decoder.h"
#include "instruction_decoder_apx_test_support.h"
#include "instruction_decoder_capstone_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using decoder_test::bytes;
using decoder_test::capstone;
using decoder_test::capstone_decode;
using decoder_test::filled;
using decoder_test::hex;
using decoder_test::outcome;
using decoder_test::tally;

// The ModRM/SIB/displacement shapes for one reg value, each with its
// modrm_shape: register form (mod = 3) or memory form.
struct shape {
  apx::modrm_shape kind;
  bytes tail;
};

std::vector<shape> modrm_shapes(int reg) {
  std::vector<shape> shapes;
  for (const bytes& tail : decoder_test::modrm_shapes(reg)) {
    shapes.push_back({(tail[0] >> 6) == 3 ? apx::register_form : apx::memory_form, tail});
  }
  return shapes;
}

// EVEX map 4: P0 = R X B R' inverted, B4 clear, map 4; P1 = W, vvvv 1111,
// X4 inverted, pp; P2 = ND (bit 4), V' inverted, NF (bit 2).
bytes map4_form(int op, int pp, int w, int nd, int nf, const bytes& tail) {
  bytes b = {0x62, 0xf4, uint8_t((w << 7) | 0x7c | pp), uint8_t(0x08 | (nd << 4) | (nf << 2)), uint8_t(op)};
  b.insert(b.end(), tail.begin(), tail.end());
  return filled(b);
}

// The legacy counterpart: [66 for the 16-bit form] mandatory prefix,
// [REX.W], escapes, opcode, ModRM tail. Returns the bytes and how many
// come before the opcode byte.
bytes counterpart(const apx::form& f, int op, int pp, int w, const bytes& tail, int* before_opcode) {
  bytes b;
  if (pp == 1 && f.pp == 0) b.push_back(0x66);  // the scalable row's 16-bit form
  size_t i = 0;
  while (i + 1 < f.counterpart.size() &&
         (f.counterpart[i] == 0x66 || f.counterpart[i] == 0xf3 || f.counterpart[i] == 0xf2)) {
    b.push_back(f.counterpart[i++]);
  }
  if (w) b.push_back(0x48);
  for (; i + 1 < f.counterpart.size(); ++i) b.push_back(f.counterpart[i]);
  *before_opcode = int(b.size());
  b.push_back(uint8_t(f.counterpart.back() + (op - f.first)));
  b.insert(b.end(), tail.begin(), tail.end());
  return filled(b);
}

// The EVEX.pp values a row stands for.
std::vector<int> pps_of(const apx::form& f) {
  if (f.scalable) return {0, 1};
  return {f.pp};
}

// Calls visit(form, op, pp, w, reg, shape) for every map-4 form, each opcode
// and EVEX.pp value it stands for, W clear and set, and each ModRM shape
// of every reg value the form takes.
template <typename Visit>
void for_each_form_encoding(Visit visit) {
  for (const apx::form& f : apx::apx_forms()) {
    for (int op = f.first; op <= f.last; ++op) {
      for (int pp : pps_of(f)) {
        for (int w = 0; w < 2; ++w) {
          for (int reg = 0; reg < 8; ++reg) {
            if (!(f.regs & apx::reg(reg))) continue;
            for (const shape& s : modrm_shapes(reg)) {
              if (f.shapes & s.kind) visit(f, op, pp, w, reg, s);
            }
          }
        }
      }
    }
  }
}

int decode64(const bytes& input, decoded_instruction* insn) {
  return decoder_test::decode_exact(input, decode_mode_64, insn);
}

std::string check_bounds(const bytes& input, const decoded_instruction& full) {
  return decoder_test::check_bounds(input, full, decode_mode_64);
}

// Every map-4 opcode, pp and ModRM reg the decoder accepts has a form, or
// is listed as accepted without one; the decoder accepts every form in
// each shape it names. (The tables cannot tell register from memory
// forms: POP2 or MOVDIRI in the other shape is accepted too.)
TEST(InstructionDecoderApx, Map4FormsCoverWhatTheTablesAccept) {
  std::set<std::tuple<int, int, int>> named;   // op, pp, reg
  std::map<std::string, std::string> refused;  // form -> example
  // W does not select among the rows: the forms are decoded with W clear.
  for_each_form_encoding([&](const apx::form& f, int op, int pp, int w, int reg, const shape& s) {
    if (w) return;
    named.insert({op, pp, reg});
    decoded_instruction insn;
    const bytes input = map4_form(op, pp, 0, 0, 0, s.tail);
    if (decode64(input, &insn) != 0)
      refused.emplace(f.name + (": map 4 " + hex({uint8_t(op)})) + "pp " + std::to_string(pp), hex(input));
  });
  for (const auto& [form, example] : refused) ADD_FAILURE() << form << " refused, e.g. " << example;
  int accepted = 0, listed = 0;
  for (int op = 0; op < 256; ++op) {
    for (int pp = 0; pp < 4; ++pp) {
      for (int reg = 0; reg < 8; ++reg) {
        for (const shape& s : modrm_shapes(reg)) {
          decoded_instruction insn;
          if (decode64(map4_form(op, pp, 0, 0, 0, s.tail), &insn) != 0) continue;
          ++accepted;
          if (named.count({op, pp, reg})) continue;
          bool known = false;
          for (const auto& k : apx::accepted_without_forms()) {
            known = known || (op >= k.first && op <= k.last && (k.pps & apx::pp_bit(pp)) && (k.regs & apx::reg(reg)));
          }
          if (known) {
            ++listed;
            continue;
          }
          ADD_FAILURE() << "map 4 " << std::hex << op << " pp " << pp << " reg " << reg
                        << " accepted without a form: " << hex(map4_form(op, pp, 0, 0, 0, s.tail));
          break;
        }
      }
    }
  }
  printf("%d accepted map-4 encodings (opcode, pp, reg, shape), %d of them listed without an instruction\n", accepted,
         listed);
}

// Where capstone 4's report of a counterpart is wrong while its length is
// right, and so the comparison of one aspect cannot hold.
struct capstone_quirk {
  const char* aspect;  // what disagrees
  uint8_t prefix;      // in the counterpart's bytes
  const char* reason;
};

const capstone_quirk capstone_quirks[] = {
    {"displacement", 0x66,
     "capstone 4: after 66 in 64-bit mode it reports the displacement with the operand size (the capstone test's "
     "row); its length is right"},
};

// Each map-4 form with W, ND and NF clear and set, in every ModRM shape
// and reg value it takes, against capstone 4's decoding of its legacy
// counterpart: length (less the counterpart's prefix, REX and escape
// bytes, plus the four EVEX bytes), displacement and immediate sizes,
// ModRM, and the operand size where capstone gives a memory operand of 2,
// 4 or 8 bytes. With EVEX.pp = 66 and W clear a scalable form is 16-bit.
TEST(InstructionDecoderApxCapstone, Map4FormsMatchTheirCounterparts) {
  capstone cs(64);
  tally t;
  int operand_sizes = 0;  // compared with a 2, 4 or 8-byte memory operand
  std::map<std::string, int> per_form;
  for_each_form_encoding([&](const apx::form& f, int op, int pp, int w, int, const shape& s) {
    int before = 0;
    const bytes legacy = counterpart(f, op, pp, w, s.tail, &before);
    const outcome theirs = capstone_decode(cs, legacy);
    for (int nd = 0; nd < 2; ++nd) {
      for (int nf = 0; nf < 2; ++nf) {
        const bytes input = map4_form(op, pp, w, nd, nf, s.tail);
        decoded_instruction insn;
        const int result = decode64(input, &insn);
        // Checks of the form alone, whatever capstone says.
        std::string what;
        if (result != 0) {
          what = "result " + std::to_string(result);
        } else if (f.scalable && pp == 1 && !w && insn.operand_size != 2) {
          what = "16-bit operand size " + std::to_string(insn.operand_size);
        } else if (w && insn.operand_size != 8) {
          what = "W operand size " + std::to_string(insn.operand_size);
        } else {
          what = check_bounds(input, insn);
        }
        if (what.empty() && !theirs.decoded) {
          ++t.unknown_to_capstone;
          continue;
        }
        std::vector<std::string> differences;
        if (!what.empty()) differences.push_back(what);
        if (what.empty()) {
          ++t.compared;
          ++per_form[f.name];
          const int expected = theirs.length - before + 4;
          const int first = insn.immediate.nbytes, second = insn.immediate2.nbytes;
          if (insn.length != expected) {
            differences.push_back("length " + std::to_string(insn.length) + " vs " + std::to_string(expected));
          }
          if (insn.displacement.nbytes != theirs.displacement) {
            differences.push_back("displacement " + std::to_string(insn.displacement.nbytes) + " vs " +
                                  std::to_string(theirs.displacement));
          }
          if (theirs.modrm && insn.modrm.nbytes == 0) differences.push_back("modrm");
          if (theirs.immediate != first && theirs.immediate != first + second) {
            differences.push_back("immediate " + std::to_string(first) + "+" + std::to_string(second) + " vs " +
                                  std::to_string(theirs.immediate));
          }
          const bool sized = theirs.memory_size == 2 || theirs.memory_size == 4 || theirs.memory_size == 8;
          operand_sizes += sized;
          if (sized && insn.operand_size != theirs.memory_size) {
            differences.push_back("operand size " + std::to_string(insn.operand_size) + " vs " +
                                  std::to_string(theirs.memory_size));
          }
        }
        if (differences.empty()) continue;
        what.clear();
        const char* reason = nullptr;
        for (const std::string& difference : differences) {
          bool excused = false;
          for (const capstone_quirk& q : capstone_quirks) {
            if (difference.compare(0, strlen(q.aspect), q.aspect) == 0 &&
                std::count(legacy.begin(), legacy.begin() + before, q.prefix) != 0) {
              excused = true;
              reason = q.reason;
            }
          }
          if (!excused && what.empty()) what = difference;
        }
        if (what.empty()) {
          t.explain(reason);
          continue;
        }
        char key[128];
        snprintf(key, sizeof key, "%s map 4 %02x pp%d w%d: %s", f.name, op, pp, w, what.c_str());
        bytes both = input;
        both.insert(both.end(), legacy.begin(), legacy.end());
        t.add(key, both);
      }
    }
  });
  t.report();
  printf("%d operand sizes compared with capstone's memory operand\n", operand_sizes);
  for (const auto& [name, count] : per_form) printf("  %s: %d\n", name.c_str(), count);
  EXPECT_GT(t.compared, 10000);
  EXPECT_TRUE(t.unexplained.empty());
}

// Where the REX2 form behind a legacy prefix and capstone 4's REX form
// differ, and why. The same encodings differ without REX2 (the capstone
// test's known differences), except RET imm16.
struct rex2_difference {
  int map;  // 0 one-byte, 1 0F
  uint8_t first, last;
  uint8_t prefix;  // 0 for any of 66, F3, F2
  int w;           // -1 for both
  const char* aspect;
  const char* reason;
};

const rex2_difference rex2_differences[] = {
    {0, 0xc2, 0xc2, 0x66, 1, "length",
     "SDM vol. 2 and AMD APM vol. 3 RET near: the immediate is 16 bits whatever the operand size; capstone 4 reads a "
     "longer one after 66 REX.W (66 48 C2 iw), objdump 2.40 ends it after the 16-bit immediate as this decoder does"},
    {1, 0x78, 0x78, 0x66, -1, "length",
     "AMD APM vol. 4 EXTRQ xmm,imm8,imm8 (66 0F 78 /0 ib ib); capstone 4 decodes VMREAD"},
    {1, 0x78, 0x78, 0xf2, -1, "length",
     "AMD APM vol. 4 INSERTQ xmm,xmm,imm8,imm8 (F2 0F 78 /r ib ib); capstone 4 decodes VMREAD"},
    {1, 0xb9, 0xb9, 0, -1, "length", "SDM vol. 2 UD1 r32,r/m32 has ModRM; capstone 4 reads none"},
    {1, 0x71, 0x73, 0xf3, -1, "length",
     "SDM Table A-6 groups 12-14 have no F3 form; capstone 4 ignores the prefix and reads the MMX form's immediate"},
    {1, 0x71, 0x73, 0xf2, -1, "length",
     "SDM Table A-6 groups 12-14 have no F2 form; capstone 4 ignores the prefix and reads the MMX form's immediate"},
};

// REX2 behind 66, F3 and F2: every one-byte and 0F opcode the tables allow
// with REX2 under that prefix, in every ModRM shape and reg value, with W
// clear and set, against capstone 4's decoding of the same prefix, a REX
// byte with the same W, (0F,) the opcode and tail. The REX2 form is one
// byte longer than the REX form in the one-byte map and as long in the 0F
// map (D5 and its payload stand for REX and 0F). W gives a 64-bit operand
// size; 66 without W a 16-bit one.
TEST(InstructionDecoderApxCapstone, Rex2BehindLegacyPrefixesMatchesTheRexForm) {
  capstone cs(64);
  tally t;
  for (uint8_t prefix : {0x66, 0xf3, 0xf2}) {
    const uint32_t variant = last_prefix_id(prefix);
    for (int map = 0; map < 2; ++map) {
      for (int w = 0; w < 2; ++w) {
        for (int op = 0; op < 256; ++op) {
          const uint32_t attribute =
              map == 0 ? opcode_attribute(uint8_t(op)) : escape_attribute(uint8_t(op), variant, opcode_attribute(0x0f));
          if (attribute == 0 || (attribute & attr_no_rex2)) continue;
          if (map == 0 && (attribute & (attr_prefix_mask | attr_escape_mask))) continue;
          for (int reg = 0; reg < 8; ++reg) {
            for (const shape& s : modrm_shapes(reg)) {
              const decoder_test::rex_forms forms =
                  decoder_test::rex_and_rex2_forms({prefix}, map, w, uint8_t(op), s.tail);
              const bytes& rex_form = forms.rex;
              const bytes& rex2_form = forms.rex2;
              const outcome theirs = capstone_decode(cs, rex_form);
              if (!theirs.decoded) {
                ++t.unknown_to_capstone;
                continue;
              }
              ++t.compared;
              decoded_instruction insn;
              std::string what = decoder_test::rex2_against_rex_form(rex2_form, theirs.length, map, w, &insn);
              if (what.empty() && !w && prefix == 0x66 && insn.operand_size != 2) {
                what = "operand size " + std::to_string(insn.operand_size);
              }
              if (what.empty()) what = check_bounds(rex2_form, insn);
              if (what.empty()) continue;
              const rex2_difference* known = nullptr;
              for (const rex2_difference& k : rex2_differences) {
                if (!known && k.map == map && op >= k.first && op <= k.last && (k.prefix == 0 || k.prefix == prefix) &&
                    (k.w < 0 || k.w == w) && what.compare(0, strlen(k.aspect), k.aspect) == 0) {
                  known = &k;
                }
              }
              if (known) {
                t.explain(known->reason);
                continue;
              }
              char key[96];
              snprintf(key, sizeof key, "%02x REX2 map %d %02x w%d: %s", prefix, map, op, w, what.c_str());
              bytes both = rex2_form;
              both.insert(both.end(), rex_form.begin(), rex_form.end());
              t.add(key, both);
            }
          }
        }
      }
    }
  }
  t.report();
  EXPECT_GT(t.compared, 30000);
  EXPECT_TRUE(t.unexplained.empty());
}

// Encodings neither oracle knows, and the map-4 rows whose attributes
// changed, by hand: bytes, result, length, part sizes and operand size.
// Sources: Intel's APX architecture manual (EVEX map 4 table and
// instruction pages; REX2, JMPABS, PUSHP/POPP) and the instruction-set
// extensions reference (URDMSR/UWRMSR and the immediate forms of RDMSR
// and WRMSRNS, VEX and EVEX map 7).
TEST(InstructionDecoderApx, HandCheckedEncodings) {
  // EVEX map 7 (R X B R' and vvvv inverted, W0, L0): pp, the opcode, ModRM
  // C0 and an imm32.
  const auto evex_map7_imm32 = [](int pp, uint8_t op) {
    return bytes{0x62, 0xf7, uint8_t(0x7c | pp), 0x08, op, 0xc0, 1, 2, 3, 4};
  };
  const decoder_test::hand_checked rows[] = {
      // Map 4 with pp = 66: only forms with a 16-bit form, and WRUSS, ADCX,
      // MOVDIR64B.
      {"APX map 4 NP 65: no instruction (WRUSS is 66 only)", {0x62, 0xf4, 0x7c, 0x08, 0x65, 0x01}, -22},
      {"APX map 4 66 65: WRUSSD [rcx],eax", {0x62, 0xf4, 0x7d, 0x08, 0x65, 0x01}, 0, 6, 1, 0, 0, 0, 0, 4},
      {"APX map 4 66 8F: POP2 has no 16-bit form", {0x62, 0xf4, 0x7d, 0x18, 0x8f, 0xc1}, -22},
      {"APX map 4 66 F0: CRC32 Gy,Eb has no 16-bit form", {0x62, 0xf4, 0x7d, 0x08, 0xf0, 0xc1}, -22},
      {"APX map 4 66 F9: MOVDIRI has no 16-bit form", {0x62, 0xf4, 0x7d, 0x08, 0xf9, 0x01}, -22},
      {"APX map 4 66 88 W0: POPCNT r16,r/m16", {0x62, 0xf4, 0x7d, 0x08, 0x88, 0xc1}, 0, 6, 1, 0, 0, 0, 0, 2},
      {"APX map 4 66 F1 W0: CRC32 r32,r/m16", {0x62, 0xf4, 0x7d, 0x08, 0xf1, 0xc1}, 0, 6, 1, 0, 0, 0, 0, 2},
      {"APX map 4 NP F1 W1: CRC32 r64,r/m64", {0x62, 0xf4, 0xfc, 0x08, 0xf1, 0xc1}, 0, 6, 1, 0, 0, 0, 0, 8},
      {"APX map 4 8F /0 (ND): POP2 r64,r64", {0x62, 0xf4, 0x7c, 0x18, 0x8f, 0xc1}, 0, 6, 1, 0, 0, 0, 0, 8},
      {"APX map 4 FF /6 (ND): PUSH2 r64,r64", {0x62, 0xf4, 0x7c, 0x18, 0xff, 0xf1}, 0, 6, 1, 0, 0, 0, 0, 8},
      // Map 4 with F3 and F2.
      {"APX map 4 F3 F0: INVEPT rax,[rcx+disp8]", {0x62, 0xf4, 0x7e, 0x08, 0xf0, 0x41, 0x10}, 0, 7, 1, 0, 1, 0, 0, 4},
      {"APX map 4 F3 F1: INVVPID rax,[rip+disp32]",
       {0x62, 0xf4, 0x7e, 0x08, 0xf1, 0x05, 1, 2, 3, 4},
       0,
       10,
       1,
       0,
       4,
       0,
       0,
       4},
      {"APX map 4 F3 F2: INVPCID rax,[rsp]", {0x62, 0xf4, 0x7e, 0x08, 0xf2, 0x04, 0x24}, 0, 7, 1, 1, 0, 0, 0, 4},
      {"APX map 4 F2 40 (ZU): SETO r/m8 with zero upper", {0x62, 0xf4, 0x7f, 0x18, 0x40, 0xc0}, 0, 6, 1, 0, 0, 0, 0, 4},
      {"APX map 4 F2 4F: SETG [rax+disp32]", {0x62, 0xf4, 0x7f, 0x08, 0x4f, 0x80, 1, 2, 3, 4}, 0, 10, 1, 0, 4, 0, 0, 4},
      {"APX map 4 F2 F8 mod 3: URDMSR r64,r64", {0x62, 0xf4, 0x7f, 0x08, 0xf8, 0xc1}, 0, 6, 1, 0, 0, 0, 0, 4},
      {"APX map 4 F3 F8 mod 3: UWRMSR r64,r64", {0x62, 0xf4, 0x7e, 0x08, 0xf8, 0xc1}, 0, 6, 1, 0, 0, 0, 0, 4},
      // The EVEX promotions of SHA (NP D8-DD) and Key Locker (F3 D8,
      // DA-DF) were withdrawn from Intel's APX reference: refused.
      {"APX map 4 NP D9: no instruction (SHA1MSG1 not promoted)", {0x62, 0xf4, 0x7c, 0x08, 0xd9, 0xc1}, -22},
      {"APX map 4 F3 DC: no instruction (AESENC128KL not promoted)", {0x62, 0xf4, 0x7e, 0x08, 0xdc, 0x01}, -22},
      // Map 7: immediate forms of the MSR instructions, VEX and EVEX.
      {"ISE VEX map 7 F2 F6: RDMSR r64,imm32", {0xc4, 0xe7, 0x7b, 0xf6, 0xc0, 1, 2, 3, 4}, 0, 9, 1, 0, 0, 4, 0, 4},
      {"ISE VEX map 7 F3 F8: UWRMSR imm32,r64", {0xc4, 0xe7, 0x7a, 0xf8, 0xc0, 1, 2, 3, 4}, 0, 9, 1, 0, 0, 4, 0, 4},
      {"ISE EVEX map 7 F2 F8: URDMSR r64,imm32", evex_map7_imm32(3, 0xf8), 0, 10, 1, 0, 0, 4, 0, 4},
      {"ISE EVEX map 7 F3 F8: UWRMSR imm32,r64", evex_map7_imm32(2, 0xf8), 0, 10, 1, 0, 0, 4, 0, 4},
      {"ISE EVEX map 7 F2 F6: RDMSR r64,imm32", evex_map7_imm32(3, 0xf6), 0, 10, 1, 0, 0, 4, 0, 4},
      {"ISE EVEX map 7 F3 F6: WRMSRNS imm32,r64", evex_map7_imm32(2, 0xf6), 0, 10, 1, 0, 0, 4, 0, 4},
      {"ISE map 7 NP F8: no instruction", {0xc4, 0xe7, 0x78, 0xf8, 0xc0, 1, 2, 3, 4}, -22},
      {"ISE map 7 66 F6: no instruction", evex_map7_imm32(1, 0xf6), -22},
      // REX2 forms with no legacy counterpart.
      {"APX REX2 M0=0 W0 A1: JMPABS imm64", {0xd5, 0x00, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 11, 0, 0, 0, 4, 4, 4},
      {"APX REX2 W1 50: PUSHP r64", {0xd5, 0x08, 0x50}, 0, 3, 0, 0, 0, 0, 0, 8},
      {"APX REX2 W1 58: POPP r64", {0xd5, 0x09, 0x58}, 0, 3, 0, 0, 0, 0, 0, 8},
  };
  for (const auto& r : rows) EXPECT_EQ(decoder_test::hand_check(r), "") << r.source << ": " << hex(r.input);
}

// Every form's counterpart in every shape, W clear and set, each in a
// 32-byte slot of raw bytes, split by objdump; the map-4 form's length
// (with ND and NF clear and set) must be objdump's length less the bytes
// before the counterpart's opcode plus 4. This reaches the counterparts
// capstone 4 lacks (ENQCMD(S), MOVDIR64B, MOVDIRI, WRUSS, WRSS). Every
// form but the hand-checked ones must be compared at least once.
TEST(InstructionDecoderApxBinutils, Map4FormsMatchObjdumpsCounterpartLengths) {
  struct entry {
    const apx::form* f;
    bytes map4[4];  // ND, NF = 00 01 10 11
    int before;
  };
  std::vector<entry> entries;
  std::vector<bytes> slots;
  for_each_form_encoding([&](const apx::form& f, int op, int pp, int w, int, const shape& s) {
    entry e{&f, {}, 0};
    slots.push_back(counterpart(f, op, pp, w, s.tail, &e.before));
    for (int k = 0; k < 4; ++k) e.map4[k] = map4_form(op, pp, w, k >> 1, k & 1, s.tail);
    entries.push_back(e);
  });
  // objdump's length of each slot's first instruction, or objdump_bad
  const std::vector<int> theirs = decoder_test::objdump_slot_lengths(slots, 64);
  std::map<const apx::form*, int> per_form;
  std::map<std::string, std::string> unexplained;
  int compared = 0;
  size_t decoded = 0;
  for (size_t index = 0; index < entries.size(); ++index) {
    const int length = theirs[index];
    if (length == decoder_test::objdump_bad) continue;
    ++decoded;
    const entry& e = entries[index];
    const int expected = length - e.before + 4;
    for (const bytes& input : e.map4) {
      decoded_instruction insn;
      const int result = decode64(input, &insn);
      ++compared;
      ++per_form[e.f];
      if (result == 0 && insn.length == expected) continue;
      char kind[160];
      snprintf(kind, sizeof kind, "%s map 4 %02x: %d vs %d", e.f->name, input[4], result == 0 ? insn.length : result,
               expected);
      unexplained.emplace(kind, hex(input) + "(counterpart " + hex(slots[index]) + ")");
    }
  }
  printf("compared %d map-4 encodings with objdump's counterpart length (%zu of %zu counterparts decoded)\n", compared,
         decoded, entries.size());
  for (const apx::form& f : apx::apx_forms()) {
    printf("  %s: %d\n", f.name, per_form[&f]);
    if (f.hand_checked) {
      EXPECT_EQ(per_form[&f], 0) << f.name << ": objdump knows it, it needs no hand check";
    } else {
      EXPECT_GT(per_form[&f], 0) << f.name << ": objdump decodes no counterpart";
    }
  }
  for (const auto& [kind, example] : unexplained) ADD_FAILURE() << kind << " e.g. " << example;
}

}  // namespace
