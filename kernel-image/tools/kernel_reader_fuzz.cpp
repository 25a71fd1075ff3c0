// Fuzz harness of the readers `kimage payload` and `kimage build` run on a
// kernel proper: the ELF file reader, the layout analysis and the
// relocation table extraction (plan_payload), on whole files. A kernel is
// either planned or refused with KernelRejected; nothing else may escape.
#include <cstdint>
#include <vector>

#include "elf64_file.h"
#include "payload_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    const kimage::PayloadPlan plan = kimage::plan_payload(kimage::Elf64File(bytes));
    (void)kimage::encode_relocation_table(plan.relocations);
  } catch (const kimage::KernelRejected&) {
  }
  return 0;
}
