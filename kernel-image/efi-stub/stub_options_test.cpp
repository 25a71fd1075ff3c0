// The stub's own options, parsed from command lines that end right before
// a page the process cannot read.
#include "stub_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "stub_console.h"
#include "stub_firmware.h"
#include "stub_test_harness.h"

namespace {

// The defaults are the state a reset leaves, log level 5 included, so a case names only what its
// line changes.
struct expected_options {
  bool nokaslr = false, noinitrd = false, no5lvl = false, nochunk = false, nosoftreserve = false;
  bool disable_early_pci_dma = false;
  int mem_encrypt = 0;
  int log_level = 5;
};

class StubOptions : public testing::Test {
 protected:
  void SetUp() override {
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
  }
  // Copies the line with its NUL as the last byte into guarded memory, so a parser that reads even
  // one byte past the terminator faults instead of passing by luck.
  efi_status parse(const std::string& line) {
    std::vector<uint8_t> bytes(line.begin(), line.end());
    bytes.push_back(0);
    guarded_bytes guarded(bytes);
    return parse_stub_options(reinterpret_cast<const char*>(guarded.data()));
  }
  FakeFirmware firmware;
};

// Every case compares the whole record, so an option that changes a field it should not fails too.
// Pairs such as "quiet efi=debug" (10) and "efi=debug quiet" (4) pin down that the later argument
// wins. The two padded lines sit on either side of the length limit: 2039 + 1 + 7 is exactly 2047
// bytes, so nokaslr is whole, while one more x cuts it to "nokasl", which matches nothing.
TEST_F(StubOptions, AppliesEachOptionInCommandLineOrder) {
  struct Case {
    std::string line;
    expected_options expected;
  };
  // Builds an expectation by applying edit to a default record, which keeps each row down to its
  // differences.
  auto with = [](auto edit) {
    expected_options e;
    edit(e);
    return e;
  };
  const Case cases[] = {
      {"", {}},
      {"root=/dev/vda1 ro", {}},
      {"nokaslr", with([](auto& e) { e.nokaslr = true; })},
      {"nokaslr=1", with([](auto& e) { e.nokaslr = true; })},
      {"   \t nokaslr", with([](auto& e) { e.nokaslr = true; })},
      {"\"nokaslr\"", with([](auto& e) { e.nokaslr = true; })},
      {"nokaslrx xnokaslr", {}},
      {"noinitrd no5lvl", with([](auto& e) { e.noinitrd = e.no5lvl = true; })},
      {"quiet", with([](auto& e) { e.log_level = 4; })},
      {"quiet efi=debug", with([](auto& e) { e.log_level = 10; })},
      {"efi=debug quiet", with([](auto& e) { e.log_level = 4; })},
      {"mem_encrypt=on", with([](auto& e) { e.mem_encrypt = 1; })},
      {"mem_encrypt=off", with([](auto& e) { e.mem_encrypt = -1; })},
      {"mem_encrypt=off,on", with([](auto& e) { e.mem_encrypt = 1; })},
      {"mem_encrypt=on mem_encrypt=off", with([](auto& e) { e.mem_encrypt = -1; })},
      {"mem_encrypt=onward mem_encrypt", {}},
      {"efi=nochunk,nosoftreserve", with([](auto& e) { e.nochunk = e.nosoftreserve = true; })},
      {"efi=nochunk efi=debug", with([](auto& e) { e.log_level = 10; })},
      {"efi=disable_early_pci_dma", with([](auto& e) { e.disable_early_pci_dma = true; })},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
      {"efi=disable_early_pci_dma efi=nochunk", with([](auto& e) { e.disable_early_pci_dma = e.nochunk = true; })},
      {"efi efi=", {}},
      {"efi=novamap,nochunky", {}},
      {"-- nokaslr", {}},
      {"quiet -- nokaslr", with([](auto& e) { e.log_level = 4; })},
      {"--=x nokaslr", with([](auto& e) { e.nokaslr = true; })},
      {"video=efifb:auto nokaslr", with([](auto& e) { e.nokaslr = true; })},
      {std::string(2040, 'x') + " nokaslr", {}},  // beyond the first 2047 bytes
      {std::string(2039, 'x') + " nokaslr", with([](auto& e) { e.nokaslr = true; })},
  };
  for (const Case& c : cases) {
    // The padded lines differ at their ends, so for long lines the trace shows the last 20
    // characters.
    SCOPED_TRACE(c.line.size() > 60 ? c.line.substr(c.line.size() - 20) : c.line);
    // SetUp runs once per test, not per case. Without a new reset, options set by one line would
    // still be set for the next, as the parser mostly leaves unnamed fields alone.
    reset_stub_and_fake_hardware();
    stub_firmware.system_table = firmware.system_table();
    // Unknown options and missing values are passed over silently; success is expected for every
    // line.
    EXPECT_EQ(parse(c.line), efi_success);
    EXPECT_EQ(stub_options.nokaslr, c.expected.nokaslr);
    EXPECT_EQ(stub_options.noinitrd, c.expected.noinitrd);
    EXPECT_EQ(stub_options.no5lvl, c.expected.no5lvl);
    EXPECT_EQ(stub_options.nochunk, c.expected.nochunk);
    EXPECT_EQ(stub_options.nosoftreserve, c.expected.nosoftreserve);
    EXPECT_EQ(soft_reserved_honoured(), !c.expected.nosoftreserve);
    EXPECT_EQ(stub_options.disable_early_pci_dma, c.expected.disable_early_pci_dma);
    EXPECT_EQ(stub_options.mem_encrypt, c.expected.mem_encrypt);
    EXPECT_EQ(stub_log_level, c.expected.log_level);
    EXPECT_TRUE(firmware.pool.empty()) << "the copy is freed";
  }
  EXPECT_TRUE(firmware.ledger_errors.empty());
}

// A null line returns before the copy is made, which the absent pool call shows.
TEST_F(StubOptions, NoCommandLineIsNoWork) {
  EXPECT_EQ(parse_stub_options(nullptr), efi_success);
  EXPECT_EQ(firmware.calls["AllocatePool"], 0u);
}

// The copy is allocated before any argument is looked at, so a failure leaves the options as they
// were.
TEST_F(StubOptions, PoolExhaustionIsReturned) {
  firmware.fail_call("AllocatePool", 1, efi_out_of_resources);
  EXPECT_EQ(parse("nokaslr"), efi_out_of_resources);
  EXPECT_FALSE(stub_options.nokaslr);
}

// The quotes and the "=" are places where splitting in place would write.
TEST_F(StubOptions, TheCommandLineItselfIsLeftAlone) {
  std::string line = "a=\"b c\" nokaslr";
  std::vector<uint8_t> bytes(line.begin(), line.end());
  bytes.push_back(0);
  guarded_bytes guarded(bytes);
  ASSERT_EQ(parse_stub_options(reinterpret_cast<const char*>(guarded.data())), efi_success);
  // The string is read back up to its first NUL, so a terminator written into the original would
  // shorten it and fail the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guarded.data())), line);
}

}  // namespace
