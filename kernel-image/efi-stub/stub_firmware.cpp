/*
 * Compares the firmware's UTF-16 vendor string in place with ASCII text; no vendor string counts
 * as no match.
 */
#include "stub_firmware.h"

bool firmware_vendor_is(const char* wanted) {
  const char16* vendor = stub_firmware.system_table->firmware_vendor;
  if (!vendor) return false;
  for (size_t i = 0;; ++i) {
    // A vendor text that is shorter differs here at its NUL, so neither string is read past its
    // end.
    if (vendor[i] != static_cast<uint8_t>(wanted[i])) return false;
    if (wanted[i] == '\0') return true;
  }
}
