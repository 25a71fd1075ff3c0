/*
 * Keeps a fixed table of paths in static memory, so that a signal handler can remove them without
 * allocating. Creating an InterruptCleanup fills a free slot and destroying it clears the slot's
 * flag, both with SIGINT and SIGTERM blocked, so the handler meets no half-written entry. The
 * handler walks the slots, removes what is in use, then sets the default action and raises the
 * signal again.
 */
#include "interrupt_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kimage {
namespace {

constexpr int slot_count = 8;
constexpr size_t path_capacity = 4096;

struct Slot {
  volatile sig_atomic_t used;
  volatile sig_atomic_t folder;
  char path[path_capacity];
};

Slot slots[slot_count];

// The kernel's directory-entry record for getdents64.
struct DirectoryEntry {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

void remove_folder(const char* path) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buffer[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
        if (std::strcmp(entry->name, ".") != 0 && std::strcmp(entry->name, "..") != 0) ::unlinkat(fd, entry->name, 0);
        at += entry->length;
      }
    }
    ::close(fd);
  }
  ::rmdir(path);
}

void on_interrupt(int signal) {
  const int saved = errno;
  for (Slot& slot : slots) {
    if (!slot.used) continue;
    if (slot.folder)
      remove_folder(slot.path);
    else
      ::unlink(slot.path);
  }
  // The handled signal stays blocked until the handler returns, so the raise below is pending
  // until then and only afterwards ends the program.
  errno = saved;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void install_interrupt_cleanup() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

InterruptCleanup::InterruptCleanup(const std::string& path, Kind kind) {
  // A path that does not fit with its NUL leaves slot_ at -1, as does a full table; the destructor
  // then does nothing.
  if (path.size() >= path_capacity) return;
  SignalsHeld held;
  for (int i = 0; i < slot_count; ++i)
    if (!slots[i].used) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].folder = kind == Kind::folder;
      slots[i].used = 1;
      slot_ = i;
      return;
    }
}

InterruptCleanup::~InterruptCleanup() {
  if (slot_ < 0) return;
  SignalsHeld held;
  slots[slot_].used = 0;
}

SignalsHeld::SignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &set, &old_);
}

// Putting back the saved mask, rather than unblocking both signals, lets holds nest: the end of an
// inner one leaves the outer one in force.
SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace kimage
