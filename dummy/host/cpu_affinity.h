#pragma once
// The CPUs this process may run on, and pinning a thread to one of them:
// for the tests and benchmarks that spread senders over the per-CPU copies.
#include <pthread.h>
#include <sched.h>

#include <vector>

namespace host {

// The CPUs this process may run on, in ascending order (none when the
// operating system does not say).
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Pins the calling thread to one CPU; false when the system refuses.
inline bool pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace host
