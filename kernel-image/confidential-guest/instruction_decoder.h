// Decoder of one x86 instruction (32- or 64-bit code; legacy, REX, REX2,
// VEX, EVEX and XOP encodings) from a buffer of at most 15 bytes, for the
// #VC handler that has to emulate and step over the instruction that
// raised the exception.
//
// Decoding is lazy and staged: each decode_* stage first runs the stages
// before it whose got flag is clear, and returns 0 at once when its own
// got flag is set. Results: 0, -61 (the buffer ends inside the
// instruction, or an immediate's size cannot be determined) or -22 (an
// encoding the attribute tables reject; the attribute is 0 afterwards).
// Nothing is written outside the record and no byte at or past the end of
// the buffer is read.
#pragma once

#include <stdint.h>

struct instruction_field {
  union {
    uint32_t value;
    uint8_t bytes[4];
  };
  uint8_t got;     // the stage that fills the field has run
  uint8_t nbytes;  // bytes the field occupies in the instruction
};

struct decoded_instruction {
  instruction_field prefixes;    // four legacy prefix slots; nbytes counts every prefix byte
  instruction_field rex_prefix;  // REX (1 byte) or REX2 (D5 and its payload, 2 bytes)
  instruction_field vex_prefix;  // VEX (2 or 3 bytes), EVEX (4) or XOP (3)
  instruction_field opcode;
  instruction_field modrm;
  instruction_field sib;
  instruction_field displacement;
  instruction_field immediate;   // first immediate (low half of an 8-byte one)
  instruction_field immediate2;  // second immediate (high half, selector or ENTER's level)
  int32_t emulate_prefix_size;
  uint32_t attribute;
  uint8_t operand_size;  // bytes
  uint8_t address_size;  // bytes
  uint8_t length;
  uint8_t x86_64;
  const uint8_t* buffer;
  const uint8_t* end_buffer;  // buffer + usable length (at most 15)
  const uint8_t* next_byte;
};

// Prefix ids: bits 4:0 of an attribute word.
enum : uint32_t {
  prefix_operand_size = 1,   // 66
  prefix_rep = 2,            // F3
  prefix_repne = 3,          // F2
  prefix_lock = 4,           // F0
  prefix_cs = 5,             // 2E
  prefix_ds = 6,             // 3E
  prefix_es = 7,             // 26
  prefix_fs = 8,             // 64
  prefix_gs = 9,             // 65
  prefix_ss = 10,            // 36
  prefix_address_size = 11,  // 67
  prefix_rex = 12,           // 40-4F, 64-bit mode only
  prefix_vex2 = 13,          // C5
  prefix_vex3 = 14,          // C4
  prefix_evex = 15,          // 62
  prefix_rex2 = 16,          // D5, 64-bit mode only
  prefix_xop = 17,           // 8F
};

// instruction_attribute bits.
enum : uint32_t {
  attr_prefix_mask = 0x1f,
  attr_escape_shift = 5,
  attr_escape_mask = 3u << 5,
  attr_group_shift = 7,
  attr_group_mask = 31u << 7,
  attr_immediate_shift = 12,
  attr_immediate_mask = 7u << 12,
  attr_modrm = 1u << 15,
  attr_force64 = 1u << 16,        // operand size defaults to 64 bits in 64-bit mode
  attr_immediate2 = 1u << 17,     // a second, one-byte immediate follows
  attr_memory_offset = 1u << 18,  // immediate sized by the address size
  attr_variant = 1u << 19,        // a variant exists for a last prefix 66, F3 or F2
  attr_vex = 1u << 20,            // may be VEX/EVEX/XOP encoded
  attr_vex_only = 1u << 21,
  attr_evex_only = 1u << 22,
  attr_no_rex2 = 1u << 23,
  // Register-only ModRM: the processor ignores mod and reads neither SIB
  // nor displacement (MOV to and from control and debug registers).
  attr_register_modrm = 1u << 24,
  attr_evex_scalable = 1u << 25,
  // The immediates belong to the legacy form only: the VEX/EVEX instruction
  // that shares the table word has none (AMD's EXTRQ and INSERTQ with two
  // immediate bytes against VCVTTPS2UQQ and VCVTTSD2USI at 66/F2 0F 78).
  attr_legacy_immediate = 1u << 26,
};

// Immediate kinds (bits 14:12).
enum : uint32_t {
  immediate_none = 0,
  immediate_byte = 1,
  immediate_word = 2,
  immediate_dword = 3,
  immediate_qword = 4,
  immediate_far_pointer = 5,
  immediate_word_or_dword = 6,  // 2 bytes with operand size 2, else 4
  immediate_by_operand_size = 7,
};

constexpr int decode_error_short = -61;
constexpr int decode_error_invalid = -22;

// Decoding modes of decode_instruction.
constexpr int decode_mode_32 = 0;
constexpr int decode_mode_64 = 1;
constexpr int decode_mode_image = 2;  // the image's own mode: 64-bit

void instruction_init(decoded_instruction* instruction, const void* buffer, int length, int x86_64);
int decode_prefixes(decoded_instruction* instruction);
int decode_opcode(decoded_instruction* instruction);
int decode_modrm(decoded_instruction* instruction);
int decode_sib(decoded_instruction* instruction);
int decode_displacement(decoded_instruction* instruction);
int decode_immediate(decoded_instruction* instruction);
int decode_length(decoded_instruction* instruction);
int decode_instruction(decoded_instruction* instruction, const void* buffer, int length, int mode);
bool has_rep_prefix(decoded_instruction* instruction);

// Attribute lookups.
uint32_t opcode_attribute(uint8_t byte);
uint32_t last_prefix_id(uint8_t prefix_byte);
uint32_t escape_attribute(uint8_t byte, uint32_t last_prefix, uint32_t escape_attribute_word);
uint32_t group_attribute(uint8_t modrm, uint32_t last_prefix, uint32_t group_attribute_word);
uint32_t vex_attribute(uint8_t byte, uint32_t map, uint32_t prefix_bits);
uint32_t xop_attribute(uint8_t byte, uint32_t map);

// The lookup structures are read-only data holding table numbers, so there
// is nothing to fill; this checks that every index names an existing
// table and returns 0, or -22 when one does not.
int init_instruction_attribute_tables();

// Introspection for tests: whether the opcode table of escape (0-3) or
// VEX/EVEX map (0-31), XOP map (8-31) or group (0-31) exists for a variant
// (0 none, 1 66, 2 F3, 3 F2).
bool escape_table_exists(uint32_t escape, uint32_t variant);
bool vex_table_exists(uint32_t map, uint32_t variant);
bool xop_table_exists(uint32_t map);
bool group_table_exists(uint32_t group, uint32_t variant);
