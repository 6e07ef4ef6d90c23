#pragma once
// What every child this program starts gets: an empty signal mask, SIGPIPE back to its default
// action, and none of this process's descriptors past standard error (the server's sockets are
// not close-on-exec). Call after the standard streams' dup2 actions.
#include <signal.h>
#include <spawn.h>

namespace tessivar::processes {

inline void child_defaults(posix_spawnattr_t& attr, posix_spawn_file_actions_t& actions, short extra_flags = 0) {
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

}  // namespace tessivar::processes
