/* Preloaded into the program by bench/failed_sync_probe.sh: the first fsync or fdatasync after the
   file named by FAILED_SYNC_TRIGGER appears fails with EIO (the file is removed), as a disk that
   lost a write would answer. Every other call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static int fail_now(void) {
  const char* trigger = getenv("FAILED_SYNC_TRIGGER");
  return trigger != NULL && unlink(trigger) == 0;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (fail_now()) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (fail_now()) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
