// Attribute tables of the instruction decoder and their lookups.
//
// Each opcode table is written as rows (one opcode or a range, with the
// attribute bits it carries; rows that name the same opcode add their
// bits) and turned into 256 constant words at compile time. The lookup
// structures hold table numbers, not addresses: everything here is
// read-only data that needs no relocation and nothing is filled at run
// time. Every lookup reads at most two tables (an index, then a table).
//
// Sources, named on each table: Intel SDM volume 2 appendix A (opcode
// maps, A-2 one-byte, A-3 0F, A-4 0F 38, A-5 0F 3A, A-6 group members) and
// the instruction pages it points to; Intel's APX architecture
// reference (promoted legacy map 4, REX2, the opcodes REX2 may not
// precede); Intel's AVX512-FP16 architecture reference (EVEX maps 5
// and 6) and the instruction-set extensions reference (AMX, AVX-VNNI,
// immediate-form MSR access in VEX map 7); AMD APM volume 3 appendix A
// (SSE4a, FMA4, XOP maps 8, 9 and 10 and their groups).
#include "instruction_decoder.h"

namespace {

struct row {
  uint8_t first;
  uint8_t last;
  uint32_t attribute;
};

struct opcode_table {
  uint32_t word[256];
};

struct group_table {
  uint32_t word[8];
};

template <unsigned n>
constexpr opcode_table build(const row (&rows)[n]) {
  opcode_table table{};
  for (const row& r : rows) {
    for (unsigned byte = r.first; byte <= r.last; ++byte) table.word[byte] |= r.attribute;
  }
  return table;
}

// A variant table of an escape map: its own rows, and where it has no word
// for an opcode whose plain form is a legacy instruction with variants,
// that plain form without VEX (a 66, F3 or F2 the opcode does not define
// is decoded as the plain instruction, as binutils and capstone do).
template <unsigned n>
constexpr opcode_table build_variant(const opcode_table& plain, const row (&rows)[n]) {
  opcode_table table = build(rows);
  constexpr uint32_t not_legacy = attr_vex_only | attr_evex_only;
  for (unsigned byte = 0; byte < 256; ++byte) {
    uint32_t word = plain.word[byte];
    if (table.word[byte] == 0 && (word & attr_variant) && !(word & not_legacy)) {
      table.word[byte] = word & ~(attr_variant | attr_vex);
    }
  }
  return table;
}

// Shorthands for the attribute bits.
constexpr uint32_t M = attr_modrm;
constexpr uint32_t IB = immediate_byte << attr_immediate_shift;
constexpr uint32_t IW = immediate_word << attr_immediate_shift;
constexpr uint32_t ID = immediate_dword << attr_immediate_shift;
constexpr uint32_t AP = immediate_far_pointer << attr_immediate_shift;
constexpr uint32_t IZ = immediate_word_or_dword << attr_immediate_shift;
constexpr uint32_t IV = immediate_by_operand_size << attr_immediate_shift;
constexpr uint32_t D64 = attr_force64;
constexpr uint32_t I2 = attr_immediate2;
constexpr uint32_t MO = attr_memory_offset;
constexpr uint32_t VAR = attr_variant;
constexpr uint32_t VX = attr_vex;
constexpr uint32_t VO = attr_vex | attr_vex_only;   // VEX or EVEX, no legacy form
constexpr uint32_t EO = attr_vex | attr_evex_only;  // EVEX only
constexpr uint32_t NR2 = attr_no_rex2;
constexpr uint32_t RM = attr_register_modrm;
constexpr uint32_t ES = attr_evex_scalable;
constexpr uint32_t LI = attr_legacy_immediate;
constexpr uint32_t P(uint32_t id) { return id; }
constexpr uint32_t ESC(uint32_t id) { return id << attr_escape_shift; }
constexpr uint32_t G(uint32_t id) { return id << attr_group_shift; }

// ---- One-byte map: SDM vol. 2 Table A-2; REX2 rows: APX 3.1.2.1 --------
constexpr row one_byte_rows[] = {
    // ADD OR ADC SBB AND SUB XOR CMP: Eb,Gb Ev,Gv Gb,Eb Gv,Ev AL,Ib rAX,Iz
    {0x00, 0x03, M},
    {0x04, 0x04, IB},
    {0x05, 0x05, IZ},
    {0x08, 0x0b, M},
    {0x0c, 0x0c, IB},
    {0x0d, 0x0d, IZ},
    {0x10, 0x13, M},
    {0x14, 0x14, IB},
    {0x15, 0x15, IZ},
    {0x18, 0x1b, M},
    {0x1c, 0x1c, IB},
    {0x1d, 0x1d, IZ},
    {0x20, 0x23, M},
    {0x24, 0x24, IB},
    {0x25, 0x25, IZ},
    {0x28, 0x2b, M},
    {0x2c, 0x2c, IB},
    {0x2d, 0x2d, IZ},
    {0x30, 0x33, M},
    {0x34, 0x34, IB},
    {0x35, 0x35, IZ},
    {0x38, 0x3b, M},
    {0x3c, 0x3c, IB},
    {0x3d, 0x3d, IZ},
    {0x0f, 0x0f, ESC(1)},  // two-byte escape
    {0x26, 0x26, P(prefix_es)},
    {0x2e, 0x2e, P(prefix_cs)},
    {0x36, 0x36, P(prefix_ss)},
    {0x3e, 0x3e, P(prefix_ds)},
    {0x40, 0x4f, P(prefix_rex) | NR2},  // REX (INC/DEC outside 64-bit mode)
    {0x50, 0x5f, D64},                  // PUSH/POP r64
    {0x62, 0x62, P(prefix_evex) | M},   // EVEX (BOUND Gv,Ma outside 64-bit mode)
    {0x63, 0x63, M},                    // MOVSXD / ARPL
    {0x64, 0x64, P(prefix_fs)},
    {0x65, 0x65, P(prefix_gs)},
    {0x66, 0x66, P(prefix_operand_size)},
    {0x67, 0x67, P(prefix_address_size)},
    {0x68, 0x68, IZ | D64},        // PUSH Iz
    {0x69, 0x69, M | IZ},          // IMUL Gv,Ev,Iz
    {0x6a, 0x6a, IB | D64},        // PUSH Ib
    {0x6b, 0x6b, M | IB},          // IMUL Gv,Ev,Ib
    {0x70, 0x7f, IB | D64 | NR2},  // Jcc Jb
    {0x80, 0x80, M | IB | G(1)},
    {0x81, 0x81, M | IZ | G(1)},
    {0x82, 0x83, M | IB | G(1)},                   // group 1
    {0x84, 0x8e, M},                               // TEST XCHG MOV LEA MOV Sw
    {0x8f, 0x8f, P(prefix_xop) | G(2) | M | D64},  // XOP / group 1A (POP Ev)
    {0x9a, 0x9a, AP},                              // CALLF Ap
    {0x9c, 0x9d, D64},                             // PUSHF/POPF
    {0xa0, 0xa3, MO},                              // MOV AL/rAX <-> Ob/Ov
    {0xa0, 0xaf, NR2},                             // row A
    {0xa8, 0xa8, IB},
    {0xa9, 0xa9, IZ},             // TEST AL,Ib / rAX,Iz
    {0xb0, 0xb7, IB},             // MOV r8,Ib
    {0xb8, 0xbf, IV},             // MOV r,Iv
    {0xc0, 0xc1, M | IB | G(3)},  // shift group 2, Ib
    {0xc2, 0xc2, IW | D64},
    {0xc3, 0xc3, D64},                 // RET near
    {0xc4, 0xc4, P(prefix_vex3) | M},  // three-byte VEX (LES outside 64-bit mode)
    {0xc5, 0xc5, P(prefix_vex2) | M},  // two-byte VEX (LDS outside 64-bit mode)
    {0xc6, 0xc6, M | G(4)},
    {0xc7, 0xc7, M | G(5)},             // group 11
    {0xc8, 0xc8, IW | I2},              // ENTER Iw,Ib
    {0xc9, 0xc9, D64},                  // LEAVE
    {0xca, 0xca, IW},                   // RETF Iw
    {0xcd, 0xcd, IB},                   // INT Ib
    {0xd0, 0xd3, M | G(3)},             // shift group 2
    {0xd4, 0xd4, IB},                   // AAM
    {0xd5, 0xd5, P(prefix_rex2) | IB},  // REX2 (AAD outside 64-bit mode)
    {0xd8, 0xdf, M},                    // x87 escapes
    {0xe0, 0xe3, IB | D64},             // LOOPNE LOOPE LOOP JrCXZ
    {0xe4, 0xe7, IB},                   // IN/OUT with Ib port
    {0xe8, 0xe9, IZ | D64},             // CALL/JMP Jz
    {0xea, 0xea, AP},                   // JMPF Ap
    {0xeb, 0xeb, IB | D64},             // JMP Jb
    {0xe0, 0xef, NR2},                  // row E
    {0xf0, 0xf0, P(prefix_lock)},
    {0xf2, 0xf2, P(prefix_repne)},
    {0xf3, 0xf3, P(prefix_rep)},
    {0xf6, 0xf6, M | G(6)},
    {0xf7, 0xf7, M | G(7)},  // unary group 3
    {0xfe, 0xfe, M | G(8)},
    {0xff, 0xff, M | G(9)},  // groups 4 and 5
};

// ---- 0F map: SDM vol. 2 Table A-3 (AMD APM vol. 3 A-4 for SSE4a) -------
// Opcodes with a mandatory-prefix form carry VAR in the plain table; their
// 66, F3 and F2 tables then hold every form the prefix selects.
constexpr row map_0f_rows[] = {
    {0x00, 0x00, M | G(10)},
    {0x01, 0x01, M | G(11)},     // groups 6 and 7
    {0x02, 0x03, M},             // LAR LSL
    {0x0d, 0x0d, M | G(12)},     // PREFETCHW group
    {0x0f, 0x0f, M | IB},        // 3DNow!: ModRM, then the suffix byte
    {0x10, 0x17, M | VX | VAR},  // MOVUPS .. MOVHPS
    {0x18, 0x18, M | G(13)},     // group 16 (prefetch hints)
    {0x19, 0x1b, M},
    {0x1d, 0x1d, M},
    {0x1f, 0x1f, M},  // hint NOPs, MPX
    {0x1c, 0x1c, M | G(14)},
    {0x1e, 0x1e, M | G(15)},
    {0x20, 0x23, M | RM},  // MOV Rd,Cd / Rd,Dd / Cd,Rd / Dd,Rd
    {0x28, 0x29, M | VX | VAR},
    {0x2a, 0x2a, M | VAR},
    {0x2b, 0x2b, M | VX | VAR},
    {0x2c, 0x2d, M | VAR},
    {0x2e, 0x2f, M | VX | VAR},
    {0x30, 0x3f, NR2},  // row 3: WRMSR RDTSC RDMSR RDPMC SYSENTER SYSEXIT GETSEC
    {0x38, 0x38, ESC(2)},
    {0x3a, 0x3a, ESC(3)},
    {0x40, 0x4f, M | VAR},  // CMOVcc
    {0x41, 0x42, VX},
    {0x44, 0x47, VX},
    {0x4a, 0x4b, VX},            // mask-register ops (VEX)
    {0x50, 0x5f, M | VX | VAR},  // SSE arithmetic
    {0x60, 0x6b, M | VAR},
    {0x6c, 0x6d, VAR},
    {0x6e, 0x6f, M | VAR},  // MMX / SSE2 integer
    {0x70, 0x70, M | IB | VAR},
    {0x71, 0x71, M | G(16)},
    {0x72, 0x72, M | G(17)},
    {0x73, 0x73, M | G(18)},  // groups 12-14
    {0x74, 0x76, M | VAR},
    {0x77, 0x77, VX},            // EMMS / VZEROUPPER / VZEROALL
    {0x78, 0x79, M | VX | VAR},  // VMREAD VMWRITE; SSE4a; EVEX conversions
    {0x7a, 0x7d, VAR},
    {0x7e, 0x7f, M | VAR},
    {0x80, 0x8f, IZ | D64 | NR2},  // Jcc Jz
    {0x90, 0x9f, M},               // SETcc
    {0x90, 0x93, VX | VAR},
    {0x98, 0x99, VX | VAR},  // KMOV KORTEST KTEST (VEX)
    {0xa0, 0xa1, D64},       // PUSH/POP FS
    {0xa3, 0xa3, M},
    {0xa4, 0xa4, M | IB},
    {0xa5, 0xa5, M},  // BT SHLD
    {0xa6, 0xa6, M | G(19)},
    {0xa7, 0xa7, M | G(20)},  // padlock (VIA)
    {0xa8, 0xa9, D64},        // PUSH/POP GS
    {0xab, 0xab, M},
    {0xac, 0xac, M | IB},
    {0xad, 0xad, M},          // BTS SHRD
    {0xae, 0xae, M | G(21)},  // group 15
    {0xaf, 0xaf, M},          // IMUL
    {0xb0, 0xb7, M},          // CMPXCHG LSS BTR LFS LGS MOVZX
    {0xb8, 0xb8, VAR},        // JMPE / POPCNT
    {0xb9, 0xb9, M | G(22)},
    {0xba, 0xba, M | IB | G(23)},  // UD1, group 8
    {0xbb, 0xbb, M},
    {0xbc, 0xbd, M | VAR},
    {0xbe, 0xbf, M},  // BTC BSF/TZCNT BSR/LZCNT MOVSX
    {0xc0, 0xc1, M},  // XADD
    {0xc2, 0xc2, M | IB | VX | VAR},
    {0xc3, 0xc3, M},  // CMPPS, MOVNTI
    {0xc4, 0xc5, M | IB | VAR},
    {0xc6, 0xc6, M | IB | VX | VAR},  // PINSRW PEXTRW SHUFPS
    {0xc7, 0xc7, M | G(24)},          // group 9
    {0xd0, 0xd0, VAR},
    {0xd1, 0xd5, M | VAR},
    {0xd6, 0xd6, VAR},
    {0xd7, 0xdf, M | VAR},
    {0xe0, 0xe5, M | VAR},
    {0xe6, 0xe6, VAR},
    {0xe7, 0xef, M | VAR},
    {0xf0, 0xf0, VAR},
    {0xf1, 0xfe, M | VAR},
    {0xff, 0xff, M},  // UD0
};

constexpr row map_0f_66_rows[] = {
    {0x10, 0x17, M | VX},      {0x28, 0x29, M | VX},
    {0x2a, 0x2a, M},           {0x2b, 0x2b, M | VX},
    {0x2c, 0x2d, M},           {0x2e, 0x2f, M | VX},
    {0x40, 0x4f, M},           {0x41, 0x42, VX},
    {0x44, 0x47, VX},          {0x4a, 0x4b, VX},  // CMOVcc r16, KANDB ..
    {0x50, 0x51, M | VX},      {0x54, 0x5f, M | VX},
    {0x60, 0x6f, M | VX},      {0x70, 0x70, M | IB | VX},
    {0x74, 0x76, M | VX},      {0x78, 0x78, M | IB | I2 | LI | VX},  // EXTRQ xmm,Ib,Ib (AMD SSE4a); VCVTTPS2UQQ
    {0x79, 0x79, M | VX},                                            // EXTRQ xmm,xmm
    {0x7a, 0x7b, M | EO},                                            // VCVTTPS2QQ VCVTPS2QQ
    {0x7c, 0x7f, M | VX},                                            // HADDPD HSUBPD MOVD/Q MOVDQA
    {0x90, 0x93, M | VX},      {0x98, 0x99, M | VX},
    {0xbc, 0xbd, M},  // BSF/BSR r16
    {0xc2, 0xc2, M | IB | VX}, {0xc4, 0xc6, M | IB | VX},
    {0xd0, 0xdf, M | VX},      {0xe0, 0xef, M | VX},
    {0xf1, 0xfe, M | VX},
};

constexpr row map_0f_f3_rows[] = {
    {0x10, 0x12, M | VX},      {0x16, 0x16, M | VX},  // MOVSS MOVSLDUP MOVSHDUP
    {0x2a, 0x2a, M | VX},      {0x2b, 0x2b, M},       // CVTSI2SS, MOVNTSS (AMD)
    {0x2c, 0x2d, M | VX},                             // CVTTSS2SI CVTSS2SI
    {0x40, 0x4f, M},                                  // CMOVcc (prefix ignored)
    {0x51, 0x53, M | VX},      {0x58, 0x5f, M | VX}, {0x6f, 0x6f, M | VX}, {0x70, 0x70, M | IB | VX},  // MOVDQU PSHUFHW
    {0x78, 0x79, M | VX},                             // VCVTTSS2USI VCVTSS2USI (EVEX); legacy ignores F3
    {0x7a, 0x7b, M | EO},                             // VCVTUDQ2PD VCVTUSI2SS
    {0x7e, 0x7f, M | VX},                             // MOVQ MOVDQU
    {0x90, 0x93, M | VX},      {0x98, 0x99, M | VX},  // SETcc
    {0xb8, 0xb8, M},           {0xbc, 0xbd, M},       // POPCNT TZCNT LZCNT
    {0xc2, 0xc2, M | IB | VX}, {0xd6, 0xd6, M},       // MOVQ2DQ
    {0xe6, 0xe6, M | VX},                             // CVTDQ2PD
};

constexpr row map_0f_f2_rows[] = {
    {0x10, 0x12, M | VX},  // MOVSD MOVDDUP
    {0x2a, 0x2a, M | VX},
    {0x2b, 0x2b, M},  // CVTSI2SD, MOVNTSD (AMD)
    {0x2c, 0x2d, M | VX},
    {0x40, 0x4f, M},
    {0x51, 0x51, M | VX},
    {0x58, 0x5a, M | VX},
    {0x5c, 0x5f, M | VX},
    {0x6f, 0x6f, M | VX},                 // VMOVDQU8/16 (EVEX); legacy MOVQ mm ignores F2
    {0x70, 0x70, M | IB | VX},            // PSHUFLW
    {0x78, 0x78, M | IB | I2 | LI | VX},  // INSERTQ xmm,xmm,Ib,Ib (AMD SSE4a); VCVTTSD2USI
    {0x79, 0x79, M | VX},                 // INSERTQ xmm,xmm
    {0x7a, 0x7b, M | EO},                 // VCVTUDQ2PS VCVTUSI2SD
    {0x7c, 0x7d, M | VX},                 // HADDPS HSUBPS
    {0x7f, 0x7f, M | VX},                 // VMOVDQU8/16 (EVEX); legacy MOVQ mm ignores F2
    {0x90, 0x93, M | VX},
    {0x98, 0x99, M | VX},
    {0xbc, 0xbd, M},
    {0xc2, 0xc2, M | IB | VX},
    {0xd0, 0xd0, M | VX},
    {0xd6, 0xd6, M},
    {0xe6, 0xe6, M | VX},
    {0xf0, 0xf0, M | VX},  // ADDSUBPS MOVDQ2Q CVTPD2DQ LDDQU
};

// ---- 0F 38 map: SDM vol. 2 Table A-4 -----------------------------------
constexpr row map_0f38_rows[] = {
    {0x00, 0xff, VAR},
    {0x00, 0x0b, M},
    {0x1c, 0x1e, M},       // SSSE3 on MMX registers
    {0x49, 0x49, M | VO},  // LDTILECFG / TILERELEASE (AMX)
    {0x50, 0x51, M | VO},  // VPDPBUUD VPDPBUUDS (AVX-VNNI-INT8)
    {0x5e, 0x5e, M | VO},  // TDPBUUD
    {0xb0, 0xb0, M | VO},  // VCVTNEOPH2PS (AVX-NE-CONVERT)
    {0xc6, 0xc6, M | G(25) | EO},
    {0xc7, 0xc7, M | G(26) | EO},  // gather/scatter prefetch
    {0xc8, 0xcd, M},               // SHA
    {0xf0, 0xf1, M},               // MOVBE
    {0xf2, 0xf2, M | VO},          // ANDN
    {0xf3, 0xf3, M | G(27) | VO},  // BLSR BLSMSK BLSI
    {0xf5, 0xf5, M | VO},          // BZHI
    {0xf6, 0xf6, M},               // WRSSD/Q
    {0xf7, 0xf7, M | VO},          // BEXTR
    {0xf9, 0xf9, M},               // MOVDIRI
    {0xfc, 0xfc, M},               // AADD
};

constexpr row map_0f38_66_rows[] = {
    {0x00, 0x0b, M | VX},
    {0x0c, 0x0f, M | VO},
    {0x10, 0x12, M | VX},
    {0x13, 0x13, M | VO},
    {0x14, 0x15, M | VX},
    {0x16, 0x16, M | VO},
    {0x17, 0x17, M | VX},
    {0x18, 0x1a, M | VO},
    {0x1b, 0x1b, M | EO},
    {0x1c, 0x1e, M | VX},
    {0x1f, 0x1f, M | EO},
    {0x20, 0x25, M | VX},
    {0x26, 0x27, M | EO},
    {0x28, 0x2b, M | VX},
    {0x2c, 0x2f, M | VO},
    {0x30, 0x35, M | VX},
    {0x36, 0x36, M | VO},
    {0x37, 0x3f, M | VX},
    {0x40, 0x41, M | VX},
    {0x42, 0x44, M | EO},
    {0x45, 0x47, M | VO},
    {0x49, 0x49, M | VO},  // STTILECFG
    {0x5e, 0x5e, M | VO},  // TDPBUSD
    {0x4b, 0x4b, M | VO},
    {0x4c, 0x4f, M | EO},
    {0x50, 0x53, M | VO},
    {0x54, 0x55, M | EO},
    {0x58, 0x5a, M | VO},
    {0x5b, 0x5b, M | EO},
    {0x62, 0x66, M | EO},
    {0x70, 0x73, M | EO},
    {0x75, 0x77, M | EO},
    {0x78, 0x79, M | VO},
    {0x7a, 0x7f, M | EO},
    {0x80, 0x82, M},  // INVEPT INVVPID INVPCID
    {0x83, 0x83, M | EO},
    {0x88, 0x8b, M | EO},
    {0x8c, 0x8c, M | VO},
    {0x8d, 0x8d, M | EO},
    {0x8e, 0x8e, M | VO},
    {0x8f, 0x8f, M | EO},
    {0x90, 0x93, M | VO},
    {0x96, 0x9f, M | VO},
    {0xa0, 0xa3, M | EO},
    {0xa6, 0xaf, M | VO},
    {0xb0, 0xb1, M | VO},  // VCVTNEEPH2PS VBCSTNESH2PS (AVX-NE-CONVERT)
    {0xb4, 0xb5, M | VO},
    {0xb6, 0xbf, M | VO},
    {0xc4, 0xc4, M | EO},
    {0xc6, 0xc6, M | G(25) | EO},
    {0xc7, 0xc7, M | G(26) | EO},
    {0xc8, 0xcd, M | VX},  // VEXP2 VRCP28 VRSQRT28 (EVEX); legacy SHA ignores 66
    {0xcf, 0xcf, M | VX},  // GF2P8MULB
    {0xdb, 0xdf, M | VX},  // AES
    {0xe0, 0xef, M | VO},  // CMPccXADD
    {0xf0, 0xf1, M},
    {0xf5, 0xf6, M},
    {0xf8, 0xf8, M},       // MOVBE WRUSS ADCX MOVDIR64B
    {0xf7, 0xf7, M | VO},  // SHLX
    {0xfc, 0xfc, M},       // AAND
};

constexpr row map_0f38_f3_rows[] = {
    {0x10, 0x15, M | EO}, {0x20, 0x2a, M | EO}, {0x30, 0x35, M | EO},
    {0x38, 0x3a, M | EO}, {0x4b, 0x4b, M | VO},  // TILESTORED
    {0x50, 0x51, M | VO},                        // VPDPBSUD VPDPBSUDS
    {0x52, 0x52, M | EO}, {0x72, 0x72, M | VO},  // VDPBF16PS; VCVTNEPS2BF16 (EVEX; VEX: AVX-NE-CONVERT)
    {0xb0, 0xb1, M | VO},                        // VCVTNEEBF162PS VBCSTNEBF162PS (AVX-NE-CONVERT)
    {0x5c, 0x5c, M | VO}, {0x5e, 0x5e, M | VO},  // TDPBF16PS TDPBSUD
    {0xd8, 0xd8, M},      {0xdc, 0xdf, M},       // Key Locker
    {0xf5, 0xf5, M | VO}, {0xf7, 0xf7, M | VO},  // PEXT SARX
    {0xf6, 0xf6, M},                             // ADOX
    {0xf8, 0xf8, M},                             // ENQCMDS
    {0xfa, 0xfb, M},                             // ENCODEKEY128/256
    {0xfc, 0xfc, M},                             // AXOR
};

constexpr row map_0f38_f2_rows[] = {
    {0x49, 0x49, M | VO}, {0x4b, 0x4b, M | VO}, {0x50, 0x51, M | VO}, {0x5c, 0x5c, M | VO},
    {0x5e, 0x5e, M | VO}, {0x52, 0x53, M | EO}, {0x68, 0x68, M | EO}, {0x72, 0x72, M | EO},
    {0x9a, 0x9b, M | EO}, {0xaa, 0xab, M | EO}, {0xf0, 0xf1, M},  // CRC32
    {0xb0, 0xb0, M | VO},                                         // VCVTNEOBF162PS (AVX-NE-CONVERT)
    {0xf5, 0xf7, M | VO},                                         // PDEP MULX SHRX
    {0xf8, 0xf8, M},                                              // ENQCMD
    {0xfc, 0xfc, M},                                              // AOR
};

// ---- 0F 3A map: SDM vol. 2 Table A-5 (every opcode takes Ib) -----------
constexpr row map_0f3a_rows[] = {
    {0x00, 0xff, VAR},         {0x08, 0x08, M | IB | EO}, {0x0a, 0x0a, M | IB | EO},  // VRNDSCALEPH VRNDSCALESH
    {0x26, 0x27, M | IB | EO}, {0x56, 0x57, M | IB | EO},                             // FP16 forms
    {0x66, 0x67, M | IB | EO}, {0xc2, 0xc2, M | IB | EO}, {0x0f, 0x0f, M | IB},       // PALIGNR mm
    {0xcc, 0xcc, M | IB},                                                             // SHA1RNDS4
};

constexpr row map_0f3a_66_rows[] = {
    {0x00, 0x02, M | IB | VO}, {0x03, 0x03, M | IB | EO}, {0x04, 0x06, M | IB | VO},
    {0x08, 0x0f, M | IB | VX}, {0x14, 0x17, M | IB | VX}, {0x18, 0x19, M | IB | VO},
    {0x1a, 0x1b, M | IB | EO}, {0x1d, 0x1d, M | IB | VO}, {0x1e, 0x1f, M | IB | EO},
    {0x20, 0x22, M | IB | VX}, {0x23, 0x23, M | IB | EO}, {0x25, 0x27, M | IB | EO},
    {0x30, 0x33, M | IB | VO}, {0x38, 0x39, M | IB | VO}, {0x3a, 0x3b, M | IB | EO},
    {0x3e, 0x3f, M | IB | EO}, {0x40, 0x42, M | IB | VX}, {0x43, 0x43, M | IB | EO},
    {0x44, 0x44, M | IB | VX}, {0x46, 0x46, M | IB | VO}, {0x48, 0x4c, M | IB | VO},
    {0x50, 0x51, M | IB | EO}, {0x54, 0x57, M | IB | EO}, {0x5c, 0x5f, M | IB | VO},  // FMA4 (AMD)
    {0x60, 0x63, M | IB | VX}, {0x66, 0x67, M | IB | EO}, {0x68, 0x6f, M | IB | VO},
    {0x70, 0x73, M | IB | EO}, {0x78, 0x7f, M | IB | VO}, {0xce, 0xcf, M | IB | VX},
    {0xdf, 0xdf, M | IB | VX},
};

constexpr row map_0f3a_f3_rows[] = {
    {0xc2, 0xc2, M | IB | EO},  // VCMPSH (AVX512-FP16)
    {0xf0, 0xf0, M | IB},       // HRESET
};

constexpr row map_0f3a_f2_rows[] = {
    {0xf0, 0xf0, M | IB | VO},  // RORX
};

// ---- EVEX map 4: APX promoted legacy instructions ----------------------
// Intel APX architecture manual, the EVEX map 4 opcode table and
// the instruction pages; the counterpart each row promotes is in SDM
// vol. 2 Tables A-2 to A-4 (the test support's apx_forms() pairs them).
// ES: EVEX.pp = 66 with W clear is the 16-bit form. The 66 table holds the
// ES rows and the instructions 66 selects; rows without a 16-bit form
// (WRSS, POP2, CRC32 Gy,Eb, MOVDIRI) have none there.
constexpr row map4_rows[] = {
    {0x00, 0x03, M | VX | ES},
    {0x08, 0x0b, M | VX | ES},
    {0x10, 0x13, M | VX | ES},  // ADD OR ADC
    {0x18, 0x1b, M | VX | ES},
    {0x20, 0x23, M | VX | ES},  // SBB AND
    {0x24, 0x24, M | IB | VX | ES},
    {0x2c, 0x2c, M | IB | VX | ES},  // SHLD SHRD Ib (0F A4, 0F AC)
    {0x28, 0x2b, M | VX | ES},
    {0x30, 0x33, M | VX | ES},  // SUB XOR
    {0x38, 0x3b, M | VX | ES},  // CCMPscc
    {0x40, 0x4f, M | VX | ES},  // CMOVcc CFCMOVcc
    {0x60, 0x61, M | VX | ES},  // MOVBE (0F 38 F0, F1)
    {0x66, 0x66, M | VX},       // WRSSD/Q (0F 38 F6)
    {0x69, 0x69, M | IZ | VX | ES},
    {0x6b, 0x6b, M | IB | VX | ES},  // IMUL
    {0x80, 0x80, M | IB | G(1) | VX | ES},
    {0x81, 0x81, M | IZ | G(1) | VX | ES},  // group 1, /7 CCMPscc
    {0x83, 0x83, M | IB | G(1) | VX | ES},
    {0x84, 0x85, M | VX | ES},   // CTESTscc
    {0x88, 0x88, M | VX | ES},   // POPCNT (F3 0F B8)
    {0x8f, 0x8f, M | VX | D64},  // POP2 (two 64-bit registers)
    {0xa5, 0xa5, M | VX | ES},
    {0xad, 0xad, M | VX | ES},
    {0xaf, 0xaf, M | VX | ES},  // SHLD SHRD IMUL
    {0xc0, 0xc1, M | IB | G(3) | VX | ES},
    {0xd0, 0xd3, M | G(3) | VX | ES},  // shift group 2
    {0xf0, 0xf0, M | VX},              // CRC32 Gy,Eb (F2 0F 38 F0)
    {0xf1, 0xf1, M | VX | ES},         // CRC32 Gy,Ev (F2 0F 38 F1)
    {0xf4, 0xf5, M | VX | ES},         // TZCNT LZCNT (F3 0F BC, BD)
    {0xf6, 0xf6, M | G(6) | VX | ES},
    {0xf7, 0xf7, M | G(7) | VX | ES},  // group 3, /0 CTESTscc
    {0xf9, 0xf9, M | VX},              // MOVDIRI (0F 38 F9)
    {0xfe, 0xfe, M | G(8) | VX | ES},
    {0xff, 0xff, M | G(9) | VX | ES},  // groups 4 and 5, FF /6 PUSH2
};

constexpr row map4_66_only_rows[] = {
    {0x65, 0x65, M | VX},  // WRUSSD/Q (66 0F 38 F5)
    {0x66, 0x66, M | VX},  // ADCX (66 0F 38 F6)
    {0xf8, 0xf8, M | VX},  // MOVDIR64B (66 0F 38 F8)
};

constexpr row map4_f3_rows[] = {
    {0x66, 0x66, M | VX},  // ADOX (F3 0F 38 F6)
    {0xf0, 0xf2, M | VX},  // INVEPT INVVPID INVPCID (66 0F 38 80-82)
    {0xf8, 0xf8, M | VX},  // ENQCMDS, register form UWRMSR (F3 0F 38 F8)
};

constexpr row map4_f2_rows[] = {
    {0x40, 0x4f, M | VX},  // SETcc with zero upper (0F 90-9F)
    {0xf8, 0xf8, M | VX},  // ENQCMD, register form URDMSR (F2 0F 38 F8)
};

// ---- EVEX maps 5 and 6: AVX512-FP16 --------------------------------------
constexpr row map5_rows[] = {
    {0x1d, 0x1d, M | EO}, {0x2e, 0x2f, M | EO}, {0x51, 0x51, M | EO},
    {0x58, 0x5f, M | EO}, {0x78, 0x79, M | EO}, {0x7c, 0x7d, M | EO},  // VCVTTPH2UW VCVTPH2UW
};
constexpr row map5_66_rows[] = {
    {0x1d, 0x1d, M | EO},
    {0x5a, 0x5b, M | EO},
    {0x6e, 0x6e, M | EO},
    {0x78, 0x7e, M | EO},
};
constexpr row map5_f3_rows[] = {
    {0x10, 0x11, M | EO}, {0x2a, 0x2a, M | EO}, {0x2c, 0x2d, M | EO}, {0x51, 0x51, M | EO},
    {0x58, 0x5f, M | EO}, {0x78, 0x79, M | EO}, {0x7b, 0x7b, M | EO}, {0x7d, 0x7d, M | EO},  // VCVTUSI2SH VCVTW2PH
};
constexpr row map5_f2_rows[] = {
    {0x5a, 0x5a, M | EO},
    {0x7a, 0x7a, M | EO},  // VCVTUDQ2PH VCVTUQQ2PH
    {0x7d, 0x7d, M | EO},
};
constexpr row map6_rows[] = {
    {0x13, 0x13, M | EO},
};
constexpr row map6_66_rows[] = {
    {0x13, 0x13, M | EO}, {0x2c, 0x2d, M | EO}, {0x42, 0x43, M | EO}, {0x4c, 0x4f, M | EO},
    {0x96, 0x9f, M | EO}, {0xa6, 0xaf, M | EO}, {0xb6, 0xbf, M | EO},
};
constexpr row map6_f3_rows[] = {
    {0x56, 0x57, M | EO}, {0xd6, 0xd7, M | EO},  // VFMADDCPH/SH VFMULCPH/SH
};
constexpr row map6_f2_rows[] = {
    {0x56, 0x57, M | EO}, {0xd6, 0xd7, M | EO},  // VFCMADDCPH/SH VFCMULCPH/SH
};

// ---- VEX map 7: immediate-form MSR access --------------------------------
constexpr row map7_rows[] = {
    {0xf6, 0xf6, VAR},
    {0xf8, 0xf8, VAR},
};
constexpr row map7_f3_rows[] = {
    {0xf6, 0xf6, M | ID | VO},  // WRMSRNS imm32
    {0xf8, 0xf8, M | ID | VO},  // UWRMSR imm32
};
constexpr row map7_f2_rows[] = {
    {0xf6, 0xf6, M | ID | VO},  // RDMSR imm32
    {0xf8, 0xf8, M | ID | VO},  // URDMSR imm32
};

// ---- XOP maps: AMD APM vol. 3 Tables A-15 to A-17 ------------------------
constexpr row xop8_rows[] = {
    {0x85, 0x87, M | IB | VX}, {0x8e, 0x8f, M | IB | VX}, {0x95, 0x97, M | IB | VX},  // VPMAC*
    {0x9e, 0x9f, M | IB | VX}, {0xa2, 0xa3, M | IB | VX}, {0xa6, 0xa6, M | IB | VX},
    {0xb6, 0xb6, M | IB | VX}, {0xc0, 0xc3, M | IB | VX},  // VPROT Ib
    {0xcc, 0xcf, M | IB | VX}, {0xec, 0xef, M | IB | VX},  // VPCOM
};
constexpr row xop9_rows[] = {
    {0x01, 0x01, M | G(28) | VX}, {0x02, 0x02, M | G(29) | VX}, {0x12, 0x12, M | G(30) | VX},
    {0x80, 0x83, M | VX},                                                              // VFRCZ
    {0x90, 0x9b, M | VX},                                                              // VPROT VPSHL VPSHA
    {0xc1, 0xc3, M | VX},         {0xc6, 0xc7, M | VX},         {0xcb, 0xcb, M | VX},  // VPHADD*
    {0xd1, 0xd3, M | VX},         {0xd6, 0xd7, M | VX},         {0xdb, 0xdb, M | VX},
    {0xe1, 0xe3, M | VX},  // VPHSUB*
};
constexpr row xop10_rows[] = {
    {0x10, 0x10, M | ID | VX},     // BEXTR imm32
    {0x12, 0x12, M | G(31) | VX},  // LWPINS LWPVAL
};

constexpr row no_rows[] = {{0, 0, 0}};

// Table numbers (index into opcode_tables); 0 is the one-byte map, which
// no index names, so 0 in an index means "no table".
enum : uint8_t {
  t_one_byte,
  t_0f,
  t_0f_66,
  t_0f_f3,
  t_0f_f2,
  t_0f38,
  t_0f38_66,
  t_0f38_f3,
  t_0f38_f2,
  t_0f3a,
  t_0f3a_66,
  t_0f3a_f3,
  t_0f3a_f2,
  t_map4,
  t_map4_66,
  t_map4_f3,
  t_map4_f2,
  t_map5,
  t_map5_66,
  t_map5_f3,
  t_map5_f2,
  t_map6,
  t_map6_66,
  t_map6_f3,
  t_map6_f2,
  t_map7,
  t_map7_f3,
  t_map7_f2,
  t_xop8,
  t_xop9,
  t_xop10,
  opcode_table_count
};

// Map 4 with 66: the 16-bit forms of the EVEX-scalable rows, and the
// instructions 66 selects.
constexpr opcode_table build_map4_66() {
  opcode_table plain = build(map4_rows);
  opcode_table table = build(map4_66_only_rows);
  for (unsigned i = 0; i < 256; ++i) {
    if (plain.word[i] & attr_evex_scalable) table.word[i] |= plain.word[i];
  }
  return table;
}

constexpr opcode_table map_0f = build(map_0f_rows);
constexpr opcode_table map_0f38 = build(map_0f38_rows);
constexpr opcode_table map_0f3a = build(map_0f3a_rows);

// clang-format off
constexpr opcode_table opcode_tables[opcode_table_count] = {
    build(one_byte_rows),
    map_0f, build_variant(map_0f, map_0f_66_rows), build_variant(map_0f, map_0f_f3_rows),
    build_variant(map_0f, map_0f_f2_rows),
    map_0f38, build_variant(map_0f38, map_0f38_66_rows), build_variant(map_0f38, map_0f38_f3_rows),
    build_variant(map_0f38, map_0f38_f2_rows),
    map_0f3a, build_variant(map_0f3a, map_0f3a_66_rows), build_variant(map_0f3a, map_0f3a_f3_rows),
    build_variant(map_0f3a, map_0f3a_f2_rows),
    build(map4_rows), build_map4_66(), build(map4_f3_rows), build(map4_f2_rows),
    build(map5_rows), build(map5_66_rows), build(map5_f3_rows), build(map5_f2_rows),
    build(map6_rows), build(map6_66_rows), build(map6_f3_rows), build(map6_f2_rows),
    build(map7_rows), build(map7_f3_rows), build(map7_f2_rows),
    build(xop8_rows), build(xop9_rows), build(xop10_rows),
};
// clang-format on
static_assert(sizeof(opcode_tables) == 31 * 1024);

// Indices, [variant] = none, 66, F3, F2.
constexpr uint8_t escape_index[4][4] = {
    {0, 0, 0, 0},
    {t_0f, t_0f_66, t_0f_f3, t_0f_f2},
    {t_0f38, t_0f38_66, t_0f38_f3, t_0f38_f2},
    {t_0f3a, t_0f3a_66, t_0f3a_f3, t_0f3a_f2},
};

constexpr uint8_t vex_index[32][4] = {
    {0, 0, 0, 0},
    {t_0f, t_0f_66, t_0f_f3, t_0f_f2},
    {t_0f38, t_0f38_66, t_0f38_f3, t_0f38_f2},
    {t_0f3a, t_0f3a_66, t_0f3a_f3, t_0f3a_f2},
    {t_map4, t_map4_66, t_map4_f3, t_map4_f2},
    {t_map5, t_map5_66, t_map5_f3, t_map5_f2},
    {t_map6, t_map6_66, t_map6_f3, t_map6_f2},
    {t_map7, 0, t_map7_f3, t_map7_f2},
};

constexpr uint8_t xop_index[24] = {t_xop8, t_xop9, t_xop10};

// ---- Group members: SDM vol. 2 Table A-6; XOP groups: AMD APM A-18 ------
// One word per ModRM reg value; the opcode's own attribute (less its group
// id) is added to each.
enum : uint8_t {
  g_none,
  g4,
  g5,
  g6,
  g7,
  g8,
  g9,
  g10,
  g10_f2,
  g11,
  g11_f3,
  g13,
  g14,
  g15,
  g15_f3,
  g16,
  g16_66,
  g17,
  g17_66,
  g18,
  g18_66,
  g21,
  g21_66,
  g21_f3,
  g21_f2,
  g24,
  g24_66,
  g24_f3,
  g25,
  g25_66,
  g26,
  g26_66,
  g27,
  g28,
  g29,
  g30,
  g31,
  group_table_end
};

constexpr group_table group_tables[group_table_end - 1] = {
    {{IB, 0, 0, 0, 0, 0, 0, IB}},                         // 4: C6 MOV Eb,Ib; /7 XABORT Ib
    {{IZ, 0, 0, 0, 0, 0, 0, IZ}},                         // 5: C7 MOV Ev,Iz; /7 XBEGIN Jz
    {{IB, IB, 0, 0, 0, 0, 0, 0}},                         // 6: F6 TEST Eb,Ib
    {{IZ, IZ, 0, 0, 0, 0, 0, 0}},                         // 7: F7 TEST Ev,Iz
    {{0, 0, 0, 0, 0, 0, 0, 0}},                           // 8: FE INC DEC
    {{0, 0, D64, 0, D64, 0, D64, 0}},                     // 9: FF CALL near, JMP near, PUSH
    {{0, 0, 0, 0, 0, 0, VAR, 0}},                         // 10: 0F 00 (/6 with F2: LKGS)
    {{0, 0, 0, 0, 0, 0, 0, 0}},                           // 10, F2
    {{0, 0, 0, 0, 0, VAR, 0, VAR}},                       // 11: 0F 01 (/5 and /7 with F3: shadow stack, UINTR, MCOMMIT)
    {{0, 0, 0, 0, 0, 0, 0, 0}},                           // 11, F3
    {{0, 0, 0, 0, 0, 0, 0, 0}},                           // 13: 0F 18 prefetch hints
    {{0, 0, 0, 0, 0, 0, 0, 0}},                           // 14: 0F 1C CLDEMOTE, hint NOPs
    {{0, VAR, 0, 0, 0, 0, 0, VAR}},                       // 15: 0F 1E (F3: RDSSP, ENDBR)
    {{0, 0, 0, 0, 0, 0, 0, 0}},                           // 15, F3
    {{0, 0, IB | VAR, 0, IB | VAR, 0, IB | VAR, 0}},      // 16: 0F 71 PSRLW PSRAW PSLLW Ib
    {{0, 0, IB | VX, 0, IB | VX, 0, IB | VX, 0}},         // 16, 66
    {{VAR, VAR, IB | VAR, 0, IB | VAR, 0, IB | VAR, 0}},  // 17: 0F 72 PSRLD PSRAD PSLLD Ib
    {{IB | EO, IB | EO, IB | VX, 0, IB | VX, 0, IB | VX, 0}},  // 17, 66 (VPRORD VPROLD)
    {{0, 0, IB | VAR, VAR, 0, 0, IB | VAR, VAR}},              // 18: 0F 73 PSRLQ PSLLQ Ib
    {{0, 0, IB | VX, IB | VX, 0, 0, IB | VX, IB | VX}},        // 18, 66 (PSRLDQ PSLLDQ)
    {{VAR, VAR, VAR | VX, VAR | VX, VAR, VAR, VAR, VAR}},      // 21: 0F AE (VLDMXCSR VSTMXCSR)
    {{0, 0, 0, 0, 0, 0, 0, 0}},                                // 21, 66 (CLWB CLFLUSHOPT TPAUSE)
    {{0, 0, 0, 0, 0, 0, 0, 0}},                                // 21, F3 (RD/WRFSBASE .. UMONITOR)
    {{0, 0, 0, 0, 0, 0, 0, 0}},                                // 21, F2 (UMWAIT)
    {{0, 0, 0, 0, 0, 0, VAR, VAR}},                            // 24: 0F C7
    {{0, 0, 0, 0, 0, 0, 0, 0}},                                // 24, 66 (VMCLEAR)
    {{0, 0, 0, 0, 0, 0, 0, 0}},                                // 24, F3 (VMXON, RDPID, SENDUIPI)
    {{0, VAR, VAR, 0, 0, VAR, VAR, 0}},                        // 25: 0F 38 C6
    {{0, EO, EO, 0, 0, EO, EO, 0}},                            // 25, 66 (VGATHERPF/VSCATTERPF DPS)
    {{0, VAR, VAR, 0, 0, VAR, VAR, 0}},                        // 26: 0F 38 C7
    {{0, EO, EO, 0, 0, EO, EO, 0}},                            // 26, 66 (QPS)
    {{0, VX, VX, VX, 0, 0, 0, 0}},                             // 27: 0F 38 F3 BLSR BLSMSK BLSI
    {{0, VX, VX, VX, VX, VX, VX, VX}},                         // 28: XOP 9 01 (TBM)
    {{0, VX, 0, 0, 0, 0, VX, 0}},                              // 29: XOP 9 02 BLCMSK BLCI
    {{VX, VX, 0, 0, 0, 0, 0, 0}},                              // 30: XOP 9 12 LLWPCB SLWPCB
    {{ID | VX, ID | VX, 0, 0, 0, 0, 0, 0}},                    // 31: XOP 10 12 LWPINS LWPVAL Id
};

// group_index entries are group table numbers + 1 (g_*); 0 is "no table".
constexpr uint8_t group_index[32][4] = {
    {},
    {},
    {},
    {},
    {g4},
    {g5},
    {g6},
    {g7},
    {g8},
    {g9},
    {g10, 0, 0, g10_f2},
    {g11, 0, g11_f3, 0},
    {},
    {g13},
    {g14},
    {g15, 0, g15_f3, 0},
    {g16, g16_66},
    {g17, g17_66},
    {g18, g18_66},
    {},
    {},
    {g21, g21_66, g21_f3, g21_f2},
    {},
    {},
    {g24, g24_66, g24_f3, 0},
    {g25, g25_66},
    {g26, g26_66},
    {g27},
    {g28},
    {g29},
    {g30},
    {g31},
};

constexpr uint32_t group_id(uint32_t attribute) { return (attribute & attr_group_mask) >> attr_group_shift; }

}  // namespace

uint32_t opcode_attribute(uint8_t byte) { return opcode_tables[t_one_byte].word[byte]; }

uint32_t last_prefix_id(uint8_t prefix_byte) {
  uint32_t id = opcode_tables[t_one_byte].word[prefix_byte] & attr_prefix_mask;
  return id >= prefix_operand_size && id <= prefix_repne ? id : 0;
}

uint32_t escape_attribute(uint8_t byte, uint32_t last_prefix, uint32_t escape_attribute_word) {
  uint32_t escape = (escape_attribute_word & attr_escape_mask) >> attr_escape_shift;
  if (last_prefix > 3) return 0;
  uint8_t table = escape_index[escape][0];
  if (table == 0) return 0;
  uint32_t word = opcode_tables[table].word[byte];
  if ((word & attr_variant) && last_prefix != 0) {
    table = escape_index[escape][last_prefix];
    if (table == 0) return 0;
    word = opcode_tables[table].word[byte];
  }
  return word;
}

uint32_t group_attribute(uint8_t modrm, uint32_t last_prefix, uint32_t group_attribute_word) {
  uint32_t common = group_attribute_word & ~attr_group_mask;
  uint32_t group = group_id(group_attribute_word);
  if (last_prefix > 3) return common;
  uint8_t table = group_index[group][0];
  if (table == 0) return common;
  uint32_t reg = (modrm >> 3) & 7;
  uint32_t word = group_tables[table - 1].word[reg];
  if ((word & attr_variant) && last_prefix != 0) {
    table = group_index[group][last_prefix];
    if (table == 0) return common;
    word = group_tables[table - 1].word[reg];
  }
  return word | common;
}

uint32_t vex_attribute(uint8_t byte, uint32_t map, uint32_t prefix_bits) {
  if (map > 31 || prefix_bits > 3) return 0;
  uint8_t table = vex_index[map][0];
  if (table == 0) return 0;
  uint32_t word = opcode_tables[table].word[byte];
  if (group_id(word) == 0 && prefix_bits != 0) {
    table = vex_index[map][prefix_bits];
    if (table == 0) return 0;
    word = opcode_tables[table].word[byte];
  }
  return word;
}

uint32_t xop_attribute(uint8_t byte, uint32_t map) {
  if (map - 8 > 23) return 0;
  uint8_t table = xop_index[map - 8];
  if (table == 0) return 0;
  return opcode_tables[table].word[byte];
}

int init_instruction_attribute_tables() {
  for (const auto& variants : vex_index) {
    for (uint8_t table : variants) {
      if (table >= opcode_table_count) return decode_error_invalid;
    }
  }
  for (uint8_t table : xop_index) {
    if (table >= opcode_table_count) return decode_error_invalid;
  }
  for (const auto& variants : group_index) {
    for (uint8_t table : variants) {
      if (table >= group_table_end) return decode_error_invalid;
    }
  }
  return 0;
}

bool escape_table_exists(uint32_t escape, uint32_t variant) {
  return escape < 4 && variant < 4 && escape_index[escape][variant] != 0;
}
bool vex_table_exists(uint32_t map, uint32_t variant) {
  return map < 32 && variant < 4 && vex_index[map][variant] != 0;
}
bool xop_table_exists(uint32_t map) { return map - 8 <= 23 && xop_index[map - 8] != 0; }
bool group_table_exists(uint32_t group, uint32_t variant) {
  return group < 32 && variant < 4 && group_index[group][variant] != 0;
}
