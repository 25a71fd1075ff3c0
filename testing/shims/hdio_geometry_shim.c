/*
 * STAND-IN, for tests only, never shipped: an LD_PRELOAD library that
 * answers the HDIO_GETGEO request (the legacy disk-geometry ioctl, whose
 * last field is the partition's first sector) for loop devices and their
 * partitions. The loop driver does not implement that request, and
 * Debian's grub-install asks it of the partition that holds the boot
 * directory to find which partition of the disk that is; without an
 * answer it stops with "cannot find a GRUB drive". The start sector comes
 * from sysfs (/sys/dev/block/MAJ:MIN/start; 0 for the whole disk), the
 * geometry is the conventional 255 heads and 63 sectors per track.
 *
 * Only the grub2-install stand-in in the test OS image preloads it, for
 * Debian's grub-install alone. Every other request, and every device that
 * is not a loop device, goes to the kernel unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

/* The request number and reply layout of HDIO_GETGEO (the block layer's
 * documented user interface). */
#define GEOMETRY_REQUEST 0x0301UL
struct disk_geometry {
  unsigned char heads;
  unsigned char sectors;
  unsigned short cylinders;
  unsigned long start;
};

/* Reads one unsigned number from a sysfs file; 0 on success. */
static int read_number(const char* path, unsigned long long* value) {
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  int ok = fscanf(f, "%llu", value) == 1;
  fclose(f);
  return ok ? 0 : -1;
}

/* Fills the reply for a loop device or loop partition; -1 for any other
 * device. */
static int loop_geometry(int fd, struct disk_geometry* geo) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return -1;
  char link[256], target[512];
  snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return -1;
  target[n] = 0;
  /* .../block/loopN or .../block/loopN/loopNpM */
  const char* name = strrchr(target, '/');
  name = name ? name + 1 : target;
  if (strncmp(name, "loop", 4) != 0) return -1;
  char path[320];
  unsigned long long start = 0, size = 0;
  snprintf(path, sizeof path, "%s/start", link);
  if (read_number(path, &start) != 0) start = 0; /* the whole disk */
  snprintf(path, sizeof path, "%s/size", link);
  if (read_number(path, &size) != 0) return -1;
  unsigned long long cylinders = size / (255 * 63);
  geo->heads = 255;
  geo->sectors = 63;
  geo->cylinders = (unsigned short)(cylinders > 0xffff ? 0xffff : cylinders);
  geo->start = (unsigned long)start;
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  if (!real) real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int rc = real(fd, request, arg);
  if (rc != 0 && request == GEOMETRY_REQUEST && arg) {
    int saved = errno;
    if (loop_geometry(fd, (struct disk_geometry*)arg) == 0) return 0;
    errno = saved;
  }
  return rc;
}
