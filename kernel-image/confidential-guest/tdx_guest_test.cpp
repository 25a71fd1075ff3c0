// TDX guest support against the fake TDX module: detection, the port
// requests' exact register blocks, page acceptance by level, and the
// failing module.
#include "tdx_guest.h"

#include <gtest/gtest.h>

#include "confidential_guest_fixture.h"
#include "early_console.h"
#include "early_serial.h"
#include "port_access.h"

namespace {

using testing::ExitedWithCode;

class TdxGuest : public testing::Test {
 protected:
  void SetUp() override {
    fresh_guest();
    fake_tdx_attach();
    install_default_port_operations();
  }
};

TEST_F(TdxGuest, DetectionNeedsTheWholeSignature) {
  struct Case {
    const char* name;
    uint32_t ebx, edx, ecx;
    bool tdx;
  } cases[] = {
      {"IntelTDX and four blanks", 0x65746e49, 0x5844546c, 0x20202020, true},
      {"IntelTDX and other than blanks", 0x65746e49, 0x5844546c, 0x00202020, false},
      {"another vendor", 0x68747541, 0x5844546c, 0x20202020, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_default_port_operations();
    fake_cpuid_set(0x21, 0, {0, c.ebx, c.ecx, c.edx});
    detect_tdx_guest();
    EXPECT_EQ(port_access.in_byte == tdx_port_in_byte, c.tdx);
    EXPECT_EQ(port_access.out_byte == tdx_port_out_byte, c.tdx);
    EXPECT_EQ(port_access.out_word == tdx_port_out_word, c.tdx);
  }
}

bool same_block(const tdx_call_registers& a, const tdx_call_registers& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(TdxGuest, EachPortCallIsItsExactRegisterBlock) {
  fake_uart_attach(0x3f8);
  tdx_port_out_byte(0x41, 0x3f8);
  tdx_port_out_word(0xbeef, 0x3d4);
  const uint8_t status = tdx_port_in_byte(0x3fd);
  ASSERT_EQ(fake_tdx().vmcalls.size(), 3u);
  tdx_call_registers out_byte{}, out_word{}, in_byte{};
  out_byte.rcx = out_word.rcx = in_byte.rcx = 0xffcc;
  out_byte.r11 = out_word.r11 = in_byte.r11 = 30;
  out_byte.r12 = 1, out_byte.r13 = 1, out_byte.r14 = 0x3f8, out_byte.r15 = 0x41;
  out_word.r12 = 2, out_word.r13 = 1, out_word.r14 = 0x3d4, out_word.r15 = 0xbeef;
  in_byte.r12 = 1, in_byte.r13 = 0, in_byte.r14 = 0x3fd;
  EXPECT_TRUE(same_block(fake_tdx().vmcalls[0], out_byte));
  EXPECT_TRUE(same_block(fake_tdx().vmcalls[1], out_word));
  EXPECT_TRUE(same_block(fake_tdx().vmcalls[2], in_byte));
  for (int form : fake_tdx().vmcall_forms) EXPECT_EQ(form, 2);  // all thirteen registers
  EXPECT_EQ(status, 0x60);                                      // the UART's line status, read by the host
  EXPECT_EQ(fake_uart_output(0x3f8), "A");
}

TEST_F(TdxGuest, AHostThatRefusesGivesAllOnesAndDropsWrites) {
  fake_uart_attach(0x3f8);
  fake_tdx().host_status = 1;
  EXPECT_EQ(tdx_port_in_byte(0x3fd), 0xff);
  tdx_port_out_byte(0x41, 0x3f8);
  EXPECT_EQ(fake_uart_output(0x3f8), "");
}

// The fatal message of a failing module goes out through the failing port
// operations: they must give up after the first failure, or the halt
// recurses until the stack is gone.
TEST_F(TdxGuest, AFailingModuleHaltsOnce) {
  fake_uart_attach(0x3f8);
  detect_tdx_guest();
  early_console.serial_base = 0x3f8;
  fake_tdx().tdcall_status = 0x8000000000000000;
  fake_set_halt_check([] { return fake_tdx().vmcalls.size() == 1; });
  EXPECT_EXIT(port_access.out_byte('x', 0x3f8), ExitedWithCode(fake_halt_exit_status),
              "^\n\nTDVMCALL failed\\. TDX module bug\\?\n\n -- System halted$");
}

TEST_F(TdxGuest, AcceptsInTheLargestPagesThatFit) {
  constexpr uint64_t MiB = 1 << 20, GiB = uint64_t{1} << 30;
  EXPECT_TRUE(tdx_accept_range(GiB, GiB + 4 * MiB + 8192));
  const std::vector<fake_tdx_accept> expected = {
      {GiB, 1}, {GiB + 2 * MiB, 1}, {GiB + 4 * MiB, 0}, {GiB + 4 * MiB + 4096, 0}};
  EXPECT_EQ(fake_tdx().accepted, expected);

  fake_tdx_attach();
  fake_tdx().refused = {{0, 2}};
  EXPECT_TRUE(tdx_accept_range(0, GiB));
  ASSERT_EQ(fake_tdx().accepted.size(), 512u);
  for (size_t i = 0; i < 512; ++i) EXPECT_EQ(fake_tdx().accepted[i], (fake_tdx_accept{i * 2 * MiB, 1}));

  fake_tdx_attach();
  fake_tdx().refused = {{2 * MiB, 1}};
  EXPECT_TRUE(tdx_accept_range(2 * MiB, 4 * MiB));
  EXPECT_EQ(fake_tdx().accepted.size(), 512u);  // 4 KiB pages after the 2 MiB refusal

  fake_tdx_attach();
  EXPECT_FALSE(tdx_accept_range(0, 0x2800));  // the end is not on a 4 KiB boundary
  EXPECT_EQ(fake_tdx().accepted.size(), 2u);

  fake_tdx_attach();
  fake_tdx().refused = {{0x1000, 0}};
  EXPECT_FALSE(tdx_accept_range(0, 0x3000));
  EXPECT_TRUE(tdx_accept_range(0x5000, 0x5000));
}

}  // namespace
