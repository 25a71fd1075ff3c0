// Fuzz harness of the instruction decoder. The first byte picks the mode
// (32-bit, 64-bit, the image's own) and the first stage to run on a fresh
// record; the rest are the instruction bytes, in a buffer of exactly their
// size. Only 0, -61 and -22 come back, with attribute 0 after -22; a
// decoded length is at most 15 and at most the buffer, the stage the
// harness ran first agrees with a full decode, every proper prefix of the
// instruction (after an emulate prefix) is -61, and nothing past it is
// read.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "instruction_decoder.h"
#include "instruction_decoder_test_support.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

int decode_exact(const uint8_t* bytes, int length, int mode, decoded_instruction* insn) {
  const std::unique_ptr<uint8_t[]> heap = decoder_test::exact_copy(bytes, length);
  const int result = decode_instruction(insn, heap.get(), length, mode);
  (void)has_rep_prefix(insn);
  check(insn->next_byte >= insn->buffer && insn->next_byte - insn->buffer <= length);
  return result;
}

using stage = int (*)(decoded_instruction*);
constexpr stage stages[] = {decode_prefixes,     decode_opcode,    decode_modrm, decode_sib,
                            decode_displacement, decode_immediate, decode_length};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64) return 0;
  const int mode = data[0] % 3;
  const stage first = stages[(data[0] >> 2) % (sizeof stages / sizeof stages[0])];
  const uint8_t* bytes = data + 1;
  const int length = static_cast<int>(size - 1);

  decoded_instruction insn;
  const int result = decode_exact(bytes, length, mode, &insn);
  check(result == 0 || result == decode_error_short || result == decode_error_invalid);
  if (result == decode_error_invalid) check(insn.attribute == 0);

  // One stage first on a fresh record, then the rest: the same answer as
  // the last stage alone.
  const std::unique_ptr<uint8_t[]> heap = decoder_test::exact_copy(bytes, length);
  decoded_instruction whole;
  instruction_init(&whole, heap.get(), length, mode != decode_mode_32);
  const int whole_result = decode_length(&whole);
  decoded_instruction lazy;
  instruction_init(&lazy, heap.get(), length, mode != decode_mode_32);
  const int early = first(&lazy);
  check(early == 0 || early == decode_error_short || early == decode_error_invalid);
  if (early == 0) {
    const int late = decode_length(&lazy);
    check(late == whole_result);
    if (late == 0) check(lazy.length == whole.length && lazy.attribute == whole.attribute);
  }

  if (result != 0) return 0;
  check(insn.length > 0 && insn.length <= 15 && insn.length <= length);
  // Cut inside an emulate prefix, the bytes are another instruction (its
  // first two bytes are UD2): only cuts after the prefix are short.
  for (int n = insn.emulate_prefix_size; n < insn.length; ++n) {
    decoded_instruction shorter;
    check(decode_exact(bytes, n, mode, &shorter) == decode_error_short);
  }
  decoded_instruction exact;
  check(decode_exact(bytes, insn.length, mode, &exact) == 0);
  check(exact.length == insn.length && exact.attribute == insn.attribute && exact.operand_size == insn.operand_size &&
        exact.immediate.value == insn.immediate.value && exact.displacement.value == insn.displacement.value);
  return 0;
}
