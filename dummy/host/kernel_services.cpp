/*
 * Provides random bytes and voluntary yielding to modules through Linux system calls.
 */
#include "kernel_services.h"

#include <sched.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "kernel_log.h"

extern "C" void get_random_bytes(void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // May deliver fewer bytes than asked, so the loop goes on behind those received.
    ssize_t got = getrandom(out, length, 0);
    if (got < 0) {
      // A signal interrupted the call before it gave any bytes: ask again.
      if (errno == EINTR) continue;
      // Without a random source no address can be made safely.
      host::klog("random: getrandom failed (errno %d)", errno);
      std::abort();
    }
    out += got;
    length -= static_cast<size_t>(got);
  }
}

extern "C" int cond_resched(void) {
  sched_yield();
  return 0;
}
