/* Preloaded into the program by bench/failed_sync_probe.sh: the first fsync or fdatasync after the
   file named by FAILED_SYNC_TRIGGER appears fails with EIO (the file is removed), as a disk that
   lost a write would answer. Every other call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static int sync_or_fail(const char* name, int fd) {
  const char* trigger = getenv("FAILED_SYNC_TRIGGER");
  if (trigger != NULL && unlink(trigger) == 0) {
    errno = EIO;
    return -1;
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
  return real(fd);
}

int fsync(int fd) { return sync_or_fail("fsync", fd); }
int fdatasync(int fd) { return sync_or_fail("fdatasync", fd); }
