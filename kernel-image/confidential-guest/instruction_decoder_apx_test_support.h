// The APX forms of EVEX map 4 and the legacy instruction each promotes,
// for the tests that hold the map-4 rows against capstone 4 and objdump
// through their legacy counterparts.
//
// Source: Intel's APX architecture manual, the table of EVEX map 4
// (promoted legacy and new instructions) and each instruction's page.
// Legacy counterparts: Intel SDM vol. 2 Tables A-2 (one-byte map), A-3
// (0F), A-4 (0F 38) and A-6 (group members).
//
// A map-4 form is EVEX (4 bytes), the opcode, then the counterpart's
// ModRM, SIB, displacement and immediate: its length is the counterpart's
// length less the bytes before the counterpart's opcode byte (66, F3 or
// F2, REX, the 0F, 0F 38 escapes) plus 4. EVEX.W stands for REX.W, and on
// the rows marked scalable EVEX.pp = 66 selects the 16-bit form, which is
// the counterpart behind a 66 prefix.
#pragma once

#include <stdint.h>

#include <vector>

namespace apx {

enum modrm_shape : uint8_t {
  register_form = 1,  // mod = 3
  memory_form = 2,    // mod 0-2
  any_form = register_form | memory_form,
};

// ModRM reg values a row covers, one bit each.
constexpr uint8_t all_regs = 0xff;
constexpr uint8_t reg(int r) { return uint8_t(1u << r); }

struct form {
  uint8_t first, last;               // map-4 opcodes; the counterpart's opcode moves with them
  uint8_t pp;                        // EVEX.pp: 0 none, 1 66, 2 F3, 3 F2
  uint8_t regs;                      // ModRM reg values
  uint8_t shapes;                    // modrm_shape bits
  bool scalable;                     // also at pp = 66: the 16-bit form, 66 before the counterpart
  std::vector<uint8_t> counterpart;  // legacy bytes through the opcode byte of `first`
  const char* name;
  // Empty when the counterpart is the same instruction in its legacy
  // encoding; else the nearest legacy form the row is held against.
  const char* nearest;
  // Neither capstone 4 nor binutils 2.40 knows the counterpart: the form
  // is checked by hand (instruction_decoder_apx_test.cpp).
  bool hand_checked = false;
};

inline const std::vector<form>& apx_forms() {
  static const std::vector<form> forms = {
      // Binary arithmetic: Eb,Gb Ev,Gv Gb,Eb Gv,Ev, new-destination (ND) and
      // no-flags (NF) forms.
      {0x00, 0x03, 0, all_regs, any_form, true, {0x00}, "ADD", ""},
      {0x08, 0x0b, 0, all_regs, any_form, true, {0x08}, "OR", ""},
      {0x10, 0x13, 0, all_regs, any_form, true, {0x10}, "ADC", ""},
      {0x18, 0x1b, 0, all_regs, any_form, true, {0x18}, "SBB", ""},
      {0x20, 0x23, 0, all_regs, any_form, true, {0x20}, "AND", ""},
      {0x28, 0x2b, 0, all_regs, any_form, true, {0x28}, "SUB", ""},
      {0x30, 0x33, 0, all_regs, any_form, true, {0x30}, "XOR", ""},
      {0x38,
       0x3b,
       0,
       all_regs,
       any_form,
       true,
       {0x38},
       "CCMPscc",
       "CMP with the same operands: the source condition and default flags sit in EVEX"},
      {0x24, 0x24, 0, all_regs, any_form, true, {0x0f, 0xa4}, "SHLD Ev,Gv,Ib", ""},
      {0x2c, 0x2c, 0, all_regs, any_form, true, {0x0f, 0xac}, "SHRD Ev,Gv,Ib", ""},
      {0x40,
       0x4f,
       0,
       all_regs,
       any_form,
       true,
       {0x0f, 0x40},
       "CMOVcc (ND) and CFCMOVcc (NF)",
       "CFCMOVcc is held against CMOVcc: same ModRM, a faulting-suppressed memory access"},
      {0x40,
       0x4f,
       3,
       all_regs,
       any_form,
       false,
       {0x0f, 0x90},
       "SETcc with zero upper",
       "SETcc: the zero-upper form clears the rest of the destination register"},
      {0x60, 0x60, 0, all_regs, memory_form, true, {0x0f, 0x38, 0xf0}, "MOVBE Gv,Mv", ""},
      {0x61, 0x61, 0, all_regs, memory_form, true, {0x0f, 0x38, 0xf1}, "MOVBE Mv,Gv", ""},
      {0x65, 0x65, 1, all_regs, memory_form, false, {0x66, 0x0f, 0x38, 0xf5}, "WRUSSD/Q", ""},
      {0x66, 0x66, 0, all_regs, memory_form, false, {0x0f, 0x38, 0xf6}, "WRSSD/Q", ""},
      {0x66, 0x66, 1, all_regs, any_form, false, {0x66, 0x0f, 0x38, 0xf6}, "ADCX", ""},
      {0x66, 0x66, 2, all_regs, any_form, false, {0xf3, 0x0f, 0x38, 0xf6}, "ADOX", ""},
      {0x69, 0x69, 0, all_regs, any_form, true, {0x69}, "IMUL Gv,Ev,Iz", ""},
      {0x6b, 0x6b, 0, all_regs, any_form, true, {0x6b}, "IMUL Gv,Ev,Ib", ""},
      // Group 1: ADD OR ADC SBB AND SUB XOR with an immediate; /7 is CCMPscc.
      {0x80, 0x80, 0, uint8_t(all_regs & ~reg(7)), any_form, true, {0x80}, "group 1 Eb,Ib", ""},
      {0x81, 0x81, 0, uint8_t(all_regs & ~reg(7)), any_form, true, {0x81}, "group 1 Ev,Iz", ""},
      {0x83, 0x83, 0, uint8_t(all_regs & ~reg(7)), any_form, true, {0x83}, "group 1 Ev,Ib", ""},
      {0x80, 0x80, 0, reg(7), any_form, true, {0x80}, "CCMPscc Eb,Ib", "CMP Eb,Ib (80 /7)"},
      {0x81, 0x81, 0, reg(7), any_form, true, {0x81}, "CCMPscc Ev,Iz", "CMP Ev,Iz (81 /7)"},
      {0x83, 0x83, 0, reg(7), any_form, true, {0x83}, "CCMPscc Ev,Ib", "CMP Ev,Ib (83 /7)"},
      {0x84, 0x85, 0, all_regs, any_form, true, {0x84}, "CTESTscc", "TEST with the same operands"},
      {0x88, 0x88, 0, all_regs, any_form, true, {0xf3, 0x0f, 0xb8}, "POPCNT", ""},
      {0x8f,
       0x8f,
       0,
       reg(0),
       register_form,
       false,
       {0x8f},
       "POP2",
       "POP r/m64 (8F /0): POP2 takes its second register from EVEX.vvvv"},
      {0xa5, 0xa5, 0, all_regs, any_form, true, {0x0f, 0xa5}, "SHLD Ev,Gv,CL", ""},
      {0xad, 0xad, 0, all_regs, any_form, true, {0x0f, 0xad}, "SHRD Ev,Gv,CL", ""},
      {0xaf, 0xaf, 0, all_regs, any_form, true, {0x0f, 0xaf}, "IMUL Gv,Ev", ""},
      // Group 2: ROL ROR RCL RCR SHL SHR SAR (/6 is blank in SDM Table A-6).
      {0xc0, 0xc1, 0, uint8_t(all_regs & ~reg(6)), any_form, true, {0xc0}, "group 2 with Ib", ""},
      {0xd0, 0xd3, 0, uint8_t(all_regs & ~reg(6)), any_form, true, {0xd0}, "group 2 by 1 and by CL", ""},
      {0xf0, 0xf0, 0, all_regs, any_form, false, {0xf2, 0x0f, 0x38, 0xf0}, "CRC32 Gy,Eb", ""},
      {0xf1, 0xf1, 0, all_regs, any_form, true, {0xf2, 0x0f, 0x38, 0xf1}, "CRC32 Gy,Ev", ""},
      {0xf0, 0xf0, 2, all_regs, memory_form, false, {0x66, 0x0f, 0x38, 0x80}, "INVEPT", ""},
      {0xf1, 0xf1, 2, all_regs, memory_form, false, {0x66, 0x0f, 0x38, 0x81}, "INVVPID", ""},
      {0xf2, 0xf2, 2, all_regs, memory_form, false, {0x66, 0x0f, 0x38, 0x82}, "INVPCID", ""},
      {0xf4, 0xf4, 0, all_regs, any_form, true, {0xf3, 0x0f, 0xbc}, "TZCNT", ""},
      {0xf5, 0xf5, 0, all_regs, any_form, true, {0xf3, 0x0f, 0xbd}, "LZCNT", ""},
      // Group 3: /0 is CTESTscc (TEST itself is not promoted), /2-/7 NOT
      // NEG MUL IMUL DIV IDIV.
      {0xf6, 0xf6, 0, reg(0), any_form, true, {0xf6}, "CTESTscc Eb,Ib", "TEST Eb,Ib (F6 /0)"},
      {0xf7, 0xf7, 0, reg(0), any_form, true, {0xf7}, "CTESTscc Ev,Iz", "TEST Ev,Iz (F7 /0)"},
      {0xf6, 0xf7, 0, uint8_t(all_regs & ~(reg(0) | reg(1))), any_form, true, {0xf6}, "group 3", ""},
      {0xf8, 0xf8, 1, all_regs, memory_form, false, {0x66, 0x0f, 0x38, 0xf8}, "MOVDIR64B", ""},
      {0xf8, 0xf8, 2, all_regs, memory_form, false, {0xf3, 0x0f, 0x38, 0xf8}, "ENQCMDS", ""},
      {0xf8, 0xf8, 3, all_regs, memory_form, false, {0xf2, 0x0f, 0x38, 0xf8}, "ENQCMD", ""},
      {0xf8, 0xf8, 2, all_regs, register_form, false, {0xf3, 0x0f, 0x38, 0xf8}, "UWRMSR r64,r64", "", true},
      {0xf8, 0xf8, 3, all_regs, register_form, false, {0xf2, 0x0f, 0x38, 0xf8}, "URDMSR r64,r64", "", true},
      {0xf9, 0xf9, 0, all_regs, memory_form, false, {0x0f, 0x38, 0xf9}, "MOVDIRI", ""},
      // Groups 4 and 5: INC DEC; PUSH2.
      {0xfe, 0xff, 0, reg(0) | reg(1), any_form, true, {0xfe}, "INC DEC", ""},
      {0xff,
       0xff,
       0,
       reg(6),
       register_form,
       false,
       {0xff},
       "PUSH2",
       "PUSH r/m64 (FF /6): PUSH2 takes its second register from EVEX.vvvv"},
  };
  return forms;
}

// Map-4 opcodes the tables accept where Intel's APX reference defines no
// instruction, with the reason. pps and regs are bit masks.
struct accepted_without_form {
  uint8_t first, last;
  uint8_t pps;  // bit per EVEX.pp value
  uint8_t regs;
  const char* reason;
};

constexpr uint8_t pp_bit(int pp) { return uint8_t(1u << pp); }

inline const std::vector<accepted_without_form>& accepted_without_forms() {
  static const std::vector<accepted_without_form> rows = {
      {0x80, 0x83, pp_bit(2) | pp_bit(3), all_regs,
       "a group row of a VEX/EVEX map is looked up in the plain table whatever p says (the decoder's rule for "
       "vex_attribute), so F3 and F2 do not refuse it"},
      {0xc0, 0xc1, pp_bit(2) | pp_bit(3), all_regs, "group row: p is not looked at"},
      {0xd0, 0xd3, pp_bit(2) | pp_bit(3), all_regs, "group row: p is not looked at"},
      {0xf6, 0xf7, pp_bit(2) | pp_bit(3), all_regs, "group row: p is not looked at"},
      {0xfe, 0xff, pp_bit(2) | pp_bit(3), all_regs, "group row: p is not looked at"},
      {0xc0, 0xc1, pp_bit(0) | pp_bit(1), reg(6),
       "group 2 /6 (blank in SDM Table A-6, SHL's alias in AMD's manual): the group's members come from the one-byte "
       "map's group table, which map 4 shares"},
      {0xd0, 0xd3, pp_bit(0) | pp_bit(1), reg(6), "group 2 /6: the group table is the one-byte map's"},
      {0xf6, 0xf7, pp_bit(0) | pp_bit(1), reg(1),
       "group 3 /1 (TEST's alias in AMD's manual): the group table is the one-byte map's"},
      {0xfe, 0xfe, pp_bit(0) | pp_bit(1), uint8_t(all_regs & ~(reg(0) | reg(1))),
       "group 4 has no member there: the group table is the one-byte map's"},
      {0xff, 0xff, pp_bit(0), uint8_t(reg(2) | reg(3) | reg(4) | reg(5) | reg(7)),
       "group 5: map 4 defines INC, DEC and PUSH2 only; the group table is the one-byte map's (CALL, JMP, PUSH)"},
      {0xff, 0xff, pp_bit(1), uint8_t(all_regs & ~(reg(0) | reg(1))),
       "group 5 at 66: only INC and DEC have a 16-bit form; the group table is the one-byte map's"},
      {0x8f, 0x8f, pp_bit(0), uint8_t(all_regs & ~reg(0)),
       "POP2 is 8F /0; 8F is no group in map 4, so the reg field is not looked at"},
  };
  return rows;
}

}  // namespace apx
