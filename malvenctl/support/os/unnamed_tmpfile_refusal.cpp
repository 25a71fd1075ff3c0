// Test double for a file system without unnamed temporary files (vfat, the
// EFI system partition's file system): openat with O_TMPFILE fails with
// EOPNOTSUPP, every other openat goes to the kernel. Linked into a test
// program, this definition takes the place of the C library's.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}
