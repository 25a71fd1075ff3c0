/*
 * STAND-IN, for tests only, never shipped: an LD_PRELOAD library that makes
 * statfs and fstatfs report the FAT file-system type (0x4d44) for the file
 * systems on the devices listed in MALVEN_FAT_DEVICES ("259:3,259:5",
 * major:minor), because this machine's kernel has no VFAT driver and the
 * tests' EFI system partitions are ext4 on loop partitions. With
 * MALVEN_NO_MOUNT_ROOT=1, statx answers as a kernel that does not know the
 * mount-root attribute.
 *
 * It is given only to the process under test: the constructor removes
 * LD_PRELOAD from the environment, so the tools that process starts
 * (mount, cp, efibootmgr ...) see the real kernel.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#define FAT_MAGIC 0x4d44

static int listed(dev_t dev) {
  const char* list = getenv("MALVEN_FAT_DEVICES");
  if (!list) return 0;
  while (*list) {
    unsigned maj = 0, min = 0;
    if (sscanf(list, "%u:%u", &maj, &min) == 2 && makedev(maj, min) == dev) return 1;
    const char* comma = strchr(list, ',');
    if (!comma) break;
    list = comma + 1;
  }
  return 0;
}

__attribute__((constructor)) static void forget_preload(void) { unsetenv("LD_PRELOAD"); }

int statfs(const char* path, struct statfs* buf) {
  static int (*real)(const char*, struct statfs*);
  if (!real) real = (int (*)(const char*, struct statfs*))dlsym(RTLD_NEXT, "statfs");
  int rc = real(path, buf);
  struct stat st;
  if (rc == 0 && stat(path, &st) == 0 && listed(st.st_dev)) buf->f_type = FAT_MAGIC;
  return rc;
}

int statfs64(const char* path, struct statfs64* buf) { return statfs(path, (struct statfs*)buf); }

int fstatfs(int fd, struct statfs* buf) {
  static int (*real)(int, struct statfs*);
  if (!real) real = (int (*)(int, struct statfs*))dlsym(RTLD_NEXT, "fstatfs");
  int rc = real(fd, buf);
  struct stat st;
  if (rc == 0 && fstat(fd, &st) == 0 && listed(st.st_dev)) buf->f_type = FAT_MAGIC;
  return rc;
}

int fstatfs64(int fd, struct statfs64* buf) { return fstatfs(fd, (struct statfs*)buf); }

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) {
  static int (*real)(int, const char*, int, unsigned int, struct statx*);
  if (!real) real = (int (*)(int, const char*, int, unsigned int, struct statx*))dlsym(RTLD_NEXT, "statx");
  int rc = real(dirfd, path, flags, mask, buf);
  const char* old = getenv("MALVEN_NO_MOUNT_ROOT");
  if (rc == 0 && old && strcmp(old, "1") == 0) {
    buf->stx_attributes_mask &= ~(__u64)STATX_ATTR_MOUNT_ROOT;
    buf->stx_attributes &= ~(__u64)STATX_ATTR_MOUNT_ROOT;
  }
  return rc;
}
