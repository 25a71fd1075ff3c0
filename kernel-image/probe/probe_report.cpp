/*
 * Formats facts as text lines for the serial port and ends the run with a status line. Numbers are
 * turned into text in local buffers and, like raw values, go through line; report_text writes its
 * own line because it escapes byte by byte. Both closing reports end in finish, which never
 * returns and heeds the halt flag.
 */
#include "probe_report.h"

#include "probe_port_io.h"

namespace {

// Digits come out lowest first and are copied back reversed; the do loop gives zero one digit. The
// caller's buffer needs up to 19 bytes: prefix, 16 digits and NUL.
char* put_hex(char* out, uint64_t value, int min_digits) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value);
  while (n < min_digits) digits[n++] = '0';
  *out++ = '0';
  *out++ = 'x';
  while (n) *out++ = digits[--n];
  *out = 0;
  return out;
}

void line(const char* key, const char* value) {
  probe_serial_write("PROBE ");
  probe_serial_write(key);
  probe_serial_write("=");
  probe_serial_write(value);
  probe_serial_write("\n");
}

}  // namespace

void report_hex(const char* key, uint64_t value) {
  char text[24];
  put_hex(text, value, 1);
  line(key, text);
}

void report_hex32(const char* key, uint32_t value) {
  char text[24];
  put_hex(text, value, 8);
  line(key, text);
}

void report_decimal(const char* key, uint64_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  char text[24];
  int i = 0;
  while (n) text[i++] = digits[--n];
  text[i] = 0;
  line(key, text);
}

void report_text(const char* key, const char* text, size_t max_length) {
  probe_serial_write("PROBE ");
  probe_serial_write(key);
  probe_serial_write("=");
  char chunk[5];
  for (size_t i = 0; i < max_length && text[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Escaping keeps a value on one line and unambiguous: a newline becomes \x0a and a backslash
    // \x5c.
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      chunk[0] = static_cast<char>(c);
      chunk[1] = 0;
    } else {
      chunk[0] = '\\';
      chunk[1] = 'x';
      chunk[2] = "0123456789abcdef"[c >> 4];
      chunk[3] = "0123456789abcdef"[c & 15];
      chunk[4] = 0;
    }
    probe_serial_write(chunk);
  }
  probe_serial_write("\n");
}

void report_raw(const char* key, const char* value) { line(key, value); }

namespace {
bool halt_when_done = false;

// probe_exit would end QEMU, so the flag has to be tested first.
[[noreturn]] void finish(uint8_t code) {
  if (halt_when_done)
    for (;;) asm volatile("cli; hlt");
  probe_exit(code);
}
}  // namespace

void report_halt_when_done() { halt_when_done = true; }

void report_done_ok() {
  probe_serial_write("PROBE done status=ok\n");
  finish(probe_exit_ok);
}

void report_done_fail(const char* reason) {
  probe_serial_write("PROBE done status=fail reason=");
  probe_serial_write(reason);
  probe_serial_write("\n");
  finish(probe_exit_fail);
}
