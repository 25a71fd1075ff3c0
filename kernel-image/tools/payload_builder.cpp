/*
 * Turns a parsed kernel into the gzip payload. plan_payload finds the layout, extracts and encodes
 * the relocations, proves that the table behind the ELF image survives until it is read, and sizes
 * the output buffer; only then does it join the two parts. build_payload compresses the result and
 * keeps the plan beside it, so callers can report the figures.
 */
#include "payload_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "gzip_member.h"
#include "hex_text.h"
#include "kernel_conventions.h"

namespace kimage {
namespace {

// The ranges are half open: [0x2000, 0x3000) and [0x3000, 0x4000) only touch and do not overlap.
// The size tests make an empty range overlap nothing, so a segment without file contents cannot
// conflict with the table.
bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

// The kernel must fit in the kernel mapping area above 16 MiB.
constexpr uint64_t kernel_mapping_area = 0x40000000;

}  // namespace

PayloadPlan plan_payload(const Elf64File& elf) {
  PayloadPlan plan;
  plan.layout = analyse_kernel_layout(elf);
  plan.relocations = extract_relocations(elf, plan.layout);
  std::vector<uint8_t> table = encode_relocation_table(plan.relocations);
  plan.elf_length = plan.layout.image_extent;
  plan.table_length = table.size();

  // The table is read after placement and during relocation: nothing
  // written before may land on it.
  for (const LoadSegment& s : plan.layout.segments)
    if (overlaps(s.offset, s.file_size, plan.elf_length, plan.table_length))
      throw KernelRejected("segment " + std::to_string(s.index) + ", placed at offset " + hex(s.offset) +
                           ", would overwrite the relocation table at " + hex(plan.elf_length));
  if (overlaps(0, plan.layout.relocation_span, plan.elf_length, plan.table_length))
    throw KernelRejected("the relocation table at " + hex(plan.elf_length) +
                         " lies inside the relocation span (up to " + hex(plan.layout.relocation_span) + ")");

  uint64_t decompressed = plan.elf_length + plan.table_length;
  uint64_t needed = std::max(decompressed, plan.layout.memory_footprint);
  // Adding the alignment less one and clearing the low bits rounds up, which needs a power of two.
  // In 2 MiB units a need of 0x402010 bytes becomes 0x600000.
  plan.output_size = (needed + placement_alignment - 1) & ~(placement_alignment - 1);
  // The part of the mapping area below the link base is not available: with a base of 16 MiB,
  // 0x3f000000 bytes remain.
  if (plan.output_size > kernel_mapping_area - link_physical_base)
    throw KernelRejected("the kernel needs " + hex(plan.output_size) +
                         " bytes, more than fit between 16 MiB and 1 GiB");

  plan.inflated.assign(elf.bytes().begin(), elf.bytes().begin() + plan.elf_length);
  // Without section headers: they would point past the cut.
  Elf64_Ehdr header = elf.header();
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = SHN_UNDEF;
  // Only the copy is patched; the caller's ELF bytes stay as they were.
  std::memcpy(plan.inflated.data(), &header, sizeof header);
  plan.inflated.insert(plan.inflated.end(), table.begin(), table.end());
  return plan;
}

Payload build_payload(const Elf64File& elf) {
  Payload payload;
  payload.plan = plan_payload(elf);
  payload.member = gzip_member(payload.plan.inflated);
  return payload;
}

}  // namespace kimage
