#include "bios_call.h"

bios_registers bios_int(uint8_t number, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  bios_registers r = fresh_bios_registers();
  r.eax = eax;
  r.ebx = ebx;
  r.ecx = ecx;
  r.edx = edx;
  bios_call(number, &r, &r);
  return r;
}
