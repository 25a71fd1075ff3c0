/*
 * TEST OBSERVER, never shipped: an LD_PRELOAD library that passes every
 * ioctl through and, for the file-system freeze and thaw requests, appends
 * a line to the file named by MALVEN_FREEZE_LOG:
 *
 *   freeze MAJOR:MINOR RESULT      (RESULT: 0, or the errno value)
 *   thaw MAJOR:MINOR RESULT
 *
 * where MAJOR:MINOR is the device of the file system the descriptor lies
 * on. It lets a test see that the program under test froze and thawed
 * each file system it wrote, in which order, on a real kernel. Like the
 * FAT shim it is given only to the process under test (that one removes
 * LD_PRELOAD from the environment of the tools it starts).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* The freeze and thaw requests: _IOWR('X', 119, int) and _IOWR('X', 120, int). */
#define FREEZE_REQUEST 0xc0045877UL
#define THAW_REQUEST 0xc0045878UL

static void record(const char* what, int fd, int rc, int err) {
  const char* path = getenv("MALVEN_FREEZE_LOG");
  struct stat st;
  if (!path || fstat(fd, &st) != 0) return;
  FILE* log = fopen(path, "ae");
  if (!log) return;
  fprintf(log, "%s %u:%u %d\n", what, major(st.st_dev), minor(st.st_dev), rc == 0 ? 0 : err);
  fclose(log);
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  if (!real) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int rc = real(fd, request, arg);
  int err = errno;
  if (request == FREEZE_REQUEST) record("freeze", fd, rc, err);
  if (request == THAW_REQUEST) record("thaw", fd, rc, err);
  errno = err;
  return rc;
}
