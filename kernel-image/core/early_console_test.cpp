/*
 * Tests the console against a fake machine that supplies text memory, serial ports and a log of
 * port accesses. The fixture owns the boot record holding the cursor, and its screen helper fills
 * in that record, configures the console from it and lays out known cells. Tests then write text
 * and compare the rows, the stored cursor, the port log, the serial output or the transcript. The
 * table tests call SetUp or the fake's reset again for each case, so that no output carries over.
 */
#include "early_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_record.h"
#include "core_state.h"
#include "fake_hardware.h"
#include "hardware.h"
#include "port_access.h"

namespace {

// Differs from the characters the tests write, so a character stored in an attribute byte shows
// up.
constexpr uint8_t attribute = 0x1e;

class EarlyConsole : public testing::Test {
 protected:
  // The order matters: reset_core_state clears both the port table and the active record, so they
  // are set after it. The record's own contents are not cleared here, which matters to tests that
  // call this again.
  void SetUp() override {
    fake_hardware_reset();
    reset_core_state();
    install_default_port_operations();
    active_boot_record = &record;
  }

  // A text screen of the given size at the colour address, its memory
  // exactly that size, each cell holding '.' and a distinct attribute.
  void screen(uint8_t columns, uint8_t lines, uint8_t x = 0, uint8_t y = 0, uint8_t mode = 3) {
    record.screen_info.orig_video_cols = columns;
    record.screen_info.orig_video_lines = lines;
    record.screen_info.orig_video_mode = mode;
    record.screen_info.orig_x = x;
    record.screen_info.orig_y = y;
    // Reads the fields set above, so it has to follow them; the text memory address used below
    // comes from it too.
    configure_text_screen(&record);
    // A screen without columns or lines has no cells to lay out.
    if (columns && lines) {
      fake_memory_region(early_console.text_memory, size_t{columns} * lines * 2);
      uint8_t* cells = fake_memory(early_console.text_memory);
      for (size_t i = 0; i < size_t{columns} * lines; ++i) {
        cells[i * 2] = '.';
        cells[i * 2 + 1] = attribute;
      }
    }
  }

  // Collects the even bytes of one row. It relies on early_console for the width, so the screen
  // must be configured first.
  std::string row(unsigned y) const {
    const uint8_t* cells = fake_memory(early_console.text_memory);
    std::string text;
    for (unsigned x = 0; x < early_console.columns; ++x)
      text += static_cast<char>(cells[(y * early_console.columns + x) * 2]);
    return text;
  }

  // Looks at the odd bytes, which neither writing nor scrolling may change to another value.
  bool attributes_untouched() const {
    const uint8_t* cells = fake_memory(early_console.text_memory);
    for (size_t i = 0; i < size_t{early_console.columns} * early_console.lines; ++i)
      if (cells[i * 2 + 1] != attribute) return false;
    return true;
  }

  // The four port writes that place the hardware cursor, in order. Position 82 gives 14, 0, 15 and
  // 82, the odd ones to the port after the index port.
  std::vector<fake_port_access> cursor_writes(uint16_t index_port, unsigned position) const {
    return {{'b', index_port, 14},
            {'b', static_cast<uint16_t>(index_port + 1), static_cast<uint16_t>(position >> 8)},
            {'b', index_port, 15},
            {'b', static_cast<uint16_t>(index_port + 1), static_cast<uint16_t>(position & 0xff)}};
  }

  boot_parameter_record record{};
};

TEST_F(EarlyConsole, SerialLineGetsCarriageReturnBeforeEachNewline) {
  fake_uart_attach(0x3f8);
  early_console.serial_base = 0x3f8;
  console_write_string("one\ntwo\n\nthree");
  EXPECT_EQ(fake_uart_output(0x3f8), "one\r\ntwo\r\n\r\nthree");
  // A ready transmitter is seen at the first poll, so the loop never pauses.
  EXPECT_EQ(fake_relax_count(), 0u);
}

TEST_F(EarlyConsole, SerialWritesAnywayAfterTheLastPoll) {
  fake_uart_attach(0x2f8);
  // The transmitter never reports empty now, so the poll loop runs to its limit before the
  // character is written.
  fake_uart_set_stuck(0x2f8, true);
  early_console.serial_base = 0x2f8;
  console_write_string("x");
  EXPECT_EQ(fake_uart_output(0x2f8), "x");
  EXPECT_EQ(fake_relax_count(), 0xffffu);
  size_t status_polls = 0;
  // 0x2fd is the line status register, five above the base port.
  for (const auto& a : fake_port_log()) status_polls += a.kind == 'i' && a.port == 0x2fd;
  EXPECT_EQ(status_polls, 0xffffu);
}

TEST_F(EarlyConsole, NewlineMovesToTheNextLineAndTheCursorIsWrittenBack) {
  screen(80, 25, 0, 0);
  console_write_string("ab\ncd");
  EXPECT_EQ(row(0).substr(0, 3), "ab.");
  EXPECT_EQ(row(1).substr(0, 3), "cd.");
  EXPECT_EQ(record.screen_info.orig_x, 2);
  EXPECT_EQ(record.screen_info.orig_y, 1);
  // Row 1, column 2 of 80 columns is position 82. Comparing the whole log also shows that the
  // cursor is programmed once per string and not once per character.
  EXPECT_EQ(fake_port_log(), cursor_writes(0x3d4, 82));
  EXPECT_TRUE(attributes_untouched());
}

TEST_F(EarlyConsole, ContinuesFromTheRecordsCursor) {
  screen(10, 5, 3, 2);
  console_write_string("hi");
  EXPECT_EQ(row(2), "...hi.....");
  // The second call starts from the cursor that the first one stored.
  console_write_string("!");
  EXPECT_EQ(row(2), "...hi!....");
  EXPECT_EQ(record.screen_info.orig_x, 6);
}

TEST_F(EarlyConsole, WritingPastTheLastColumnContinuesOnTheNextLine) {
  screen(4, 3);
  console_write_string("abcdef");
  EXPECT_EQ(row(0), "abcd");
  EXPECT_EQ(row(1), "ef..");
  EXPECT_EQ(record.screen_info.orig_x, 2);
  EXPECT_EQ(record.screen_info.orig_y, 1);
  console_write_string("gh");  // filling the line exactly moves the cursor on
  EXPECT_EQ(record.screen_info.orig_x, 0);
  EXPECT_EQ(record.screen_info.orig_y, 2);
}

TEST_F(EarlyConsole, WritingPastTheLastLineScrollsByOneLine) {
  screen(4, 3);
  // Three newlines on a three-line screen: the third comes on the last row, so it scrolls once and
  // "r0" is lost.
  console_write_string("r0\nr1\nr2\nr3");
  EXPECT_EQ(row(0), "r1..");
  EXPECT_EQ(row(1), "r2..");
  EXPECT_EQ(row(2), "r3  ");  // the new last row is blanked, then written
  EXPECT_EQ(record.screen_info.orig_x, 2);
  EXPECT_EQ(record.screen_info.orig_y, 2);
  EXPECT_TRUE(attributes_untouched());
}

TEST_F(EarlyConsole, ScrollMovesEveryRowUpAndBlanksTheLast) {
  screen(3, 4);
  uint8_t* cells = fake_memory(early_console.text_memory);
  // Letters 'a' to 'l' fill the four rows of three, so each row can be told apart after the move.
  for (unsigned i = 0; i < 12; ++i) cells[i * 2] = static_cast<uint8_t>('a' + i);
  screen_scroll_up();
  EXPECT_EQ(row(0), "def");
  EXPECT_EQ(row(1), "ghi");
  EXPECT_EQ(row(2), "jkl");
  EXPECT_EQ(row(3), "   ");
  EXPECT_TRUE(attributes_untouched());
}

// x and y are the cursor handed over; row_written and column_written say where the character is
// found after the call, any scrolling included.
struct clamp_case {
  uint8_t x, y;
  unsigned row_written, column_written;
  uint8_t cursor_x, cursor_y;
};

// Text memory here is exactly the screen, so a cursor taken as it stands
// would write outside it (the sanitizer tree aborts on that).
TEST_F(EarlyConsole, ACursorOutsideTheScreenIsClampedIntoIt) {
  // In the last case 80,200 is clamped to 79,24. Writing there fills the last column of the last
  // line, so the screen scrolls and the character ends up in row 23 with the cursor at 0,24.
  const clamp_case cases[] = {
      {200, 3, 3, 79, 0, 4},     // column beyond: last column, then the line moves on
      {5, 25, 24, 5, 6, 24},     // row beyond: last row
      {80, 200, 23, 79, 0, 24},  // both: written at the corner, then the screen scrolls
  };
  for (const auto& c : cases) {
    // Returns the fake machine and the console to their start, so each case gets its own text
    // memory.
    SetUp();
    screen(80, 25, c.x, c.y);
    console_write_string("Z");
    EXPECT_EQ(row(c.row_written)[c.column_written], 'Z') << int(c.x) << "," << int(c.y);
    EXPECT_EQ(record.screen_info.orig_x, c.cursor_x);
    EXPECT_EQ(record.screen_info.orig_y, c.cursor_y);
  }
}

struct window_case {
  uint8_t columns, lines;
  uint32_t lines_kept;  // 0x8000 / (2 x columns) at most
  uint8_t mode;
};

// A record may describe a screen larger than the 32 KiB of text memory
// (the fake models exactly that window and aborts on anything beyond it).
// Only the lines that fit are used: writing more lines than the screen has
// scrolls inside the window, and the cursor stays in the lines kept.
TEST_F(EarlyConsole, AScreenLargerThanTheTextWindowKeepsTheLinesThatFit) {
  // 160 columns take 320 bytes a row, and 32768 / 320 leaves 102 whole lines. 80 x 25 fits as it
  // is and must not be changed.
  const window_case cases[] = {
      {255, 255, 64, 3},  {255, 255, 64, video_mode_monochrome},
      {160, 255, 102, 3}, {128, 128, 128, 3},  // exactly the window
      {80, 25, 25, 3},
  };
  for (const auto& c : cases) {
    // The screen helper is not used here, because it would make the memory exactly as large as the
    // screen, while the window itself has to be the limit.
    SetUp();
    record.screen_info.orig_video_cols = c.columns;
    record.screen_info.orig_video_lines = c.lines;
    record.screen_info.orig_video_mode = c.mode;
    record.screen_info.orig_x = 0;
    record.screen_info.orig_y = 250;  // beyond the lines kept
    configure_text_screen(&record);
    EXPECT_EQ(early_console.columns, c.columns);
    EXPECT_EQ(early_console.lines, c.lines_kept) << int(c.columns) << "x" << int(c.lines);
    ASSERT_LE(size_t{early_console.columns} * early_console.lines * 2, vga_text_memory_window);

    std::string text;
    // 300 lines are more than any case keeps, so each one scrolls many times.
    for (unsigned i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
    // Fills one row completely and puts three characters on the next, which is why the cursor ends
    // in column 3 with a full row above it.
    text += std::string(c.columns + 3, 'x');  // wraps once
    console_write_string(text.c_str());

    EXPECT_EQ(record.screen_info.orig_y, c.lines_kept - 1);
    EXPECT_EQ(record.screen_info.orig_x, 3);
    EXPECT_EQ(row(c.lines_kept - 1).substr(0, 3), "xxx");
    EXPECT_EQ(row(c.lines_kept - 2), std::string(c.columns, 'x'));
    // The space after the number shows that the row was blanked before it was written.
    EXPECT_EQ(row(c.lines_kept - 3).substr(0, 9), "line 299 ");
  }
}

TEST_F(EarlyConsole, MonochromeAdapterUsesItsOwnMemoryAndControllerPort) {
  screen(80, 25, 0, 0, video_mode_monochrome);
  EXPECT_EQ(early_console.text_memory, vga_mono_text_memory);
  EXPECT_EQ(early_console.crt_index_port, vga_mono_crt_index_port);
  console_write_string("m");
  EXPECT_EQ(row(0)[0], 'm');
  EXPECT_EQ(fake_port_log(), cursor_writes(0x3b4, 1));

  // Configuring again for a colour mode must replace both monochrome settings.
  screen(80, 25, 0, 0, 3);
  EXPECT_EQ(early_console.text_memory, vga_colour_text_memory);
  EXPECT_EQ(early_console.crt_index_port, vga_colour_crt_index_port);
}

TEST_F(EarlyConsole, NoScreenWithoutLinesOrColumnsButSerialStillWrites) {
  for (auto [columns, lines] : {std::pair{0, 25}, std::pair{80, 0}}) {
    SetUp();
    fake_uart_attach(0x3f8);
    early_console.serial_base = 0x3f8;
    // The cursor starts at 1,1, so an unchanged column shows that the screen path did not run.
    screen(static_cast<uint8_t>(columns), static_cast<uint8_t>(lines), 1, 1);
    // The whole colour window is zeroed, so any character written to it would be seen.
    fake_memory_region(vga_colour_text_memory, vga_text_memory_window, 0);
    console_write_string("text\n");
    EXPECT_EQ(fake_uart_output(0x3f8), "text\r\n");
    for (size_t i = 0; i < vga_text_memory_window; ++i) ASSERT_EQ(fake_memory(vga_colour_text_memory)[i], 0);
    EXPECT_EQ(record.screen_info.orig_x, 1);
    // The mask covers ports 0x3d0 to 0x3df, which include the colour controller's pair but not the
    // serial port.
    for (const auto& a : fake_port_log()) EXPECT_NE(a.port & 0xfff0, 0x3d0);
  }
}

TEST_F(EarlyConsole, AllPortAccessGoesThroughTheTable) {
  // Static, because a lambda that captures nothing can still use it, and only such a lambda
  // converts to a plain function pointer.
  static std::vector<fake_port_access> seen;
  seen.clear();
  port_access.in_byte = [](uint16_t port) -> uint8_t {
    seen.push_back({'i', port, 0x20});
    // Bit 0x20 reports an empty transmitter, so a single poll is expected.
    return 0x20;
  };
  port_access.out_byte = [](uint8_t value, uint16_t port) { seen.push_back({'b', port, value}); };
  early_console.serial_base = 0x3f8;
  screen(80, 25);
  console_write_string("A");
  // The serial line comes first, then the cursor; the last value is 1 because one character was
  // written from position 0.
  const std::vector<fake_port_access> expected = {{'i', 0x3fd, 0x20}, {'b', 0x3f8, 'A'}, {'b', 0x3d4, 14},
                                                  {'b', 0x3d5, 0},    {'b', 0x3d4, 15},  {'b', 0x3d5, 1}};
  EXPECT_EQ(seen, expected);
  // An access that bypassed the table would have been logged by the fake.
  EXPECT_TRUE(fake_port_log().empty());
}

struct number_case {
  uint64_t value;
  unsigned base;
  int min_digits;
  std::string expected;
};

TEST_F(EarlyConsole, NumberWriters) {
  // 255 in base 2 has eight digits and gets four zeros in front to reach 12. A minimum of 0 still
  // prints one digit, and a minimum of 100 is cut to 79.
  const number_case cases[] = {
      {0, 10, 1, "0"},
      {0x1f, 16, 16, "000000000000001f"},
      {0xffffffffffffffffull, 16, 16, "ffffffffffffffff"},
      {18446744073709551615ull, 10, 1, "18446744073709551615"},
      {255, 2, 12, "000011111111"},
      {35, 36, 1, "z"},
      {5, 10, 0, "5"},
      {0, 10, 0, "0"},
      {7, 10, 100, std::string(78, '0') + "7"},  // at most 79 digits
  };
  for (const auto& c : cases) {
    // Empties the transcript, so each case is compared with its own output only.
    fake_hardware_reset();
    console_write_number(c.value, c.base, c.min_digits);
    EXPECT_EQ(fake_console_transcript(), c.expected) << c.value << " base " << c.base;
  }
  fake_hardware_reset();
  console_write_hex(0x1f);
  console_write_string(" ");
  console_write_decimal(0);
  console_write_string(" ");
  console_write_decimal(1234567890);
  EXPECT_EQ(fake_console_transcript(), "000000000000001f 0 1234567890");
}

TEST_F(EarlyConsole, WarningIsFramedByBlankLines) {
  fake_uart_attach(0x3f8);
  early_console.serial_base = 0x3f8;
  console_warn("careful");
  EXPECT_EQ(fake_console_transcript(), "\n\ncareful\n\n");
  // The carriage returns appear on the serial line alone; the transcript above holds the text as
  // it was passed in.
  EXPECT_EQ(fake_uart_output(0x3f8), "\r\n\r\ncareful\r\n\r\n");
}

TEST_F(EarlyConsole, FatalErrorPrintsTheMessageAndHalts) {
  // The block runs in a child process, since the halt ends it. The pattern is anchored at both
  // ends, so other console output before or after the message would fail the test.
  EXPECT_EXIT(
      {
        fake_uart_attach(0x3f8);
        early_console.serial_base = 0x3f8;
        fatal_error_halt("Kernel is not a valid ELF file");
      },
      testing::ExitedWithCode(fake_halt_exit_status), "^\n\nKernel is not a valid ELF file\n\n -- System halted$");
}

}  // namespace
