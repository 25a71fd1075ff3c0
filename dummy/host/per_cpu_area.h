#pragma once
// The per-CPU area: one unit of memory per possible CPU, and the allocator
// that hands out per-CPU objects inside it (see per_cpu.h for how an object
// is reached from a CPU).
#include <cstddef>

#include "per_cpu.h"

namespace host {

// Number of possible CPUs (copies of every per-CPU object).
unsigned int possible_cpus();

// Whether the CPU-number word follows the processor a thread runs on. When
// the operating system offers no such word, every thread uses CPU 0's copy:
// counts stay exact, only contention grows.
bool per_cpu_tracks_processor();

// A zeroed per-CPU object (address of CPU 0's copy), or null when the area
// is full or the request is invalid.
void* alloc_percpu(std::size_t size, std::size_t align);
void free_percpu(void* object);

}  // namespace host
