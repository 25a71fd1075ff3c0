// The two entry shims, with a stand-in for efi_stub_entry that records
// what it was given: the arguments in the right registers, a 16-byte
// aligned stack whatever the caller's, and the hand-over entry's clearing
// of the uninitialised data (which the PE entry leaves to the firmware).
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "efi_types.h"
#include "image_layout.h"

extern "C" efi_status efi_api pe_entry(efi_handle image, void* system_table);
extern "C" void handover_entry_64(efi_handle image, void* system_table, void* record);

namespace {

std::jmp_buf back;

struct entry_call {
  void *image, *system_table, *record;
  uintptr_t frame;
  bool uninitialised_data_zero;
};
entry_call seen;

bool range_is(uint8_t value) {
  for (uint8_t* p = zero_initialised_start; p < zero_initialised_end; ++p)
    if (*p != value) return false;
  return true;
}

void fill_uninitialised_data() {
  std::memset(zero_initialised_start, 0xa5, zero_initialised_end - zero_initialised_start);
}

}  // namespace

// Stands in for the stub: the shims call it with the System V convention.
extern "C" void efi_stub_entry(void* image, void* system_table, void* record) {
  seen = {image, system_table, record, reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), range_is(0)};
  std::longjmp(back, 1);
}

namespace {

void* const image = reinterpret_cast<void*>(0x1111);
void* const table = reinterpret_cast<void*>(0x2222);
void* const record = reinterpret_cast<void*>(0x3333);

// Calls code as the firmware or a loader would, with the stack aligned to
// 16 bytes at the call or 8 bytes off. Leaves through efi_stub_entry's
// longjmp.
void call_entry(void (*code)(), bool misaligned, void* first, void* second, void* third, bool firmware_registers) {
  if (firmware_registers) {
    if (misaligned)
      asm volatile("pushq $0\n\tcall *%0" : : "r"(code), "c"(first), "d"(second) : "memory");
    else
      asm volatile("call *%0" : : "r"(code), "c"(first), "d"(second) : "memory");
  } else {
    if (misaligned)
      asm volatile("pushq $0\n\tcall *%0" : : "r"(code), "D"(first), "S"(second), "d"(third) : "memory");
    else
      asm volatile("call *%0" : : "r"(code), "D"(first), "S"(second), "d"(third) : "memory");
  }
}

// Enters and comes back through the longjmp (nothing here is used after it).
__attribute__((noinline)) void enter(void (*code)(), bool misaligned, bool firmware_registers) {
  if (setjmp(back) == 0) call_entry(code, misaligned, image, table, record, firmware_registers);
}

TEST(StubEntries, ThePeEntryPassesTheFirmwaresArgumentsAndNoRecord) {
  for (bool misaligned : {false, true}) {
    SCOPED_TRACE(misaligned ? "stack 8 bytes off" : "stack aligned");
    fill_uninitialised_data();
    seen = {};
    enter(reinterpret_cast<void (*)()>(pe_entry), misaligned, true);
    EXPECT_EQ(seen.image, image);
    EXPECT_EQ(seen.system_table, table);
    EXPECT_EQ(seen.record, nullptr);
    EXPECT_EQ(seen.frame % 16, 0u) << "the call into the stub had an aligned stack";
    EXPECT_TRUE(range_is(0xa5)) << "the firmware's loader has cleared it; the entry leaves it";
  }
}

TEST(StubEntries, TheHandOverEntryClearsTheUninitialisedDataFirst) {
  for (bool misaligned : {false, true}) {
    SCOPED_TRACE(misaligned ? "stack 8 bytes off" : "stack aligned");
    fill_uninitialised_data();
    seen = {};
    enter(reinterpret_cast<void (*)()>(handover_entry_64), misaligned, false);
    EXPECT_EQ(seen.image, image);
    EXPECT_EQ(seen.system_table, table);
    EXPECT_EQ(seen.record, record);
    EXPECT_EQ(seen.frame % 16, 0u);
    EXPECT_TRUE(seen.uninitialised_data_zero);
  }
}

}  // namespace
