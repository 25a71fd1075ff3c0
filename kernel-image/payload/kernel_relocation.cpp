#include "kernel_relocation.h"

#include "early_console.h"
#include "kernel_link_layout.h"

namespace {

// Table words and fields need not be aligned.
uint32_t load32(uintptr_t at) {
  uint32_t v;
  __builtin_memcpy(&v, reinterpret_cast<const void*>(at), sizeof v);
  return v;
}

// The walk over one list; returns the position of its terminating zero.
template <typename Field>
uintptr_t apply_list(uintptr_t p, uintptr_t bound, uintptr_t output, uint64_t span, uint64_t delta,
                     const char* outside_message) {
  for (;;) {
    if (p < bound) fatal_error_halt("Relocation table overruns the kernel image!\n");
    uint32_t entry = load32(p);
    if (entry == 0) return p;
    uintptr_t target =
        output + kernel_virtual_to_offset + static_cast<uintptr_t>(static_cast<int64_t>(static_cast<int32_t>(entry)));
    if (target < output || target > output + span) fatal_error_halt(outside_message);
    Field value;
    __builtin_memcpy(&value, reinterpret_cast<const void*>(target), sizeof value);
    value = static_cast<Field>(value + static_cast<Field>(delta));
    __builtin_memcpy(reinterpret_cast<void*>(target), &value, sizeof value);
    p -= sizeof(uint32_t);
  }
}

}  // namespace

void relocate_kernel(uint8_t* output, uint64_t decompressed_length, uint64_t image_extent, uint64_t relocation_span,
                     uint64_t delta) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(output);
  const uintptr_t bound = base + image_extent;
  // A table shorter than one word starts below the bound and halts at once.
  uintptr_t p = decompressed_length >= 4 ? base + decompressed_length - 4 : 0;
  p = apply_list<uint32_t>(p, bound, base, relocation_span, delta, "32-bit relocation outside of kernel!\n");
  p -= sizeof(uint32_t);
  apply_list<uint64_t>(p, bound, base, relocation_span, delta, "64-bit relocation outside of kernel!\n");
}
