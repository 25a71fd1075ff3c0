// Serial console set-up from the "earlyprintk" and "console" options.
#pragma once

#include <stdint.h>

// Programs a 16550 at port for rate bit/s (8N1, interrupts and FIFO off,
// DTR and RTS on) and makes it the console's serial port. A rate of 0 or
// above 115200 has no divisor: the port is left alone and serial output
// stays off.
void uart_program(uint16_t port, uint32_t rate);

// Reads "earlyprintk", then (when that chose nothing) "console" from the
// active record's command line and programs the port they name.
void configure_early_serial();
