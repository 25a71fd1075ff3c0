// The decoder's own cases: prefix handling, the attribute rows the #VC
// handler depends on, the table inventory, the encodings the #VC handler
// emulates, lazy stages, and hand-checked encodings that neither capstone
// 4 nor binutils 2.40 knows.
#include "instruction_decoder.h"
#include "instruction_decoder_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using decoder_test::bytes;
using decoder_test::decode_exact;
using decoder_test::hex;

// Shorthand for building whole expected attribute words. The tests compare complete words with
// these, so a stray extra bit in a table row fails just as a missing one does.
constexpr uint32_t M = attr_modrm;
constexpr uint32_t D64 = attr_force64;
constexpr uint32_t NR2 = attr_no_rex2;
// Moves a kind number into the immediate field of an attribute word. The inventory test spells the
// same field once as imm(immediate_byte) and once as imm(1), so that kind has to stay 1.
constexpr uint32_t imm(uint32_t kind) { return kind << attr_immediate_shift; }
// No mask is applied here: an id too wide for the group field would spill into the neighbouring
// bits.
constexpr uint32_t group(uint32_t id) { return id << attr_group_shift; }
// Builds expected words and also serves as an input: escape_attribute takes the word of the
// preceding escape byte, and since the row of 0F is exactly escape(1), a test may pass either one.
constexpr uint32_t escape(uint32_t id) { return id << attr_escape_shift; }

// Rows fill this struct by position and most members are int, so a member added or moved in the
// middle shifts the numbers of existing rows without a compile error. For a row with a nonzero
// result, the members after it are fillers that are not compared.
struct expected_fields {
  const char* name;
  bytes input;
  int mode;
  int result;
  int length;
  // Counts repeated bytes too: 66 66 90 gives 2 although only one distinct prefix is stored. REX,
  // VEX and emulate prefix bytes are not included.
  int prefix_count;  // prefixes.nbytes
  // Distinct prefixes fill the slots from the front, and the last slot holds the prefix that came
  // last: F3 66 gives F3, 66, 0, 66. With four distinct prefixes, the fourth fills that slot
  // anyway.
  uint8_t slots[4];  // stored prefix slots
  int rex_bytes;
  int vex_bytes;
  // Escape bytes count as opcode bytes, so 0F 20 has 2. Under VEX the map is named inside the
  // prefix, and the opcode is 1 byte.
  int opcode_bytes;
  // For an opcode of the 0F map this is 0F itself, not the byte that names the instruction.
  uint8_t opcode;  // first opcode byte
  int modrm_bytes;
  int sib_bytes;
  int displacement_bytes;
  // Values wider than 4 bytes are split over the two immediates: an imm64 is 4 + 4, a ptr16:32 is
  // 4 + 2. Memory offsets (A0-A3) are reported here as well, not as displacements.
  int immediate_bytes;  // first immediate
  int immediate2_bytes;
  int operand_size;
  int address_size;
};

// Runs one row in a function of its own: a failed ASSERT returns from this function only, so the
// remaining rows are still checked. The trace adds the row's name and bytes to each failure
// message.
void check(const expected_fields& e) {
  SCOPED_TRACE(std::string(e.name) + ": " + hex(e.input));
  decoded_instruction insn;
  ASSERT_EQ(decode_exact(e.input, e.mode, &insn), e.result);
  // A refused or cut-off input has no fields worth comparing, and the zeros in its row are not
  // expectations.
  if (e.result != 0) return;
  EXPECT_EQ(insn.length, e.length);
  EXPECT_EQ(insn.prefixes.nbytes, e.prefix_count);
  // Unused slots are compared too and have to be 0, which catches a repeated prefix that is stored
  // twice.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(insn.prefixes.bytes[i], e.slots[i]) << "slot " << i;
  EXPECT_EQ(insn.rex_prefix.nbytes, e.rex_bytes);
  EXPECT_EQ(insn.vex_prefix.nbytes, e.vex_bytes);
  EXPECT_EQ(insn.opcode.nbytes, e.opcode_bytes);
  EXPECT_EQ(insn.opcode.bytes[0], e.opcode);
  EXPECT_EQ(insn.modrm.nbytes, e.modrm_bytes);
  EXPECT_EQ(insn.sib.nbytes, e.sib_bytes);
  EXPECT_EQ(insn.displacement.nbytes, e.displacement_bytes);
  EXPECT_EQ(insn.immediate.nbytes, e.immediate_bytes);
  EXPECT_EQ(insn.immediate2.nbytes, e.immediate2_bytes);
  EXPECT_EQ(insn.operand_size, e.operand_size);
  EXPECT_EQ(insn.address_size, e.address_size);
}

// decode_instruction takes one of these modes, while instruction_init takes a plain flag, 1 for
// 64-bit and 0 for 32-bit.
constexpr int m32 = decode_mode_32;
constexpr int m64 = decode_mode_64;

// In each decoded row the length is the sum of the part sizes plus any emulate prefix: 66 48 68 01
// 02 03 04 is 1 prefix + 1 REX + 1 opcode + 4 immediate = 7, and the CPUID row is 5 + 2 = 7. A new
// row should add up the same way. Some inputs go on after the instruction, such as the four FF
// bytes after 0F 20 05, to show that the decoder stops before them.
TEST(InstructionDecoder, EdgeCases) {
  const expected_fields cases[] = {
      // name, bytes, mode, result, length, prefix count, slots, rex, vex, opcode bytes, opcode, modrm, sib, disp,
      // imm, imm2, operand size, address size
      {"repeated 66 toggles once",
       {0x66, 0x66, 0x90},
       m64,
       0,
       3,
       2,
       {0x66, 0, 0, 0x66},
       0,
       0,
       1,
       0x90,
       0,
       0,
       0,
       0,
       0,
       2,
       8},
      {"five prefixes: the fifth is the opcode",
       {0xf0, 0x2e, 0x36, 0x3e, 0x64, 0x90},
       m32,
       0,
       5,
       4,
       {0xf0, 0x2e, 0x36, 0x3e},
       0,
       0,
       1,
       0x64,
       0,
       0,
       0,
       0,
       0,
       4,
       4},
      // EXTRQ (66 0F 78 /0 ib ib); its F3 form would be EVEX-only and refused.
      {"last prefix 66 selects the 66 variant",
       {0xf3, 0x66, 0x0f, 0x78, 0xc0, 0x01, 0x02},
       m64,
       0,
       7,
       2,
       {0xf3, 0x66, 0, 0x66},
       0,
       0,
       2,
       0x0f,
       1,
       0,
       0,
       1,
       1,
       2,
       8},
      {"REX ends prefix decoding: C5 is LDS",
       {0x48, 0xc5, 0xc8},
       m64,
       0,
       3,
       0,
       {0, 0, 0, 0},
       1,
       0,
       1,
       0xc5,
       1,
       0,
       0,
       0,
       0,
       8,
       8},
      {"C5 00 in 32-bit mode is LDS", {0xc5, 0x00}, m32, 0, 2, 0, {0, 0, 0, 0}, 0, 0, 1, 0xc5, 1, 0, 0, 0, 0, 4, 4},
      {"8F C0 is POP, not XOP", {0x8f, 0xc0}, m64, 0, 2, 0, {0, 0, 0, 0}, 0, 0, 1, 0x8f, 1, 0, 0, 0, 0, 8, 8},
      {"67 in 32-bit mode: 16-bit addressing",
       {0x67, 0x8b, 0x06, 0x34, 0x12},
       m32,
       0,
       5,
       1,
       {0x67, 0, 0, 0x67},
       0,
       0,
       1,
       0x8b,
       1,
       0,
       2,
       0,
       0,
       4,
       2},
      {"fifteen equal prefixes",
       bytes(15, 0xf3),
       m64,
       decode_error_short,
       0,
       0,
       {0, 0, 0, 0},
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0},
      // Mended: 66 before a 64-bit-default opcode keeps 16 bits (PUSH imm16).
      {"66 68: PUSH imm16",
       {0x66, 0x68, 0x34, 0x12},
       m64,
       0,
       4,
       1,
       {0x66, 0, 0, 0x66},
       0,
       0,
       1,
       0x68,
       0,
       0,
       0,
       2,
       0,
       2,
       8},
      {"66 48 68: W wins",
       {0x66, 0x48, 0x68, 1, 2, 3, 4},
       m64,
       0,
       7,
       1,
       {0x66, 0, 0, 0x66},
       1,
       0,
       1,
       0x68,
       0,
       0,
       0,
       4,
       0,
       8,
       8},
      // AMD: 66 before a near branch in 64-bit mode gives a 16-bit offset.
      {"66 E8: CALL rel16",
       {0x66, 0xe8, 0x34, 0x12},
       m64,
       0,
       4,
       1,
       {0x66, 0, 0, 0x66},
       0,
       0,
       1,
       0xe8,
       0,
       0,
       0,
       2,
       0,
       2,
       8},
      // Mended: MOV to/from CR/DR ignore mod: no SIB, no displacement.
      {"0F 20 05: MOV r,CR0",
       {0x0f, 0x20, 0x05, 0xff, 0xff, 0xff, 0xff},
       m64,
       0,
       3,
       0,
       {0, 0, 0, 0},
       0,
       0,
       2,
       0x0f,
       1,
       0,
       0,
       0,
       0,
       4,
       8},
      {"0F 23 44: MOV DR,r",
       {0x0f, 0x23, 0x44, 0x24, 0x08},
       m32,
       0,
       3,
       0,
       {0, 0, 0, 0},
       0,
       0,
       2,
       0x0f,
       1,
       0,
       0,
       0,
       0,
       4,
       4},
      {"ENTER Iw,Ib", {0xc8, 0x10, 0x00, 0x01}, m64, 0, 4, 0, {0, 0, 0, 0}, 0, 0, 1, 0xc8, 0, 0, 0, 2, 1, 4, 8},
      {"MOV rax, imm64",
       {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
       m64,
       0,
       10,
       0,
       {0, 0, 0, 0},
       1,
       0,
       1,
       0xb8,
       0,
       0,
       0,
       4,
       4,
       8,
       8},
      {"MOV AL, moffs64",
       {0xa0, 1, 2, 3, 4, 5, 6, 7, 8},
       m64,
       0,
       9,
       0,
       {0, 0, 0, 0},
       0,
       0,
       1,
       0xa0,
       0,
       0,
       0,
       4,
       4,
       4,
       8},
      {"67 MOV AL, moffs32",
       {0x67, 0xa0, 1, 2, 3, 4},
       m64,
       0,
       6,
       1,
       {0x67, 0, 0, 0x67},
       0,
       0,
       1,
       0xa0,
       0,
       0,
       0,
       4,
       0,
       4,
       4},
      {"CALLF ptr16:32", {0x9a, 1, 2, 3, 4, 5, 6}, m32, 0, 7, 0, {0, 0, 0, 0}, 0, 0, 1, 0x9a, 0, 0, 0, 4, 2, 4, 4},
      {"SIB base 5 with mod 0: disp32",
       {0x8b, 0x04, 0x25, 1, 2, 3, 4},
       m64,
       0,
       7,
       0,
       {0, 0, 0, 0},
       0,
       0,
       1,
       0x8b,
       1,
       1,
       4,
       0,
       0,
       4,
       8},
      {"three-byte VEX with W in 64-bit mode",
       {0xc4, 0xe2, 0xf9, 0x90, 0x04, 0x88},
       m64,
       0,
       6,
       0,
       {0, 0, 0, 0},
       0,
       3,
       1,
       0x90,
       1,
       1,
       0,
       0,
       0,
       8,
       8},
      {"VEX-only opcode without VEX",
       {0x66, 0x0f, 0x38, 0x36, 0xc0},
       m64,
       decode_error_invalid,
       0,
       0,
       {0, 0, 0, 0},
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0},
      {"EVEX-only opcode under VEX",
       {0xc4, 0xe2, 0x79, 0x64, 0xc0},
       m64,
       decode_error_invalid,
       0,
       0,
       {0, 0, 0, 0},
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0},
      {"emulate prefix before CPUID",
       {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0xa2},
       m64,
       0,
       7,
       0,
       {0, 0, 0, 0},
       0,
       0,
       2,
       0x0f,
       0,
       0,
       0,
       0,
       0,
       4,
       8},
  };
  for (const auto& c : cases) check(c);
}

TEST(InstructionDecoder, InitLimitsTheBufferTo15Bytes) {
  uint8_t buffer[40] = {};
  decoded_instruction insn;
  // Fills the record with a nonzero pattern first, so that a field instruction_init forgets to set
  // shows up as A5 bytes instead of passing as a lucky zero.
  memset(&insn, 0xa5, sizeof insn);
  instruction_init(&insn, buffer, 40, 1);
  // 40 bytes are offered but the end lies 15 after the start, the longest instruction the
  // processor accepts. Later stages can then rely on the buffer end alone to enforce the limit.
  EXPECT_EQ(insn.end_buffer - insn.buffer, 15);
  EXPECT_EQ(insn.next_byte, buffer);
  // The operand size starts at 4 in 64-bit mode as well. It becomes 2 or 8 only once prefixes,
  // REX.W or the opcode's attribute have been seen.
  EXPECT_EQ(insn.operand_size, 4);
  EXPECT_EQ(insn.address_size, 8);
  EXPECT_EQ(insn.prefixes.got, 0);
  EXPECT_EQ(insn.attribute, 0u);
  // Initialising a record that was already in use is allowed; here only the mode flag differs, and
  // the default address size follows it from 8 to 4.
  instruction_init(&insn, buffer, 40, 0);
  EXPECT_EQ(insn.address_size, 4);
}

// Rows mended where objdump 2.40 (and the manuals) disagreed with the
// tables: 64-bit mode, each with its result, length and immediate sizes.
TEST(InstructionDecoder, RowsMendedAgainstObjdump) {
  struct row {
    const char* source;
    bytes input;
    // These apply to 64-bit mode, the only mode this test uses. The length may be smaller than the
    // input: the EVEX.66.0F 78 row passes 8 bytes and expects 4 prefix + 1 opcode + 1 ModRM = 6,
    // so the trailing 11 22 would expose an immediate read by mistake.
    int result, length, immediate_bytes, immediate2_bytes;
  };
  // Accepted and refused rows belong together: C4 E2 7A 72 C1 decodes, while the same opcode
  // written as F3 0F 38 72 C1 has to be refused. Marking the opcode valid without tying it to VEX
  // would satisfy the first and break the second.
  const row rows[] = {
      // 66/F2 0F 78: the two immediates are AMD's legacy EXTRQ/INSERTQ's
      // only; the EVEX conversions there take none.
      {"AMD APM vol. 4 EXTRQ xmm,imm8,imm8", {0x66, 0x0f, 0x78, 0xc0, 0x01, 0x02}, 0, 6, 1, 1},
      {"AMD APM vol. 4 INSERTQ xmm,xmm,imm8,imm8", {0xf2, 0x0f, 0x78, 0xc1, 0x01, 0x02}, 0, 6, 1, 1},
      {"SDM VCVTTPS2UQQ EVEX.66.0F 78", {0x62, 0xf1, 0x7d, 0x08, 0x78, 0xc1, 0x11, 0x22}, 0, 6, 0, 0},
      {"SDM VCVTTSD2USI EVEX.F2.0F 78", {0x62, 0xf1, 0x7f, 0x08, 0x78, 0x41, 0x01, 0x11, 0x22}, 0, 7, 0, 0},
      // AVX512-FP16 rows that were missing.
      {"AVX512-FP16 VCVTTPH2UW EVEX.NP.MAP5 7C", {0x62, 0xf5, 0x7c, 0x48, 0x7c, 0xc1}, 0, 6, 0, 0},
      {"AVX512-FP16 VRNDSCALESH EVEX.NP.0F3A 0A ib", {0x62, 0xf3, 0x7c, 0x08, 0x0a, 0xc1, 0x05}, 0, 7, 1, 0},
      {"AVX512-FP16 VCMPSH EVEX.F3.0F3A C2 ib", {0x62, 0xf3, 0x7e, 0x08, 0xc2, 0x01, 0x05}, 0, 7, 1, 0},
      // AVX-NE-CONVERT (VEX only, no legacy form).
      {"AVX-NE-CONVERT VCVTNEPS2BF16 VEX.F3.0F38 72", {0xc4, 0xe2, 0x7a, 0x72, 0xc1}, 0, 5, 0, 0},
      {"AVX-NE-CONVERT VCVTNEOPH2PS VEX.NP.0F38 B0", {0xc4, 0xe2, 0x78, 0xb0, 0x01}, 0, 5, 0, 0},
      {"AVX-NE-CONVERT VCVTNEEPH2PS VEX.66.0F38 B0", {0xc4, 0xe2, 0x79, 0xb0, 0x41, 0x08}, 0, 6, 0, 0},
      {"AVX-NE-CONVERT VCVTNEEBF162PS VEX.F3.0F38 B0", {0xc4, 0xe2, 0x7e, 0xb0, 0x01}, 0, 5, 0, 0},
      {"AVX-NE-CONVERT VCVTNEOBF162PS VEX.F2.0F38 B0", {0xc4, 0xe2, 0x7b, 0xb0, 0x01}, 0, 5, 0, 0},
      {"AVX-NE-CONVERT VBCSTNESH2PS VEX.66.0F38 B1", {0xc4, 0xe2, 0x79, 0xb1, 0x01}, 0, 5, 0, 0},
      {"AVX-NE-CONVERT VBCSTNEBF162PS VEX.F3.0F38 B1", {0xc4, 0xe2, 0x7a, 0xb1, 0x01}, 0, 5, 0, 0},
      {"AVX-NE-CONVERT has no legacy form: F3 0F 38 72", {0xf3, 0x0f, 0x38, 0x72, 0xc1}, decode_error_invalid, 0, 0, 0},
      {"AVX-NE-CONVERT has no legacy form: 0F 38 B0", {0x0f, 0x38, 0xb0, 0x01}, decode_error_invalid, 0, 0, 0},
      // Map 5 rows that named no instruction.
      {"AVX512-FP16: no EVEX.F3.MAP5 7A", {0x62, 0xf5, 0x7e, 0x08, 0x7a, 0xc1}, decode_error_invalid, 0, 0, 0},
      {"AVX512-FP16: no EVEX.F3.MAP5 7E", {0x62, 0xf5, 0x7e, 0x08, 0x7e, 0xc1}, decode_error_invalid, 0, 0, 0},
      {"AVX512-FP16: no EVEX.F2.MAP5 7B", {0x62, 0xf5, 0x7f, 0x08, 0x7b, 0xc1}, decode_error_invalid, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.source) + ": " + hex(r.input));
    decoded_instruction insn;
    // This ASSERT sits in the test body itself, so one wrong result ends the test and later rows
    // are not reached.
    ASSERT_EQ(decode_exact(r.input, m64, &insn), r.result);
    if (r.result != 0) {
      // A refused encoding must not leave behind the attribute word of the opcode it was looked up
      // with.
      EXPECT_EQ(insn.attribute, 0u);
      continue;
    }
    EXPECT_EQ(insn.length, r.length);
    EXPECT_EQ(insn.immediate.nbytes, r.immediate_bytes);
    EXPECT_EQ(insn.immediate2.nbytes, r.immediate2_bytes);
  }
}

TEST(InstructionDecoder, QuotedAttributeRows) {
  EXPECT_EQ(opcode_attribute(0x0f), escape(1));
  // Lookups chain: the word of one escape byte selects the table for the next byte. 0F gives
  // escape(1), and 38 looked up with that gives escape(2), which in turn selects the 0F 38 map.
  // The 0 in the middle is the variant for no 66, F3 or F2 prefix.
  uint32_t escape_0f = opcode_attribute(0x0f);
  EXPECT_EQ(escape_attribute(0x38, 0, escape_0f), escape(2) | NR2);
  EXPECT_EQ(escape_attribute(0x3a, 0, escape_0f), escape(3) | NR2);
  EXPECT_EQ(opcode_attribute(0xc4), prefix_vex3 | M);
  EXPECT_EQ(opcode_attribute(0x8f), prefix_xop | group(2) | M | D64);
  EXPECT_EQ(opcode_attribute(0xe8), imm(immediate_word_or_dword) | D64 | NR2);
  // ENTER takes a word and then a byte. The kind describes the first immediate and the extra flag
  // announces the second, which gives the 2 + 1 sizes of the ENTER edge case.
  EXPECT_EQ(opcode_attribute(0xc8), imm(immediate_word) | attr_immediate2);
  // These rows carry no immediate kind; the flag alone makes the decoder read an address. Its
  // width follows the address size: 8 bytes (4 + 4) by default in 64-bit mode, 4 after 67.
  for (int op = 0xa0; op <= 0xa3; ++op) EXPECT_EQ(opcode_attribute(op), attr_memory_offset | NR2) << op;
  // This kind grows to 8 bytes with REX.W, unlike the word-or-dword kind: 48 B8 takes 8 immediate
  // bytes but 66 48 68 takes 4.
  for (int op = 0xb8; op <= 0xbf; ++op) EXPECT_EQ(opcode_attribute(op), imm(immediate_by_operand_size)) << op;
  // The opcode's own row has no immediate because the answer depends on the ModRM reg field; it is
  // settled by the group lookup below.
  EXPECT_EQ(opcode_attribute(0xf7), M | group(7));
  for (int reg = 0; reg < 8; ++reg) {
    // In group F7 members 0 and 1 are TEST with an immediate, while the others (NOT, NEG, MUL, DIV
    // and their kin) have none. The expected word has no group bits left, so the lookup replaces
    // the opcode's word.
    uint32_t expected = reg < 2 ? M | imm(immediate_word_or_dword) : M;
    // Shifting reg left by 3 puts it in bits 3 to 5 of a ModRM byte with mod and rm 0: reg 1 gives
    // 08, reg 7 gives 38.
    EXPECT_EQ(group_attribute(uint8_t(reg << 3), 0, opcode_attribute(0xf7)), expected) << reg;
  }
  // Zero is a legitimate word here: CPUID has no ModRM and no immediate, and it decodes with
  // result 0. An attribute of 0 therefore does not by itself mean that an instruction was refused;
  // the result code has to be checked.
  EXPECT_EQ(escape_attribute(0xa2, 0, escape_0f), 0u);   // CPUID
  EXPECT_EQ(escape_attribute(0x31, 0, escape_0f), NR2);  // RDTSC
}

// The opcodes REX2 may not precede (APX 3.1.2.1): rows 4, 7, A and E of
// the one-byte map and rows 3 and 8 of the 0F map; no others.
TEST(InstructionDecoder, NotAllowedWithRex2) {
  for (int op = 0; op < 256; ++op) {
    // The high nibble is the row of the opcode map: E8 lies in row E and may not follow REX2.
    int row = op >> 4;
    bool one_byte = row == 0x4 || row == 0x7 || row == 0xa || row == 0xe;
    bool map_0f = row == 0x3 || row == 0x8;
    EXPECT_EQ((opcode_attribute(uint8_t(op)) & NR2) != 0, one_byte) << op;
    // The variant without a prefix is checked for all 256 opcodes, so every opcode in rows 3 and 8
    // needs a nonzero word here, even one with no other property to record.
    EXPECT_EQ((escape_attribute(uint8_t(op), 0, escape(1)) & NR2) != 0, map_0f) << op;
    for (uint32_t variant = 1; variant < 4; ++variant) {
      uint32_t word = escape_attribute(uint8_t(op), variant, escape(1));
      // With a 66, F3 or F2 variant the word may be 0, and then there is no flag to judge. Without
      // this test, each such opcode in rows 3 and 8 would fail.
      if (word != 0) {
        EXPECT_EQ((word & NR2) != 0, map_0f) << op << " " << variant;
      }
    }
  }
}

TEST(InstructionDecoder, GroupIds) {
  struct {
    // Hides the helper function of the same name only inside the struct; the call in the loop
    // below still reaches the function.
    int escape;  // 0: one-byte map, 1: 0F, 2: 0F 38; XOP maps below
    uint8_t opcode;
    uint32_t group;
  } const rows[] = {
      {0, 0x80, 1},  {0, 0x81, 1},  {0, 0x82, 1},  {0, 0x83, 1},  {0, 0x8f, 2},  {0, 0xc0, 3},  {0, 0xc1, 3},
      {0, 0xd0, 3},  {0, 0xd1, 3},  {0, 0xd2, 3},  {0, 0xd3, 3},  {0, 0xc6, 4},  {0, 0xc7, 5},  {0, 0xf6, 6},
      {0, 0xf7, 7},  {0, 0xfe, 8},  {0, 0xff, 9},  {1, 0x00, 10}, {1, 0x01, 11}, {1, 0x0d, 12}, {1, 0x18, 13},
      {1, 0x1c, 14}, {1, 0x1e, 15}, {1, 0x71, 16}, {1, 0x72, 17}, {1, 0x73, 18}, {1, 0xa6, 19}, {1, 0xa7, 20},
      {1, 0xae, 21}, {1, 0xb9, 22}, {1, 0xba, 23}, {1, 0xc7, 24}, {2, 0xc6, 25}, {2, 0xc7, 26}, {2, 0xf3, 27},
  };
  for (const auto& r : rows) {
    // Group ids are read from the words for no prefix.
    uint32_t attribute = r.escape == 0 ? opcode_attribute(r.opcode) : escape_attribute(r.opcode, 0, escape(r.escape));
    // Only the id is compared, so other flags in these rows can change without touching this test.
    EXPECT_EQ((attribute & attr_group_mask) >> attr_group_shift, r.group) << r.escape << " " << int(r.opcode);
  }
  // The XOP groups take ids 28 to 31. With the rows above, every id from 1 to 31 is in use, and 0
  // is left to mean that the opcode has no group.
  EXPECT_EQ((xop_attribute(0x01, 9) & attr_group_mask) >> attr_group_shift, 28u);
  EXPECT_EQ((xop_attribute(0x02, 9) & attr_group_mask) >> attr_group_shift, 29u);
  EXPECT_EQ((xop_attribute(0x12, 9) & attr_group_mask) >> attr_group_shift, 30u);
  EXPECT_EQ((xop_attribute(0x12, 10) & attr_group_mask) >> attr_group_shift, 31u);
}

TEST(InstructionDecoder, TableInventory) {
  EXPECT_EQ(init_instruction_attribute_tables(), 0);
  // Escape maps 0F, 0F 38, 0F 3A with all four variants; nothing else.
  for (uint32_t esc = 0; esc < 4; ++esc) {
    // Index 0 stands for no escape and has no table. The one-byte map is reached through
    // opcode_attribute and counted separately below.
    for (uint32_t v = 0; v < 4; ++v) EXPECT_EQ(escape_table_exists(esc, v), esc != 0) << esc << v;
  }
  // The total is 1 one-byte map + 12 escape tables + 15 for VEX maps 4 to 7 + 3 XOP maps = 31.
  // Adding or dropping a table means changing the expectation beside it as well as this sum.
  int opcode_tables = 1;  // the one-byte map
  for (uint32_t map = 0; map < 32; ++map) {
    for (uint32_t v = 0; v < 4; ++v) {
      // Variants run in the order none, 66, F3, F2, so map 7 lacks only the 66 table. That makes 3
      // × 4 + 3 = 15 tables for maps 4 to 7.
      bool expected = (map >= 1 && map <= 6) || (map == 7 && v != 1);
      EXPECT_EQ(vex_table_exists(map, v), expected) << map << " " << v;
      if (expected && map >= 4) ++opcode_tables;
      if (!vex_table_exists(map, v)) {
        for (int b = 0; b < 256; ++b) {
          // A zero word is demanded only where the map has no table for the plain variant either.
          // For map 7 with 66, the plain table exists, and this test leaves open what the lookup
          // returns.
          if (v == 0 || !vex_table_exists(map, 0)) {
            EXPECT_EQ(vex_attribute(uint8_t(b), map, v), 0u);
          }
        }
      }
    }
  }
  opcode_tables += 12;  // escape maps, shared with VEX maps 1-3
  // Runs past 31, the largest number a five-bit map field can hold, so the lookups must also
  // answer map numbers that no encoding can produce.
  for (uint32_t map = 0; map < 40; ++map) {
    bool expected = map >= 8 && map <= 10;
    EXPECT_EQ(xop_table_exists(map), expected) << map;
    if (expected) ++opcode_tables;
    if (!expected) {
      for (int b = 0; b < 256; ++b) EXPECT_EQ(xop_attribute(uint8_t(b), map), 0u);
    }
  }
  EXPECT_EQ(opcode_tables, 31);

  // Group tables: [group] = which of none, 66, F3, F2 exist.
  struct variants {
    // The order matters: it matches the variant numbers 0 to 3 used by the lookups.
    bool none, v66, f3, f2;
  };
  // Starts with all flags false, so a group not named below (0 to 3, 12, 19, 20, 22 and 23) is
  // expected to have no table at all.
  variants expected[32] = {};
  for (int g : {4, 5, 6, 7, 8, 9, 13, 14, 27, 28, 29, 30, 31}) expected[g] = {true, false, false, false};
  expected[10] = {true, false, false, true};
  expected[11] = expected[15] = {true, false, true, false};
  for (int g : {16, 17, 18, 25, 26}) expected[g] = {true, true, false, false};
  expected[21] = {true, true, true, true};
  expected[24] = {true, true, true, false};
  int group_tables = 0;
  for (uint32_t g = 0; g < 32; ++g) {
    const bool want[4] = {expected[g].none, expected[g].v66, expected[g].f3, expected[g].f2};
    for (uint32_t v = 0; v < 4; ++v) {
      EXPECT_EQ(group_table_exists(g, v), want[v]) << g << " " << v;
      // Adds 1 for each expected table: 13 groups with one, group 10 with two, groups 11 and 15
      // with two each, five more with two, group 21 with four and group 24 with three make 36.
      group_tables += want[v];
    }
    // Without a table every member shares the opcode's attribute.
    if (!want[0]) {
      // A sample word with a ModRM flag, an immediate kind and the group id. For a group without
      // tables the lookup must strip the id and keep the rest, whatever reg is; group 0 goes
      // through the same check.
      uint32_t word = M | imm(immediate_byte) | (g << attr_group_shift);
      for (int reg = 0; reg < 8; ++reg) EXPECT_EQ(group_attribute(uint8_t(reg << 3), 1, word), M | imm(1));
    }
  }
  EXPECT_EQ(group_tables, 36);
  EXPECT_EQ(escape_attribute(0x10, 0, 0), 0u);  // no escape: no table
}

// The port-I/O, string-I/O and feature instructions the #VC handler
// emulates, each decoded plainly and behind both emulate prefixes.
TEST(InstructionDecoder, VcHandlerEncodings) {
  struct row {
    bytes input;
    // Written for the instruction without an emulate prefix; the loop adds that prefix's size to
    // the length. The other counts stay the same behind it.
    int length, prefix_count, rex_bytes, immediate_bytes, modrm_bytes, operand_size, address_size;
    // True in the rows with F3, wherever it stands among the prefixes: 66 F3 67 6D and 67 F3 48 6F
    // both count as repeated.
    bool rep;
  };
  const row rows[] = {
      // IN / OUT with an immediate port.
      {{0xe4, 0x70}, 2, 0, 0, 1, 0, 4, 8, false},
      {{0xe5, 0x70}, 2, 0, 0, 1, 0, 4, 8, false},
      {{0x66, 0xe5, 0x70}, 3, 1, 0, 1, 0, 2, 8, false},
      {{0x48, 0xe5, 0x70}, 3, 0, 1, 1, 0, 8, 8, false},
      {{0xe6, 0x80}, 2, 0, 0, 1, 0, 4, 8, false},
      {{0xe7, 0x80}, 2, 0, 0, 1, 0, 4, 8, false},
      {{0x66, 0xe7, 0x80}, 3, 1, 0, 1, 0, 2, 8, false},
      {{0x48, 0xe7, 0x80}, 3, 0, 1, 1, 0, 8, 8, false},
      // IN / OUT through DX.
      {{0xec}, 1, 0, 0, 0, 0, 4, 8, false},
      {{0xed}, 1, 0, 0, 0, 0, 4, 8, false},
      {{0x66, 0xed}, 2, 1, 0, 0, 0, 2, 8, false},
      {{0x48, 0xed}, 2, 0, 1, 0, 0, 8, 8, false},
      {{0xee}, 1, 0, 0, 0, 0, 4, 8, false},
      {{0xef}, 1, 0, 0, 0, 0, 4, 8, false},
      {{0x66, 0xef}, 2, 1, 0, 0, 0, 2, 8, false},
      {{0x48, 0xef}, 2, 0, 1, 0, 0, 8, 8, false},
      // INS / OUTS with and without F3 and 67.
      {{0x6c}, 1, 0, 0, 0, 0, 4, 8, false},
      {{0x6d}, 1, 0, 0, 0, 0, 4, 8, false},
      {{0x66, 0x6d}, 2, 1, 0, 0, 0, 2, 8, false},
      {{0xf3, 0x6c}, 2, 1, 0, 0, 0, 4, 8, true},
      {{0xf3, 0x6d}, 2, 1, 0, 0, 0, 4, 8, true},
      {{0x67, 0x6d}, 2, 1, 0, 0, 0, 4, 4, false},
      {{0xf3, 0x67, 0x6c}, 3, 2, 0, 0, 0, 4, 4, true},
      {{0x66, 0xf3, 0x67, 0x6d}, 4, 3, 0, 0, 0, 2, 4, true},
      {{0x6e}, 1, 0, 0, 0, 0, 4, 8, false},
      {{0x6f}, 1, 0, 0, 0, 0, 4, 8, false},
      {{0xf3, 0x6e}, 2, 1, 0, 0, 0, 4, 8, true},
      {{0xf3, 0x6f}, 2, 1, 0, 0, 0, 4, 8, true},
      {{0x67, 0x6f}, 2, 1, 0, 0, 0, 4, 4, false},
      {{0xf3, 0x67, 0x6f}, 3, 2, 0, 0, 0, 4, 4, true},
      {{0x67, 0xf3, 0x48, 0x6f}, 4, 2, 1, 0, 0, 8, 4, true},
      // CPUID, RDTSC, RDTSCP.
      {{0x0f, 0xa2}, 2, 0, 0, 0, 0, 4, 8, false},
      {{0x0f, 0x31}, 2, 0, 0, 0, 0, 4, 8, false},
      {{0x0f, 0x01, 0xf9}, 3, 0, 0, 0, 1, 4, 8, false},
  };
  // The empty first entry makes the same loop cover the plain instruction, with an expected
  // emulate prefix size of 0.
  const bytes emulate[] = {{}, {0x0f, 0x0b, 0x78, 0x65, 0x6e}, {0x0f, 0x0b, 0x6b, 0x76, 0x6d}};
  for (const auto& e : emulate) {
    for (const auto& r : rows) {
      bytes input = e;
      input.insert(input.end(), r.input.begin(), r.input.end());
      SCOPED_TRACE(hex(input));
      decoded_instruction insn;
      ASSERT_EQ(decode_exact(input, m64, &insn), 0);
      EXPECT_EQ(insn.emulate_prefix_size, int(e.size()));
      // The length covers the emulate prefix, so code that advances by it skips the whole
      // sequence: 66 E5 70 is 3 bytes alone and 8 behind a prefix.
      EXPECT_EQ(insn.length, r.length + int(e.size()));
      EXPECT_EQ(insn.prefixes.nbytes, r.prefix_count);
      EXPECT_EQ(insn.rex_prefix.nbytes, r.rex_bytes);
      EXPECT_EQ(insn.vex_prefix.nbytes, 0);
      EXPECT_EQ(insn.immediate.nbytes, r.immediate_bytes);
      EXPECT_EQ(insn.immediate2.nbytes, 0);
      EXPECT_EQ(insn.modrm.nbytes, r.modrm_bytes);
      EXPECT_EQ(insn.sib.nbytes, 0);
      EXPECT_EQ(insn.displacement.nbytes, 0);
      EXPECT_EQ(insn.operand_size, r.operand_size);
      EXPECT_EQ(insn.address_size, r.address_size);
      EXPECT_EQ(has_rep_prefix(&insn), r.rep);
      // The opcode bytes are the ones after the prefixes.
      int opcode_at = int(e.size()) + r.prefix_count + r.rex_bytes;
      // Takes the emulate prefix off again to index the row's own bytes. For 67 F3 48 6F behind a
      // prefix, the opcode is at 5 + 2 + 1 = 8, which is index 3 of the row: 6F.
      EXPECT_EQ(insn.opcode.bytes[0], r.input[opcode_at - e.size()]);
      if (r.immediate_bytes) {
        // The decoder sign-extends a byte immediate: port 70 is stored as 70, but port 80 as
        // FFFFFF80. Code that wants the port number has to take the low byte.
        EXPECT_EQ(insn.immediate.value, uint32_t(int8_t(r.input.back())));
      }
    }
  }
}

// Any stage called first on a fresh record gives the fields of a full
// decode for the stages it covers; a second call reads nothing.
TEST(InstructionDecoder, StagesAreLazy) {
  // Each input is exactly one instruction with nothing after it. The first needs every stage: 2
  // prefixes, opcode, ModRM, SIB, a 4-byte displacement and, because of 66, a 2-byte immediate
  // make 11.
  const bytes inputs[] = {
      {0x66, 0x67, 0x81, 0x84, 0x91, 0x78, 0x56, 0x34, 0x12, 0x34, 0x12},
      {0xf3, 0x48, 0x0f, 0xb8, 0x44, 0x24, 0x08},
      {0xc4, 0xe3, 0x79, 0x0f, 0x04, 0x24, 0x05},
      {0x62, 0xf1, 0x7d, 0x48, 0x72, 0x40, 0x01, 0x07},
      {0x8f, 0xea, 0x78, 0x12, 0xc1, 1, 2, 3, 4},
      {0xd5, 0x88, 0xaf, 0x04, 0x25, 1, 2, 3, 4},
      {0xa1, 1, 2, 3, 4, 5, 6, 7, 8},
  };
  // Listed in the order in which the stages depend on each other. Calling stage s must run all
  // earlier ones by itself, and the index arithmetic below relies on this order.
  int (*const stages[])(decoded_instruction*) = {decode_prefixes,     decode_opcode,    decode_modrm, decode_sib,
                                                 decode_displacement, decode_immediate, decode_length};
  for (const auto& input : inputs) {
    SCOPED_TRACE(hex(input));
    // A writable copy, since the bytes are overwritten further down while the record still points
    // at them.
    std::vector<uint8_t> buffer(input);
    decoded_instruction full;
    ASSERT_EQ(decode_instruction(&full, buffer.data(), int(buffer.size()), m64), 0);
    ASSERT_EQ(full.length, input.size());
    for (int s = 0; s < 7; ++s) {
      SCOPED_TRACE(s);
      decoded_instruction insn;
      instruction_init(&insn, buffer.data(), int(buffer.size()), 1);
      ASSERT_EQ(stages[s](&insn), 0);
      // Entry k is the field that stage k fills. decode_length has no field of its own, so the
      // immediate stands in a second time to keep the indices aligned.
      const instruction_field* covered[] = {&insn.prefixes,     &insn.opcode,    &insn.modrm,    &insn.sib,
                                            &insn.displacement, &insn.immediate, &insn.immediate};
      const instruction_field* reference[] = {&full.prefixes,     &full.opcode,    &full.modrm,    &full.sib,
                                              &full.displacement, &full.immediate, &full.immediate};
      for (int k = 0; k <= s; ++k) {
        EXPECT_EQ(covered[k]->value, reference[k]->value) << k;
        EXPECT_EQ(covered[k]->nbytes, reference[k]->nbytes) << k;
        // The got mark means that the stage has run, not that bytes were found: an instruction
        // without SIB still has it set, with nbytes 0.
        EXPECT_TRUE(covered[k]->got) << k;
      }
      // Later stages must not have run yet. The bound is 6 because entry 6 is the immediate again;
      // going on to 7 would fail for decode_immediate, which has rightly filled it.
      for (int k = s + 1; k < 6; ++k) EXPECT_FALSE(covered[k]->got) << k;
      // REX and VEX belong to the prefix stage, so they are final whichever stage was called.
      EXPECT_EQ(insn.rex_prefix.value, full.rex_prefix.value);
      EXPECT_EQ(insn.vex_prefix.value, full.vex_prefix.value);
      // Before the ModRM stage the attribute is still the opcode's own. The reg field may then
      // choose a group member with other flags, so the attribute and operand size are compared
      // only from decode_modrm on.
      if (s >= 2) {
        EXPECT_EQ(insn.attribute, full.attribute);
        EXPECT_EQ(insn.operand_size, full.operand_size);
      }
      // A second call reads nothing: change the bytes and call again.
      decoded_instruction before = insn;
      std::vector<uint8_t> saved(buffer);
      // Overwrites the bytes in place, so a stage that looked at them again would see FF and
      // change the record.
      std::fill(buffer.begin(), buffer.end(), 0xff);
      EXPECT_EQ(stages[s](&insn), 0);
      // Restores the instruction, which the remaining stages still have to decode.
      buffer = saved;
      insn.buffer = before.buffer;
      // Compares the whole record rather than chosen fields, so a read position that moved on
      // would also be noticed.
      EXPECT_EQ(memcmp(&insn, &before, sizeof insn), 0);
    }
  }
}

// Encodings neither capstone 4 nor binutils 2.40 knows, checked by hand
// in 64-bit mode: bytes, length, part sizes and operand size, each with
// its source.
TEST(InstructionDecoder, HandCheckedEncodings) {
  // The numbers follow from the prefix bits. D5 08 sets W, so B8 takes 8 immediate bytes, split 4
  // + 4, and the length is 2 + 1 + 8 = 11. In 62 F4 7D 18 the low two bits of 7D are 01, meaning
  // 66, so opcode 81 takes a 2-byte immediate and the length is 4 + 1 + 1 + 2 = 8; with FC
  // instead, W is set and the immediate is 4 bytes with operand size 8.
  const decoder_test::hand_checked rows[] = {
      // REX2 (APX 3.1.2.1): D5, payload (M0 W R4 X4 B4 R3 X3 B3), opcode.
      {"APX REX2, map 0: MOV r64,imm64 (W=1)", {0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 11, 0, 0, 0, 4, 4, 8},
      {"APX REX2, map 0: ADD r/m32,imm32", {0xd5, 0x01, 0x81, 0xc0, 1, 2, 3, 4}, 0, 8, 1, 0, 0, 4, 0, 4},
      {"APX REX2, map 1 (M0=1): IMUL r64,[disp32] via SIB",
       {0xd5, 0x88, 0xaf, 0x04, 0x25, 1, 2, 3, 4},
       0,
       9,
       1,
       1,
       4,
       0,
       0,
       8},
      {"APX REX2, map 1: POPCNT with F3", {0xf3, 0xd5, 0x80, 0xb8, 0xc0}, 0, 5, 1, 0, 0, 0, 0, 4},
      // EVEX map 4 (APX 3.1.3, promoted legacy instructions).
      {"APX EVEX map 4: ADD r32,r32 new destination", {0x62, 0xf4, 0x74, 0x18, 0x01, 0xc3}, 0, 6, 1, 0, 0, 0, 0, 4},
      {"APX EVEX map 4: ADD r/m16,imm16 (66, W0: EVEX-scalable)",
       {0x62, 0xf4, 0x7d, 0x18, 0x81, 0xc0, 0x34, 0x12},
       0,
       8,
       1,
       0,
       0,
       2,
       0,
       2},
      {"APX EVEX map 4: ADD r/m64,imm32 (W1)",
       {0x62, 0xf4, 0xfc, 0x18, 0x81, 0xc0, 1, 2, 3, 4},
       0,
       10,
       1,
       0,
       0,
       4,
       0,
       8},
      {"APX EVEX map 4: no-flags SHL r/m32,imm8", {0x62, 0xf4, 0x7c, 0x0c, 0xc1, 0xe0, 0x03}, 0, 7, 1, 0, 0, 1, 0, 4},
      {"APX EVEX map 4: CTESTscc r/m16,imm16 (group 3 /0, 66)",
       {0x62, 0xf4, 0x7d, 0x08, 0xf7, 0x40, 0x10, 0x34, 0x12},
       0,
       9,
       1,
       0,
       1,
       2,
       0,
       2},
      // VEX map 7 (ISE reference: MSR-immediate instructions).
      {"ISE VEX map 7: WRMSRNS imm32 (F3)", {0xc4, 0xe7, 0x7a, 0xf6, 0xc0, 1, 2, 3, 4}, 0, 9, 1, 0, 0, 4, 0, 4},
      {"ISE VEX map 7: URDMSR imm32 (F2)", {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 1, 2, 3, 4}, 0, 9, 1, 0, 0, 4, 0, 4},
      // XOP (AMD APM vol. 3, Table A-17: XOP map 10 group 31).
      {"AMD XOP map 10: LWPINS r32,r/m32,imm32", {0x8f, 0xea, 0x78, 0x12, 0xc1, 1, 2, 3, 4}, 0, 9, 1, 0, 0, 4, 0, 4},
  };
  // hand_check returns a text that is empty when the row agrees, so a failure prints what differs.
  for (const auto& r : rows) EXPECT_EQ(decoder_test::hand_check(r), "") << r.source << ": " << hex(r.input);
}

TEST(InstructionDecoder, InvalidLeavesAttributeZero) {
  // The sums and ORs spell out the field under test: 10 + 28 is opcode 38, and E8 | 0B is EB,
  // whose low five bits give map 11.
  const bytes inputs[] = {
      {0xc5, 0xf8, 0x10 + 0x28, 0xc0},        // VEX map 1, 38: an escape, not a VEX opcode
      {0xc4, 0xe0, 0x78, 0x10, 0xc0},         // VEX map 0
      {0x8f, 0xe8 | 0x0b, 0x78, 0x00, 0xc0},  // XOP map 11
      {0xc4, 0xe1, 0x78, 0x71, 0xd0, 0x01},   // VEX 0F 71 /2 without 66: MMX form has no VEX encoding
  };
  for (const auto& input : inputs) {
    decoded_instruction insn;
    EXPECT_EQ(decode_exact(input, m64, &insn), decode_error_invalid) << hex(input);
    // The earlier stages may already have looked up a word by the time the encoding is refused; it
    // has to be cleared, so that a caller does not act on the flags of an invalid instruction.
    EXPECT_EQ(insn.attribute, 0u) << hex(input);
  }
}

}  // namespace
