// The hardware facade: every instruction or fixed physical address through
// which image code touches the machine goes through one of these calls.
// In the image they are the real instructions (hardware64.cpp); host tests
// link fake_hardware.cpp instead, which models the ports and memory the
// tests need (see fake_hardware.h). New kinds of access (CPUID, MSRs,
// control registers...) are added here as further hw_ functions, each with
// a real and a fake definition.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Processor port I/O.
uint8_t hw_port_in_byte(uint16_t port);
void hw_port_out_byte(uint8_t value, uint16_t port);
void hw_port_out_word(uint16_t value, uint16_t port);

// A short pause inside a polling loop.
void hw_cpu_relax();

// Stops the processor for good: interrupts off, halt in a loop.
// In host builds the fake instead writes everything the console produced
// (fake_console_transcript()) to standard error and ends the process with
// _exit(fake_halt_exit_status), so death tests can match the exact text.
[[noreturn]] void hw_halt_forever();

// A fixed physical address of the platform (text memory, BIOS data area,
// firmware areas), usable as a pointer to length bytes. The image runs
// identity mapped, so there it is the address itself; the fake hands out
// buffers for the regions it models and aborts on any other.
volatile void *hw_fixed_memory(uint64_t physical, size_t length);

// Every text the early console writes is shown here first. Real hardware
// has nowhere to put it (this does nothing); the fake keeps it as the
// transcript that hw_halt_forever prints.
void hw_console_observe(const char *text);

// Fixed physical addresses used by the console.
inline constexpr uint64_t vga_colour_text_memory = 0xb8000;
inline constexpr uint64_t vga_mono_text_memory = 0xb0000;
inline constexpr uint64_t vga_text_memory_window = 0x8000;
inline constexpr uint16_t vga_colour_crt_index_port = 0x3d4;
inline constexpr uint16_t vga_mono_crt_index_port = 0x3b4;
