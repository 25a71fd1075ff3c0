// Helpers the instruction decoder's tests and its fuzz harness share: the
// hex form of an encoding, decoding from a heap buffer of exactly the
// input's size (so that the sanitizer tree sees any read past it), the
// check of an instruction's proper prefixes, the VEX and EVEX prefixes,
// ModRM/SIB/displacement shapes and filler bytes the enumerations build
// encodings from, the opcode ranges the tables of known differences list,
// and objdump's split of encodings written one per 32-byte slot. Nothing here
// depends on gtest or capstone (the harness links neither); the capstone
// session is in instruction_decoder_capstone_support.h.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "instruction_decoder.h"

namespace decoder_test {

using bytes = std::vector<uint8_t>;

// "0f 0b 90 ": each byte in two hex digits and a space.
inline std::string hex(const bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    snprintf(buf, sizeof buf, "%02x ", x);
    s += buf;
  }
  return s;
}

// A heap copy of exactly `length` bytes (one byte when there are none, so
// that the decoder never gets a null buffer).
inline std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* input, int length) {
  std::unique_ptr<uint8_t[]> heap(new uint8_t[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(heap.get(), input, size_t(length));
  return heap;
}

// Decodes from an exact-size heap copy of `input`. The record keeps
// pointing at the copy, which is gone on return: compare only sizes and
// values after it.
inline int decode_exact(const bytes& input, int mode, decoded_instruction* insn) {
  const std::unique_ptr<uint8_t[]> heap = exact_copy(input.data(), int(input.size()));
  return decode_instruction(insn, heap.get(), int(input.size()), mode);
}

// Each proper prefix of a decoded instruction gives -61 and the exact
// bytes the same answer as with bytes after them. Returns what differs,
// or "".
inline std::string check_bounds(const bytes& input, const decoded_instruction& full, int mode) {
  for (int n = 0; n <= full.length; ++n) {
    decoded_instruction insn;
    const int result = decode_exact(bytes(input.begin(), input.begin() + n), mode, &insn);
    if (n < full.length && result != decode_error_short) return "bounds: prefix of " + std::to_string(n) + " bytes";
    if (n == full.length && (result != 0 || insn.length != full.length || insn.attribute != full.attribute)) {
      return "bounds: exact buffer";
    }
  }
  return "";
}

// An encoding checked by hand against the manuals, in 64-bit mode: its
// source, bytes and the decoder's result, and where it decodes its length,
// part sizes and operand size.
struct hand_checked {
  const char* source;
  bytes input;
  int result;
  int length = 0, modrm = 0, sib = 0, displacement = 0, immediate = 0, immediate2 = 0, operand_size = 0;
};

// What the decoder's answer for a hand-checked encoding has other than
// its row ("" when nothing): a refusal must leave the attribute 0, and an
// instruction must also pass check_bounds.
inline std::string hand_check(const hand_checked& row) {
  decoded_instruction insn;
  const int result = decode_exact(row.input, decode_mode_64, &insn);
  if (result != row.result) return "result " + std::to_string(result) + ", not " + std::to_string(row.result);
  if (result != 0) return insn.attribute == 0 ? "" : "a refusal with an attribute";
  std::string differs;
  const auto compare = [&](const char* what, int ours, int wanted) {
    if (ours != wanted)
      differs += std::string(what) + " " + std::to_string(ours) + ", not " + std::to_string(wanted) + "; ";
  };
  compare("length", insn.length, row.length);
  compare("ModRM bytes", insn.modrm.nbytes, row.modrm);
  compare("SIB bytes", insn.sib.nbytes, row.sib);
  compare("displacement bytes", insn.displacement.nbytes, row.displacement);
  compare("immediate bytes", insn.immediate.nbytes, row.immediate);
  compare("second immediate bytes", insn.immediate2.nbytes, row.immediate2);
  compare("operand size", insn.operand_size, row.operand_size);
  return differs.empty() ? check_bounds(row.input, insn, decode_mode_64) : differs;
}

// The opcode bytes of a legacy map: 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A.
inline bytes legacy_opcode(int map, uint8_t op) {
  bytes b;
  if (map >= 1) b.push_back(0x0f);
  if (map == 2) b.push_back(0x38);
  if (map == 3) b.push_back(0x3a);
  b.push_back(op);
  return b;
}

// The VEX (three-byte, C4) and EVEX prefixes of an opcode in `map` with
// pp = p, L = l and W = w, R X B (and R') inverted as for the first
// registers, vvvv = 1111; EVEX with V' inverted and the mask register
// `mask` (aaa).
inline bytes vex3_prefix(int map, int p, int l, int w) {
  return {0xc4, uint8_t(0xe0 | map), uint8_t((w << 7) | 0x78 | (l << 2) | p)};
}
inline bytes evex_prefix(int map, int p, int l, int w, int mask = 0) {
  return {0x62, uint8_t(0xf0 | map), uint8_t((w << 7) | 0x7c | p), uint8_t((l << 5) | 0x08 | mask)};
}

// The variant label of a VEX or EVEX encoding: "p1 l0 w1".
inline std::string vex_variant(int p, int l, int w) {
  char label[16];
  snprintf(label, sizeof label, "p%d l%d w%d", p, l, w);
  return label;
}

// Whether a row of a table of known differences covers an encoding: the
// row names a mode (mode_bits 32 or 64, 0 for both), a map (map 0
// one-byte, 1 0F, 2 0F 38, 3 0F 3A, 5-7 the VEX/EVEX maps; -1 any) and the
// opcodes [first, last] there.
template <typename Row>
bool covers(const Row& row, int mode_bits, int map, uint8_t opcode) {
  return (row.mode_bits == 0 || row.mode_bits == mode_bits) && (row.map == -1 || row.map == map) &&
         opcode >= row.first && opcode <= row.last;
}

// The map and opcode a legacy encoding is listed under: 0F taken as a
// one-byte opcode is the 0F map's instruction, whose opcode is the byte
// after it (`next`).
struct listed_opcode {
  int map;
  uint8_t opcode;
};
inline listed_opcode listed_legacy_opcode(int map, uint8_t opcode, uint8_t next) {
  if (map == 0 && opcode == 0x0f) return {1, next};
  return {map, opcode};
}

// ModRM/SIB/displacement shapes for one reg value: the register form
// first, then the memory forms.
inline std::vector<bytes> modrm_shapes(int reg) {
  const uint8_t r = uint8_t(reg << 3);
  return {
      {uint8_t(0xc1 | r)},                                // register
      {uint8_t(0x01 | r)},                                // [reg]
      {uint8_t(0x41 | r), 0x7f},                          // [reg+disp8]
      {uint8_t(0x81 | r), 0x78, 0x56, 0x34, 0x12},        // [reg+disp32]
      {uint8_t(0x04 | r), 0x88},                          // SIB
      {uint8_t(0x04 | r), 0x25, 0x78, 0x56, 0x34, 0x12},  // SIB, no base: disp32
      {uint8_t(0x05 | r), 0x78, 0x56, 0x34, 0x12},        // RIP/absolute disp32
      {uint8_t(0x06 | r), 0x34, 0x12},                    // [esi] / 16-bit disp16
  };
}

// The encoding followed by `count` (at most 10) filler bytes that serve as
// its immediates, cut to 15 bytes, the longest instruction.
inline bytes filled(bytes b, size_t count = 9) {
  const uint8_t filler[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 0x09, 0x0a};
  b.insert(b.end(), filler, filler + count);
  if (b.size() > 15) b.resize(15);
  return b;
}

// An opcode of the one-byte map (map 0) or the 0F map (map 1) with a tail,
// behind `prefix` (none when empty), in its REX form (REX with W, 0F in
// map 1) and its REX2 form (D5 and a payload of M0 and W), each filled.
struct rex_forms {
  bytes rex, rex2;
};

inline rex_forms rex_and_rex2_forms(const bytes& prefix, int map, int w, uint8_t op, const bytes& tail) {
  rex_forms forms{prefix, prefix};
  forms.rex.push_back(uint8_t(0x40 | (w << 3)));
  if (map == 1) forms.rex.push_back(0x0f);
  forms.rex.push_back(op);
  forms.rex.insert(forms.rex.end(), tail.begin(), tail.end());
  for (uint8_t b : {uint8_t(0xd5), uint8_t((map << 7) | (w << 3)), op}) forms.rex2.push_back(b);
  forms.rex2.insert(forms.rex2.end(), tail.begin(), tail.end());
  forms.rex = filled(forms.rex);
  forms.rex2 = filled(forms.rex2);
  return forms;
}

// Decodes a REX2 form in 64-bit mode and holds it against the length of
// its REX form: one byte longer in the one-byte map, as long in the 0F
// map (D5 and its payload stand for REX and 0F), with a 64-bit operand
// size under W. Returns what differs, or "".
inline std::string rex2_against_rex_form(const bytes& rex2, int rex_length, int map, int w, decoded_instruction* insn) {
  const int result = decode_exact(rex2, decode_mode_64, insn);
  const int expected = rex_length + (map == 0 ? 1 : 0);
  if (result != 0) return "result " + std::to_string(result);
  if (insn->length != expected) return "length " + std::to_string(insn->length) + " vs " + std::to_string(expected);
  if (w && insn->operand_size != 8) return "operand size " + std::to_string(insn->operand_size);
  return "";
}

// The output of a shell command.
inline std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// objdump decodes no instruction at the slot: "(bad)", or the slot start
// fell inside an instruction.
constexpr int objdump_bad = -1;

// objdump's length of the instruction at the start of each 32-byte slot,
// or objdump_bad: each encoding is written at the start of its slot, NOPs
// after it (so that a disagreement cannot shift the slots after it), and
// objdump splits the raw bytes in 32- or 64-bit mode. The slots go into
// files of a temporary folder in batches, and objdump runs once per batch,
// four at a time. Throws std::runtime_error when the folder cannot be made.
inline std::vector<int> objdump_slot_lengths(const std::vector<bytes>& slots, int mode_bits) {
  constexpr size_t slot = 32, batch = 16384;
  std::vector<int> lengths(slots.size(), objdump_bad);
  char dir_template[] = "/tmp/kimage-decoder-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("objdump_slot_lengths: mkdtemp failed");
  const std::string dir = dir_template;
  const size_t batches = (slots.size() + batch - 1) / batch;
  for (size_t b = 0; b < batches; ++b) {
    std::ofstream raw(dir + "/" + std::to_string(b) + ".bin", std::ios::binary);
    for (size_t i = b * batch; i < slots.size() && i < (b + 1) * batch; ++i) {
      bytes padded = slots[i];
      padded.resize(slot, 0x90);
      raw.write(reinterpret_cast<const char*>(padded.data()), std::streamsize(padded.size()));
    }
  }
  const std::string machine = mode_bits == 64 ? "i386:x86-64" : "i386";
  run("cd " + dir + " && ls *.bin | xargs -P4 -n1 sh -c 'objdump -D -b binary -m " + machine +
      " --insn-width=16 \"$0\" > \"$0.txt\"'");
  for (size_t b = 0; b < batches; ++b) {
    std::ifstream text(dir + "/" + std::to_string(b) + ".bin.txt");
    // "   <address>:\t<hex bytes>\t<text>": the instruction's bytes, all on
    // its line (no instruction is longer than the 16 bytes a line shows).
    std::string line;
    while (std::getline(text, line)) {
      const size_t colon = line.find(":\t");
      if (colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon) continue;
      const size_t address = std::stoul(line.substr(0, colon), nullptr, 16);
      const size_t index = b * batch + address / slot;
      if (address % slot != 0 || index >= slots.size() || line.find("(bad)", colon) != std::string::npos) continue;
      const size_t start = colon + 2, end = line.find('\t', start);
      std::istringstream hex_bytes(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
      std::string byte;
      int count = 0;
      while (hex_bytes >> byte) ++count;
      lengths[index] = count;
    }
  }
  run("rm -rf " + dir);
  return lengths;
}

}  // namespace decoder_test
