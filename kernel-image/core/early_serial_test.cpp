/*
 * Checks which port and rate the command line selects, and the register traffic that programs
 * them, against fake UARTs at three ports. Each test starts from a reset machine, sets a command
 * line through a fixture object or calls uart_program directly, then looks at
 * early_console.serial_base, the fake's registers or its port log. An empty log shows that a
 * refusal came before any port access.
 */
#include "early_serial.h"

#include <gtest/gtest.h>

#include <vector>

#include "command_line_fixture.h"
#include "core_state.h"
#include "early_console.h"
#include "fake_hardware.h"
#include "port_access.h"

namespace {

constexpr uint16_t ports[] = {0x3f8, 0x2f8, 0x2e8};

class EarlySerial : public testing::Test {
 protected:
  // Also called by hand in the table loops, so that a base or log entry left by one row cannot
  // affect the next.
  void SetUp() override {
    fake_hardware_reset();
    reset_core_state();
    install_default_port_operations();
    for (uint16_t p : ports) fake_uart_attach(p);
  }
};

struct selection_case {
  const char* line;
  uint16_t port;  // 0: serial output stays off and no port is touched
  uint32_t rate;
};

TEST_F(EarlySerial, ChoosesThePortAndRateFromTheCommandLine) {
  const selection_case cases[] = {
      {"earlyprintk=serial", 0x3f8, 9600},
      {"earlyprintk=serial,ttyS1,115200", 0x2f8, 115200},
      {"earlyprintk=ttyS0", 0x3f8, 9600},
      {"earlyprintk=ttyS1", 0x2f8, 9600},
      {"earlyprintk=ttyS", 0x3f8, 9600},
      {"earlyprintk=serial,0x2e8,57600", 0x2e8, 57600},
      {"earlyprintk=serial,0x0,38400", 0x3f8, 9600},  // port 0 keeps 0x3f8; the rest is no rate
      {"earlyprintk=serial,ttyS1", 0x2f8, 9600},
      {"earlyprintk=serial,ttyS0,0", 0x3f8, 9600},  // rate 0 means the default
      {"earlyprintk=,ttyS1,19200", 0x2f8, 19200},
      {"earlyprintk=serial,ttyS1,115200n8", 0x2f8, 115200},
      {"earlyprintk=vga", 0, 0},
      {"earlyprintk=vga earlyprintk=ttyS1", 0x2f8, 9600},  // the last value counts
      {"earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3f8, 115200},
      {"console=uart8250,io,0x3f8,115200", 0x3f8, 115200},
      {"console=uart8250,io,0x2e8,38400n8", 0x2e8, 38400},
      {"console=uart,io,0x2f8,19200", 0x2f8, 19200},
      {"console=uart,io,0", 0, 0},
      {"console=ttyS0,115200", 0, 0},
      {"console=tty0 quiet", 0, 0},
      {"earlyprintk=ttyS1,57600 console=uart,io,0x3f8,9600", 0x2f8, 57600},  // earlyprintk first
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    command_line_fixture line(c.line);
    configure_early_serial();
    EXPECT_EQ(early_console.serial_base, c.port) << c.line;
    if (c.port == 0) {
      EXPECT_TRUE(fake_port_log().empty()) << c.line;
      // Leaving the row here also avoids dividing by its rate of 0 below.
      continue;
    }
    // The divisor stands for the rate: 57600 must leave 2 and 38400 must leave 3.
    EXPECT_EQ(fake_uart_divisor(c.port), 115200 / c.rate) << c.line;
    EXPECT_EQ(fake_uart_line_control(c.port), 0x03) << c.line;
    EXPECT_EQ(fake_uart_modem_control(c.port), 0x03) << c.line;
  }
}

TEST_F(EarlySerial, WithoutACommandLineNothingIsConfigured) {
  command_line_fixture line(nullptr);
  configure_early_serial();
  EXPECT_EQ(early_console.serial_base, 0);
  EXPECT_TRUE(fake_port_log().empty());
}

// The divisor 12 is read as 9600, and uart_program divides that back to 12. Line control 0x03
// shows that the port was programmed and not just left as found.
TEST_F(EarlySerial, ConsoleWithoutARateKeepsTheRateProgrammedInThePort) {
  fake_uart_set_divisor(0x2f8, 12);  // 9600
  command_line_fixture line("console=uart,io,0x2f8");
  configure_early_serial();
  EXPECT_EQ(early_console.serial_base, 0x2f8);
  EXPECT_EQ(fake_uart_divisor(0x2f8), 12);
  EXPECT_EQ(fake_uart_line_control(0x2f8), 0x03);
}

TEST_F(EarlySerial, ProgramsLineControlThenTheDivisorThroughTheLatch) {
  uart_program(0x3f8, 9600);
  // Kind 'b' is a byte write and 'i' a read. The read returns 0x03, the latch bit makes it 0x83,
  // and 9600 goes out as bytes 12 and 0 before 0x03 closes the latch.
  const std::vector<fake_port_access> expected = {
      {'b', 0x3fb, 0x03}, {'b', 0x3f9, 0x00}, {'b', 0x3fa, 0x00}, {'b', 0x3fc, 0x03}, {'i', 0x3fb, 0x03},
      {'b', 0x3fb, 0x83}, {'b', 0x3f8, 12},   {'b', 0x3f9, 0},    {'b', 0x3fb, 0x03},
  };
  EXPECT_EQ(fake_port_log(), expected);
  EXPECT_EQ(early_console.serial_base, 0x3f8);

  fake_port_log_clear();
  uart_program(0x2f8, 50);  // divisor 2304 needs both bytes
  // 2304 is 0x900, so a lost high byte would read back as 0.
  EXPECT_EQ(fake_uart_divisor(0x2f8), 2304);
  EXPECT_EQ(early_console.serial_base, 0x2f8);
}

// 115200 / rate has no answer for a rate of 0, and gives divisor 0 above
// 115200; a port number beyond 0xffff does not exist. Each leaves serial
// output off rather than programming a wrong port or dividing by zero.
TEST_F(EarlySerial, UnusableRatesAndPortsLeaveSerialOutputOff) {
  const char* lines[] = {
      "console=uart,io,0x3f8,0",      "console=uart8250,io,0x3f8,230400",
      "console=uart8250,io,0x3f8,n8", "earlyprintk=serial,ttyS0,230400",
      "earlyprintk=ttyS1,4294976896",  // 2^32 + 9600 must not pass as 9600
      "console=uart,io,0x103f8,9600",  // would truncate to 0x3f8
      "console=uart,io,65536",        "earlyprintk=serial,0x102f8,9600",
  };
  for (const char* text : lines) {
    SetUp();
    command_line_fixture line(text);
    configure_early_serial();
    EXPECT_EQ(early_console.serial_base, 0) << text;
    // Looks for writes only; a port read would not fail the row.
    for (const auto& a : fake_port_log()) EXPECT_NE(a.kind, 'b') << text << " wrote port " << a.port;
  }
}

// Unlike the refusals above, this one touches the port: reading the divisor needs the latch opened
// and closed, so the check is on the restored line control and not on an empty log.
TEST_F(EarlySerial, ADivisorOfZeroReadBackLeavesSerialOutputOff) {
  fake_uart_set_divisor(0x3f8, 0);
  command_line_fixture line("console=uart,io,0x3f8");
  configure_early_serial();
  EXPECT_EQ(early_console.serial_base, 0);
  EXPECT_EQ(fake_uart_line_control(0x3f8), 0);  // restored after the read-back
}

TEST_F(EarlySerial, ProgrammingDirectlyWithoutADivisorDoesNothing) {
  uart_program(0x3f8, 0);
  // The first rate above the clock; 115200 itself is the limit and gives the smallest divisor, 1.
  uart_program(0x3f8, 115201);
  EXPECT_TRUE(fake_port_log().empty());
  EXPECT_EQ(early_console.serial_base, 0);
  uart_program(0x3f8, 115200);
  EXPECT_EQ(fake_uart_divisor(0x3f8), 1);
}

TEST_F(EarlySerial, ConfiguredPortCarriesConsoleOutput) {
  command_line_fixture line("earlyprintk=serial,ttyS1,115200");
  configure_early_serial();
  console_write_string("hello\n");
  // The console adds the carriage return, and the silent 0x3f8 shows that output follows the
  // selected base.
  EXPECT_EQ(fake_uart_output(0x2f8), "hello\r\n");
  EXPECT_EQ(fake_uart_output(0x3f8), "");
}

}  // namespace
