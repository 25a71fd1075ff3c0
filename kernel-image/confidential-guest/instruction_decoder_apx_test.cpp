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

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::string hex(const bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    snprintf(buf, sizeof buf, "%02x ", x);
    s += buf;
  }
  return s;
}

// ModRM/SIB/displacement shapes for one reg value (the capstone test's).
struct shape {
  apx::modrm_shape kind;
  bytes tail;
};

std::vector<shape> modrm_shapes(int reg) {
  const uint8_t r = uint8_t(reg << 3);
  return {
      {apx::register_form, {uint8_t(0xc1 | r)}},
      {apx::memory_form, {uint8_t(0x01 | r)}},                                // [reg]
      {apx::memory_form, {uint8_t(0x41 | r), 0x7f}},                          // [reg+disp8]
      {apx::memory_form, {uint8_t(0x81 | r), 0x78, 0x56, 0x34, 0x12}},        // [reg+disp32]
      {apx::memory_form, {uint8_t(0x04 | r), 0x88}},                          // SIB
      {apx::memory_form, {uint8_t(0x04 | r), 0x25, 0x78, 0x56, 0x34, 0x12}},  // SIB, no base: disp32
      {apx::memory_form, {uint8_t(0x05 | r), 0x78, 0x56, 0x34, 0x12}},        // RIP-relative disp32
      {apx::memory_form, {uint8_t(0x06 | r), 0x34, 0x12}},                    // [rsi]
  };
}

bytes filled(bytes b) {
  for (uint8_t f : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 0x09}) b.push_back(f);
  if (b.size() > 15) b.resize(15);
  return b;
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

int decode64(const bytes& input, decoded_instruction* insn) {
  bytes heap(input);
  return decode_instruction(insn, heap.data(), int(heap.size()), decode_mode_64);
}

// Each proper prefix gives -61 and the exact bytes the same answer.
std::string check_bounds(const bytes& input, const decoded_instruction& full) {
  for (int n = 0; n <= full.length; ++n) {
    bytes exact(input.begin(), input.begin() + n);
    decoded_instruction insn;
    const int result = decode_instruction(&insn, exact.data(), n, decode_mode_64);
    if (n < full.length && result != decode_error_short) return "bounds: prefix of " + std::to_string(n) + " bytes";
    if (n == full.length && (result != 0 || insn.length != full.length || insn.attribute != full.attribute)) {
      return "bounds: exact buffer";
    }
  }
  return "";
}

// Every map-4 opcode, pp and ModRM reg the decoder accepts has a form, or
// is listed as accepted without one; the decoder accepts every form in
// each shape it names. (The tables cannot tell register from memory
// forms: POP2 or MOVDIRI in the other shape is accepted too.)
TEST(InstructionDecoderApx, Map4FormsCoverWhatTheTablesAccept) {
  std::set<std::tuple<int, int, int>> named;   // op, pp, reg
  std::map<std::string, std::string> refused;  // form -> example
  for (const apx::form& f : apx::apx_forms()) {
    for (int op = f.first; op <= f.last; ++op) {
      for (int pp : pps_of(f)) {
        for (int reg = 0; reg < 8; ++reg) {
          if (!(f.regs & apx::reg(reg))) continue;
          for (const shape& s : modrm_shapes(reg)) {
            if (!(f.shapes & s.kind)) continue;
            named.insert({op, pp, reg});
            decoded_instruction insn;
            const bytes input = map4_form(op, pp, 0, 0, 0, s.tail);
            if (decode64(input, &insn) != 0)
              refused.emplace(f.name + (": map 4 " + hex({uint8_t(op)})) + "pp " + std::to_string(pp), hex(input));
          }
        }
      }
    }
  }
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

struct capstone {
  csh handle = 0;
  capstone() {
    EXPECT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &handle), CS_ERR_OK);
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  }
  ~capstone() { cs_close(&handle); }
};

struct outcome {
  bool decoded;
  int length, modrm, displacement, immediate;
  int memory_size;  // size of the memory operand, 0 without one
};

outcome capstone_decode(const capstone& cs, const bytes& input) {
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

struct tally {
  int compared = 0, known = 0, unknown_to_capstone = 0;
  int operand_sizes = 0;  // compared with a 2, 4 or 8-byte memory operand
  std::map<std::string, int> unexplained;
  std::map<std::string, std::string> example;
  std::map<std::string, int> known_by_reason;
  void explain(const char* reason) {
    ++known;
    ++known_by_reason[reason];
  }
  void add(const std::string& key, const bytes& input) {
    if (unexplained[key]++ == 0) example[key] = hex(input);
  }
  void report() const {
    printf("compared %d encodings, %d known differences, %d not known to capstone 4, %zu unexplained kinds\n", compared,
           known, unknown_to_capstone, unexplained.size());
    if (operand_sizes != 0) printf("%d operand sizes compared with capstone's memory operand\n", operand_sizes);
    for (const auto& [reason, count] : known_by_reason) printf("  known (x%d): %s\n", count, reason.c_str());
    for (const auto& [key, count] : unexplained) {
      printf("  %s (x%d) e.g. %s\n", key.c_str(), count, example.at(key).c_str());
    }
  }
};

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
  capstone cs;
  tally t;
  std::map<std::string, int> per_form;
  for (const apx::form& f : apx::apx_forms()) {
    for (int op = f.first; op <= f.last; ++op) {
      for (int pp : pps_of(f)) {
        for (int w = 0; w < 2; ++w) {
          for (int reg = 0; reg < 8; ++reg) {
            if (!(f.regs & apx::reg(reg))) continue;
            for (const shape& s : modrm_shapes(reg)) {
              if (!(f.shapes & s.kind)) continue;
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
                      differences.push_back("length " + std::to_string(insn.length) + " vs " +
                                            std::to_string(expected));
                    }
                    if (insn.displacement.nbytes != theirs.displacement) {
                      differences.push_back("displacement " + std::to_string(insn.displacement.nbytes) + " vs " +
                                            std::to_string(theirs.displacement));
                    }
                    if (theirs.modrm && insn.modrm.nbytes == 0) differences.push_back("modrm");
                    if (theirs.immediate != first && theirs.immediate != first + second) {
                      differences.push_back("immediate " + std::to_string(first) + "+" + std::to_string(second) +
                                            " vs " + std::to_string(theirs.immediate));
                    }
                    const bool sized = theirs.memory_size == 2 || theirs.memory_size == 4 || theirs.memory_size == 8;
                    t.operand_sizes += sized;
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
            }
          }
        }
      }
    }
  }
  t.report();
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
  capstone cs;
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
              bytes rex_form = {prefix, uint8_t(0x40 | (w << 3))};
              if (map == 1) rex_form.push_back(0x0f);
              rex_form.push_back(uint8_t(op));
              rex_form.insert(rex_form.end(), s.tail.begin(), s.tail.end());
              bytes rex2_form = {prefix, 0xd5, uint8_t((map << 7) | (w << 3)), uint8_t(op)};
              rex2_form.insert(rex2_form.end(), s.tail.begin(), s.tail.end());
              rex_form = filled(rex_form);
              rex2_form = filled(rex2_form);
              const outcome theirs = capstone_decode(cs, rex_form);
              if (!theirs.decoded) {
                ++t.unknown_to_capstone;
                continue;
              }
              ++t.compared;
              decoded_instruction insn;
              const int result = decode64(rex2_form, &insn);
              const int expected = theirs.length + (map == 0 ? 1 : 0);
              std::string what;
              if (result != 0) {
                what = "result " + std::to_string(result);
              } else if (insn.length != expected) {
                what = "length " + std::to_string(insn.length) + " vs " + std::to_string(expected);
              } else if (w && insn.operand_size != 8) {
                what = "operand size " + std::to_string(insn.operand_size);
              } else if (!w && prefix == 0x66 && insn.operand_size != 2) {
                what = "operand size " + std::to_string(insn.operand_size);
              } else {
                what = check_bounds(rex2_form, insn);
              }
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
// Sources: Intel's APX architecture specification (EVEX map 4 table and
// instruction pages; REX2, JMPABS, PUSHP/POPP) and the instruction-set
// extensions reference (URDMSR/UWRMSR and the immediate forms of RDMSR
// and WRMSRNS, VEX and EVEX map 7).
TEST(InstructionDecoderApx, HandCheckedEncodings) {
  struct row {
    const char* source;
    bytes input;
    int result;
    int length = 0, modrm = 0, sib = 0, displacement = 0, immediate = 0, immediate2 = 0, operand_size = 0;
  };
  const row rows[] = {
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
      {"ISE EVEX map 7 F2 F8: URDMSR r64,imm32",
       {0x62, 0xf7, 0x7f, 0x08, 0xf8, 0xc0, 1, 2, 3, 4},
       0,
       10,
       1,
       0,
       0,
       4,
       0,
       4},
      {"ISE EVEX map 7 F3 F8: UWRMSR imm32,r64",
       {0x62, 0xf7, 0x7e, 0x08, 0xf8, 0xc0, 1, 2, 3, 4},
       0,
       10,
       1,
       0,
       0,
       4,
       0,
       4},
      {"ISE EVEX map 7 F2 F6: RDMSR r64,imm32",
       {0x62, 0xf7, 0x7f, 0x08, 0xf6, 0xc0, 1, 2, 3, 4},
       0,
       10,
       1,
       0,
       0,
       4,
       0,
       4},
      {"ISE EVEX map 7 F3 F6: WRMSRNS imm32,r64",
       {0x62, 0xf7, 0x7e, 0x08, 0xf6, 0xc0, 1, 2, 3, 4},
       0,
       10,
       1,
       0,
       0,
       4,
       0,
       4},
      {"ISE map 7 NP F8: no instruction", {0xc4, 0xe7, 0x78, 0xf8, 0xc0, 1, 2, 3, 4}, -22},
      {"ISE map 7 66 F6: no instruction", {0x62, 0xf7, 0x7d, 0x08, 0xf6, 0xc0, 1, 2, 3, 4}, -22},
      // REX2 forms with no legacy counterpart.
      {"APX REX2 M0=0 W0 A1: JMPABS imm64", {0xd5, 0x00, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 11, 0, 0, 0, 4, 4, 4},
      {"APX REX2 W1 50: PUSHP r64", {0xd5, 0x08, 0x50}, 0, 3, 0, 0, 0, 0, 0, 8},
      {"APX REX2 W1 58: POPP r64", {0xd5, 0x09, 0x58}, 0, 3, 0, 0, 0, 0, 0, 8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.source) + ": " + hex(r.input));
    decoded_instruction insn;
    const int result = decode64(r.input, &insn);
    ASSERT_EQ(result, r.result);
    if (result != 0) {
      EXPECT_EQ(insn.attribute, 0u);
      continue;
    }
    EXPECT_EQ(insn.length, r.length);
    EXPECT_EQ(insn.modrm.nbytes, r.modrm);
    EXPECT_EQ(insn.sib.nbytes, r.sib);
    EXPECT_EQ(insn.displacement.nbytes, r.displacement);
    EXPECT_EQ(insn.immediate.nbytes, r.immediate);
    EXPECT_EQ(insn.immediate2.nbytes, r.immediate2);
    EXPECT_EQ(insn.operand_size, r.operand_size);
    EXPECT_EQ(check_bounds(r.input, insn), "");
  }
}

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

// Every form's counterpart in every shape, W clear and set, each in a
// 32-byte slot of raw bytes, split by objdump; the map-4 form's length
// (with ND and NF clear and set) must be objdump's length less the bytes
// before the counterpart's opcode plus 4. This reaches the counterparts
// capstone 4 lacks (ENQCMD(S), MOVDIR64B, MOVDIRI, WRUSS, WRSS). Every
// form but the hand-checked ones must be compared at least once.
TEST(InstructionDecoderApxBinutils, Map4FormsMatchObjdumpsCounterpartLengths) {
  constexpr size_t slot = 32;
  struct entry {
    const apx::form* f;
    bytes map4[4];  // ND, NF = 00 01 10 11
    int before;
  };
  std::vector<entry> entries;
  std::vector<bytes> slots;
  for (const apx::form& f : apx::apx_forms()) {
    for (int op = f.first; op <= f.last; ++op) {
      for (int pp : pps_of(f)) {
        for (int w = 0; w < 2; ++w) {
          for (int reg = 0; reg < 8; ++reg) {
            if (!(f.regs & apx::reg(reg))) continue;
            for (const shape& s : modrm_shapes(reg)) {
              if (!(f.shapes & s.kind)) continue;
              entry e{&f, {}, 0};
              slots.push_back(counterpart(f, op, pp, w, s.tail, &e.before));
              for (int k = 0; k < 4; ++k) e.map4[k] = map4_form(op, pp, w, k >> 1, k & 1, s.tail);
              entries.push_back(e);
            }
          }
        }
      }
    }
  }
  char dir_template[] = "/tmp/kimage-decoder-apx-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  {
    std::ofstream raw(dir + "/slots.bin", std::ios::binary);
    for (const bytes& b : slots) {
      bytes padded = b;
      padded.resize(slot, 0x90);
      raw.write(reinterpret_cast<const char*>(padded.data()), std::streamsize(padded.size()));
    }
  }
  std::istringstream lines(run("objdump -D -b binary -m i386:x86-64 --insn-width=16 " + dir + "/slots.bin"));
  run("rm -rf " + dir);
  std::map<size_t, int> theirs;  // slot -> objdump's length of its first instruction
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon) continue;
    const size_t address = std::stoul(line.substr(0, colon), nullptr, 16);
    if (address % slot != 0 || line.find("(bad)") != std::string::npos) continue;
    const size_t start = colon + 2, end = line.find('\t', start);
    std::istringstream hex_bytes(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string byte;
    int count = 0;
    while (hex_bytes >> byte) ++count;
    theirs[address / slot] = count;
  }
  std::map<const apx::form*, int> per_form;
  std::map<std::string, std::string> unexplained;
  int compared = 0;
  for (const auto& [index, length] : theirs) {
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
         theirs.size(), entries.size());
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
