// The probe's report on the first serial port: one "PROBE key=value" line
// per fact, ending in "PROBE done status=ok" or "PROBE done status=fail
// reason=...". Keys are added as the boot paths need them and never
// renamed. Numbers are written as 0x-prefixed lowercase hexadecimal or as
// decimal, as each key documents.
#pragma once

#include <stddef.h>
#include <stdint.h>

void report_hex(const char* key, uint64_t value);      // PROBE key=0x1f
void report_hex32(const char* key, uint32_t value);    // PROBE key=0x0000001f
void report_decimal(const char* key, uint64_t value);  // PROBE key=31
// Text with bytes outside 0x20..0x7e and the backslash written as \xNN,
// at most max_length bytes up to the first NUL.
void report_text(const char* key, const char* text, size_t max_length);
void report_raw(const char* key, const char* value);  // PROBE key=value

// Last line; ends the run through isa-debug-exit, or, after
// report_halt_when_done, halts for good (interrupts off) so that the
// runner can examine the machine.
void report_halt_when_done();
[[noreturn]] void report_done_ok();
[[noreturn]] void report_done_fail(const char* reason);
