// The decoding stages. Bytes are read only through peek/take, which refuse
// any byte at or past the end of the buffer; a stage that fails puts the
// reading position back where it found it.
#include "instruction_decoder.h"

namespace {

// The x86 limit on the length of one instruction. instruction_init clamps the buffer to it, so a
// longer run of prefixes ends in decode_error_short instead of being scanned on.
constexpr int max_instruction_length = 15;

// Whether the byte at offset k from the reading position lies in the buffer.
bool can_peek(const decoded_instruction* insn, int k) { return insn->end_buffer - insn->next_byte > k; }

// Does no bounds check of its own: the caller must have had can_peek succeed for the same or a
// larger k.
uint8_t peek(const decoded_instruction* insn, int k) { return insn->next_byte[k]; }

// Reads n little-endian bytes (1, 2 or 4) at the reading position into
// field, sign-extending 1 and 2 byte values to 32 bits.
bool take(decoded_instruction* insn, instruction_field* field, int n, bool sign_extend) {
  // Checking the last byte covers all n, and it happens before any write, so a refused read
  // changes neither field nor the reading position.
  if (!can_peek(insn, n - 1)) return false;
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value |= uint32_t(insn->next_byte[i]) << (8 * i);
  // With n 1, the byte 0xf0 becomes 0xfffffff0. A 4-byte value already fills the field, so
  // sign_extend has no effect on it.
  if (sign_extend && n == 1) value = uint32_t(int32_t(int8_t(value)));
  if (sign_extend && n == 2) value = uint32_t(int32_t(int16_t(value)));
  // The stages read this back through bytes[]; on little-endian x86 bytes[0] is the first byte
  // taken.
  field->value = value;
  field->nbytes = uint8_t(n);
  insn->next_byte += n;
  return true;
}

uint32_t prefix_id(uint32_t attribute) { return attribute & attr_prefix_mask; }
uint32_t group_of(uint32_t attribute) { return (attribute & attr_group_mask) >> attr_group_shift; }
uint32_t immediate_kind(uint32_t attribute) { return (attribute & attr_immediate_mask) >> attr_immediate_shift; }

bool has_vex(const decoded_instruction* insn) { return insn->vex_prefix.nbytes != 0; }

// The variant-selecting prefix: VEX/EVEX/XOP p bits, else the last legacy
// prefix when it is 66, F3 or F2.
uint32_t instruction_last_prefix(const decoded_instruction* insn) {
  if (has_vex(insn)) {
    // The p bits sit in the low two bits of the last prefix byte of 2-byte VEX, but in byte 2 of
    // the longer forms. Their values (0 none, 1 66, 2 F3, 3 F2) match the variant numbers of the
    // attribute tables.
    uint8_t p_byte = insn->vex_prefix.nbytes == 2 ? insn->vex_prefix.bytes[1] : insn->vex_prefix.bytes[2];
    return p_byte & 3;
  }
  return last_prefix_id(insn->prefixes.bytes[3]);
}

bool is_x86_64(const decoded_instruction* insn) { return insn->x86_64 != 0; }

// Consumes the optional emulate prefix, then the legacy prefixes, then at most one REX, REX2, VEX,
// EVEX or XOP prefix, which must directly precede the opcode. It also settles address_size and the
// first value of operand_size, which later stages rely on. It changes the record before it can
// fail, so decode_prefixes has to reset those fields.
int prefixes_stage(decoded_instruction* insn) {
  // Emulate prefixes: UD2 followed by "xen" or "kvm".
  static constexpr uint8_t emulate_patterns[2][5] = {{0x0f, 0x0b, 0x78, 0x65, 0x6e}, {0x0f, 0x0b, 0x6b, 0x76, 0x6d}};
  if (can_peek(insn, 4)) {
    for (const uint8_t* pattern : emulate_patterns) {
      bool match = true;
      for (int i = 0; i < 5; ++i) match = match && peek(insn, i) == pattern[i];
      if (match) {
        insn->emulate_prefix_size = 5;
        // The marker is part of the encoded bytes, so decode_length includes these five in the
        // length.
        insn->next_byte += 5;
        break;
      }
    }
  }

  // Legacy prefixes: four slots; a repeated prefix is only counted.
  instruction_field* prefixes = &insn->prefixes;
  int stored = 0;
  uint8_t last = 0;
  while (can_peek(insn, 0)) {
    uint8_t byte = peek(insn, 0);
    uint32_t id = prefix_id(opcode_attribute(byte));
    // The legacy prefix ids are contiguous, 1 to 11, so a range test is enough; a new id must not
    // be placed between them.
    if (id < prefix_operand_size || id > prefix_address_size) break;
    bool seen = false;
    for (int i = 0; i < stored; ++i) seen = seen || prefixes->bytes[i] == byte;
    if (!seen) {
      // A fifth distinct prefix finds no slot. The loop stops without consuming it, and the byte
      // goes on to the tests below and then to the opcode stage.
      if (stored == 4) break;
      prefixes->bytes[stored++] = byte;
      // The XOR switches between the two sizes: 8 ^ 12 = 4 in 64-bit mode and 4 ^ 6 = 2 in 32-bit
      // mode. It runs only for a prefix not seen before, since a repeated 67 would otherwise
      // switch the size back.
      if (id == prefix_address_size) insn->address_size ^= is_x86_64(insn) ? 12 : 6;
      if (id == prefix_operand_size) insn->operand_size ^= 6;
    }
    prefixes->nbytes++;
    insn->next_byte++;
    // Updated for repeats too, because the position of the last occurrence decides which prefix
    // selects the variant.
    last = byte;
  }
  // The last prefix goes to slot 4; the prefix it displaces takes its place.
  if (last != 0) {
    // With 2E 66 F0 F3 66 the slots hold 2E 66 F0 F3 and last is 66: F3 moves into slot 1 and the
    // result is 2E F3 F0 66. With fewer than four distinct prefixes the fourth slot is still 0, so
    // last is just copied there and also stays in its earlier slot.
    uint8_t displaced = prefixes->bytes[3];
    if (displaced != 0 && displaced != last) {
      for (int i = 0; i < 3; ++i) {
        if (prefixes->bytes[i] == last) prefixes->bytes[i] = displaced;
      }
    }
    prefixes->bytes[3] = last;
  }

  // Prefixes alone are not an instruction; at least an opcode byte has to follow.
  if (!can_peek(insn, 0)) return decode_error_short;
  uint8_t byte = peek(insn, 0);
  uint32_t id = prefix_id(opcode_attribute(byte));
  // Outside 64-bit mode the bytes 40-4F and D5 are ordinary opcodes, so they are left for
  // opcode_stage.
  if (is_x86_64(insn) && id == prefix_rex) {
    if (!can_peek(insn, 1)) return decode_error_short;
    insn->rex_prefix.bytes[0] = byte;
    insn->rex_prefix.nbytes = 1;
    // W overrides an earlier 66: 66 48 takes operand_size from 4 to 2 and then to 8.
    if (byte & 8) insn->operand_size = 8;
    insn->next_byte++;
  } else if (is_x86_64(insn) && id == prefix_rex2) {
    if (!can_peek(insn, 2)) return decode_error_short;
    uint8_t payload = peek(insn, 1);
    insn->rex_prefix.bytes[0] = byte;
    insn->rex_prefix.bytes[1] = payload;
    insn->rex_prefix.nbytes = 2;
    if (payload & 8) insn->operand_size = 8;
    insn->next_byte += 2;
  } else if (id == prefix_vex2 || id == prefix_vex3 || id == prefix_evex || id == prefix_xop) {
    if (!can_peek(insn, 1)) return decode_error_short;
    uint8_t b1 = peek(insn, 1);
    // In 32-bit mode the next byte may be the ModRM of the older instruction. Those need a memory
    // operand, so mod 3 (top two bits set) can only mean the prefix.
    bool taken = is_x86_64(insn) || (b1 & 0xc0) == 0xc0;  // else LDS, LES, BOUND (or POP)
    // 8F with a ModRM reg field of 0 is POP, in 64-bit mode as well. XOP maps start at 8, which
    // sets at least one of these bits.
    if (id == prefix_xop && (b1 & 0x38) == 0) taken = false;
    if (taken) {
      int n = id == prefix_vex2 ? 2 : id == prefix_evex ? 4 : 3;
      if (!can_peek(insn, n - 1)) return decode_error_short;
      instruction_field* vex = &insn->vex_prefix;
      for (int i = 0; i < n; ++i) vex->bytes[i] = peek(insn, i);
      // Gives the 2-byte form the layout of the 3-byte one, with the low bits in byte 2 and W
      // cleared, because bit 7 of b1 is not W. nbytes stays 2, so the length and the form can
      // still be told.
      if (id == prefix_vex2) vex->bytes[2] = b1 & 0x7f;
      vex->nbytes = uint8_t(n);
      if (id != prefix_vex2 && is_x86_64(insn) && (vex->bytes[2] & 0x80)) insn->operand_size = 8;
      insn->next_byte += n;
    }
  }
  // All three flags are set together, also for absent prefixes: got says the stage has run, while
  // nbytes says whether the prefix is there.
  insn->prefixes.got = 1;
  insn->rex_prefix.got = 1;
  insn->vex_prefix.got = 1;
  return 0;
}

// Finds the attribute word that steers all later stages. A VEX, EVEX or XOP prefix, or a REX2
// payload, already names the opcode map, so one opcode byte is enough; otherwise escape bytes are
// followed through the tables.
int opcode_stage(decoded_instruction* insn) {
  instruction_field* opcode = &insn->opcode;
  if (!can_peek(insn, 0)) return decode_error_short;
  uint8_t byte = peek(insn, 0);
  opcode->bytes[0] = byte;
  opcode->nbytes = 1;
  insn->next_byte++;

  if (has_vex(insn)) {
    const instruction_field* vex = &insn->vex_prefix;
    if (vex->bytes[0] == 0x8f) {
      insn->attribute = xop_attribute(byte, vex->bytes[1] & 0x1f);
      if (!(insn->attribute & attr_vex)) return decode_error_invalid;
    } else {
      // C5 has no map field and implies map 1, the 0F map. C4 carries five map bits, EVEX three.
      uint32_t map = vex->bytes[0] == 0xc5 ? 1 : vex->bytes[0] == 0xc4 ? vex->bytes[1] & 0x1f : vex->bytes[1] & 0x07;
      uint32_t p = (vex->nbytes == 2 ? vex->bytes[1] : vex->bytes[2]) & 3;
      bool w = vex->nbytes != 2 && (vex->bytes[2] & 0x80);
      insn->attribute = vex_attribute(byte, map, p);
      // This is the EVEX counterpart of the 66 prefix: W 0 with p 1 selects 16-bit operands. An
      // operand_size of 8 set from W in the prefix stage is left alone.
      if ((insn->attribute & attr_evex_scalable) && !w && p == 1) insn->operand_size = 2;
      if ((insn->attribute & attr_evex_only) && vex->bytes[0] != 0x62) return decode_error_invalid;
      // A group's word may lack attr_vex because its members differ; modrm_stage repeats the test
      // once the member is known.
      if (!(insn->attribute & attr_vex) && group_of(insn->attribute) == 0) return decode_error_invalid;
    }
  } else if (insn->rex_prefix.nbytes == 2) {
    // Bit 7 of the payload stands for the 0F escape, which is therefore not present as a byte. The
    // lookup gets the attribute of 0F as if it had been read.
    if (insn->rex_prefix.bytes[1] & 0x80) {
      insn->attribute = escape_attribute(byte, instruction_last_prefix(insn), opcode_attribute(0x0f));
    } else {
      insn->attribute = opcode_attribute(byte);
    }
  } else {
    insn->attribute = opcode_attribute(byte);
    // For 0F 38 F0, 0F and 38 each yield an escape attribute and F0 ends the loop with nbytes 3.
    // The limit of 4 keeps the write inside opcode->bytes.
    while (insn->attribute & attr_escape_mask) {
      if (opcode->nbytes == 4) return decode_error_invalid;
      if (!can_peek(insn, 0)) return decode_error_short;
      byte = peek(insn, 0);
      opcode->bytes[opcode->nbytes++] = byte;
      insn->next_byte++;
      insn->attribute = escape_attribute(byte, instruction_last_prefix(insn), insn->attribute);
    }
    if (insn->attribute & (attr_vex_only | attr_evex_only)) return decode_error_invalid;
  }
  opcode->got = 1;
  return 0;
}

int modrm_stage(decoded_instruction* insn) {
  instruction_field* modrm = &insn->modrm;
  if (insn->attribute & attr_modrm) {
    if (!take(insn, modrm, 1, false)) return decode_error_short;
    if (group_of(insn->attribute) != 0) {
      // The ModRM reg field selects the group member, whose word replaces the group's. This has to
      // come before the attr_force64 test below and before the immediate stage, since both read
      // the replaced word.
      insn->attribute = group_attribute(modrm->bytes[0], instruction_last_prefix(insn), insn->attribute);
      if (has_vex(insn) && !(insn->attribute & attr_vex)) return decode_error_invalid;
    }
  }
  // Operand size 64 by default; an operand-size prefix without W keeps 16
  // bits (AMD's rule, also for near branches).
  if (is_x86_64(insn) && (insn->attribute & attr_force64) && insn->operand_size != 2) insn->operand_size = 8;
  modrm->got = 1;
  return 0;
}

bool uses_memory_form(const decoded_instruction* insn) {
  // The nbytes test matters: without a ModRM byte, bytes[0] is 0 and would pass for a mod 0 memory
  // operand.
  return insn->modrm.nbytes != 0 && !(insn->attribute & attr_register_modrm) && (insn->modrm.bytes[0] >> 6) != 3;
}

int sib_stage(decoded_instruction* insn) {
  uint8_t modrm = insn->modrm.bytes[0];
  // An rm of 4 announces a SIB byte only with 32- or 64-bit addressing; 16-bit addressing has no
  // SIB.
  if (uses_memory_form(insn) && insn->address_size != 2 && (modrm & 7) == 4) {
    if (!take(insn, &insn->sib, 1, false)) return decode_error_short;
  }
  insn->sib.got = 1;
  return 0;
}

int displacement_stage(decoded_instruction* insn) {
  int n = 0;
  if (uses_memory_form(insn)) {
    uint8_t modrm = insn->modrm.bytes[0];
    uint32_t mod = modrm >> 6;
    uint32_t rm = modrm & 7;
    if (mod == 1) {
      n = 1;
    } else if (insn->address_size == 2) {
      // In 16-bit addressing mod 0 with rm 6 is a bare 16-bit address, so ModRM 06 is followed by
      // two bytes.
      if ((mod == 0 && rm == 6) || mod == 2) n = 2;
    } else if (mod == 2 || (mod == 0 && rm == 5) ||
               (mod == 0 && insn->sib.nbytes != 0 && (insn->sib.bytes[0] & 7) == 5)) {
      n = 4;
    }
  }
  if (n != 0 && !take(insn, &insn->displacement, n, true)) return decode_error_short;
  insn->displacement.got = 1;
  return 0;
}

// Reads an immediate of 2, 4 or 8 bytes (8 as two 4-byte halves).
bool take_sized(decoded_instruction* insn, int size) {
  if (size == 8) {
    const uint8_t* start = insn->next_byte;
    // The second take can fail after the first has moved the reading position, so both the
    // position and the first half's nbytes are undone here.
    if (!take(insn, &insn->immediate, 4, false) || !take(insn, &insn->immediate2, 4, false)) {
      insn->next_byte = start;
      insn->immediate.nbytes = 0;
      return false;
    }
    return true;
  }
  return take(insn, &insn->immediate, size, size < 4);
}

int immediate_stage(decoded_instruction* insn) {
  uint32_t attribute = insn->attribute;
  const uint8_t* start = insn->next_byte;
  bool ok = true;
  if (attribute & attr_memory_offset) {
    int size = insn->address_size;
    if (size != 2 && size != 4 && size != 8) return decode_error_short;
    ok = take_sized(insn, size);
  } else if (!(has_vex(insn) && (attribute & attr_legacy_immediate))) {
    // The value left by the prefix, opcode and ModRM stages together; reading it before they have
    // run would give wrong immediate sizes.
    int operand_size = insn->operand_size;
    switch (immediate_kind(attribute)) {
      case immediate_none: break;
      case immediate_byte: ok = take(insn, &insn->immediate, 1, true); break;
      case immediate_word: ok = take(insn, &insn->immediate, 2, true); break;
      case immediate_dword: ok = take(insn, &insn->immediate, 4, false); break;
      case immediate_qword: ok = take_sized(insn, 8); break;
      case immediate_far_pointer:
        if (operand_size != 2 && operand_size != 4) return decode_error_short;
        // The offset comes first in the instruction and the 2-byte selector after it.
        ok = take(insn, &insn->immediate, operand_size, false) && take(insn, &insn->immediate2, 2, false);
        break;
      case immediate_word_or_dword:
        if (operand_size != 2 && operand_size != 4 && operand_size != 8) return decode_error_short;
        // Operand size 8 still takes only 4 bytes. The field holds 32 bits, so widening to 64 is
        // left to the reader of the value.
        ok = take(insn, &insn->immediate, operand_size == 2 ? 2 : 4, operand_size == 2);
        break;
      case immediate_by_operand_size:
        if (operand_size != 2 && operand_size != 4 && operand_size != 8) return decode_error_short;
        ok = take_sized(insn, operand_size);
        break;
    }
    // Follows the first immediate in the byte stream, as in ENTER, where a word is followed by the
    // level byte.
    if (ok && (attribute & attr_immediate2)) ok = take(insn, &insn->immediate2, 1, true);
  }
  if (!ok) {
    insn->next_byte = start;
    insn->immediate.nbytes = 0;
    insn->immediate2.nbytes = 0;
    return decode_error_short;
  }
  insn->immediate.got = 1;
  insn->immediate2.got = 1;
  return 0;
}

// Runs stage unless done is set; a failing stage leaves the reading
// position where it was.
int run_stage(decoded_instruction* insn, uint8_t done, int (*stage)(decoded_instruction*)) {
  if (done) return 0;
  const uint8_t* start = insn->next_byte;
  int result = stage(insn);
  if (result != 0) insn->next_byte = start;
  // Clears the attribute only for rejected encodings; after decode_error_short it is left as the
  // stage set it.
  if (result == decode_error_invalid) insn->attribute = 0;
  return result;
}

}  // namespace

// Keeps a pointer to the buffer rather than a copy, so the buffer must outlive the decoding. A
// negative length counts as 0, and the first stage then reports decode_error_short.
void instruction_init(decoded_instruction* instruction, const void* buffer, int length, int x86_64) {
  *instruction = decoded_instruction{};
  if (length < 0) length = 0;
  if (length > max_instruction_length) length = max_instruction_length;
  instruction->buffer = static_cast<const uint8_t*>(buffer);
  instruction->end_buffer = instruction->buffer + length;
  instruction->next_byte = instruction->buffer;
  instruction->x86_64 = x86_64 ? 1 : 0;
  instruction->operand_size = 4;
  instruction->address_size = x86_64 ? 8 : 4;
}

int decode_prefixes(decoded_instruction* insn) {
  if (insn->prefixes.got) return 0;
  int result = run_stage(insn, 0, prefixes_stage);
  if (result != 0) {
    // Undo the partial prefix decoding so that a later call starts afresh.
    insn->prefixes = instruction_field{};
    // The size resets below matter as much as the fields: with a buffer holding only 66,
    // operand_size would stay 2 and a second call would XOR it back to 4.
    insn->rex_prefix = instruction_field{};
    insn->vex_prefix = instruction_field{};
    insn->emulate_prefix_size = 0;
    insn->operand_size = 4;
    insn->address_size = insn->x86_64 ? 8 : 4;
  }
  return result;
}

int decode_opcode(decoded_instruction* insn) {
  if (insn->opcode.got) return 0;
  int result = decode_prefixes(insn);
  if (result != 0) return result;
  result = run_stage(insn, 0, opcode_stage);
  if (result != 0) insn->opcode = instruction_field{};
  return result;
}

int decode_modrm(decoded_instruction* insn) {
  if (insn->modrm.got) return 0;
  int result = decode_opcode(insn);
  if (result != 0) return result;
  result = run_stage(insn, 0, modrm_stage);
  if (result != 0) insn->modrm = instruction_field{};
  return result;
}

int decode_sib(decoded_instruction* insn) {
  if (insn->sib.got) return 0;
  int result = decode_modrm(insn);
  if (result != 0) return result;
  return run_stage(insn, 0, sib_stage);
}

int decode_displacement(decoded_instruction* insn) {
  if (insn->displacement.got) return 0;
  int result = decode_sib(insn);
  if (result != 0) return result;
  return run_stage(insn, 0, displacement_stage);
}

int decode_immediate(decoded_instruction* insn) {
  if (insn->immediate.got) return 0;
  int result = decode_displacement(insn);
  if (result != 0) return result;
  return run_stage(insn, 0, immediate_stage);
}

int decode_length(decoded_instruction* insn) {
  int result = decode_immediate(insn);
  if (result != 0) return result;
  // Counts everything consumed, prefixes included; the clamp in instruction_init keeps it at 15 or
  // less.
  insn->length = uint8_t(insn->next_byte - insn->buffer);
  return 0;
}

int decode_instruction(decoded_instruction* insn, const void* buffer, int length, int mode) {
  instruction_init(insn, buffer, length, mode != decode_mode_32);
  int result = decode_length(insn);
  if (result != 0) return result;
  if (!insn->opcode.got || !insn->modrm.got || !insn->sib.got || !insn->displacement.got || !insn->immediate.got) {
    insn->attribute = 0;
    return decode_error_invalid;
  }
  return 0;
}

bool has_rep_prefix(decoded_instruction* insn) {
  if (decode_prefixes(insn) != 0) return false;
  // Slots fill from the front, and a last slot behind a gap only duplicates an earlier one, so
  // stopping at the first zero misses nothing.
  for (int i = 0; i < 4 && insn->prefixes.bytes[i] != 0; ++i) {
    if (insn->prefixes.bytes[i] == 0xf2 || insn->prefixes.bytes[i] == 0xf3) return true;
  }
  return false;
}
