#pragma once
// The program on a data folder that is a file system of its own: a tmpfs mounted over it in a
// mount namespace only the program (and its web processes) sees, read-only or of a given size.
// The test reaches that file system through /proc/<pid>/root, to fill it, say. Needs root.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/shell/display/shell_program.h"

namespace tessivar::testing {

// An executable (a shell script) that runs the program with `mount_options` ("ro", "size=64m")
// mounted over its TESSIVAR_DATA_DIR. Removed with the object.
class PrivateDisk {
 public:
  explicit PrivateDisk(const std::string& mount_options)
      : script_(std::filesystem::temp_directory_path() /
                ("tessivar-private-disk-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_) + ".sh")) {
    std::ofstream(script_) << "#!/bin/sh\n"
                              "mkdir -p \"$TESSIVAR_DATA_DIR\" || exit 97\n"
                              "exec unshare --mount --propagation private -- sh -c '"
                              "mount -t tmpfs -o " << mount_options << " tessivar-data \"$TESSIVAR_DATA_DIR\" || exit 98; "
                              "exec \"$@\"' sh '" TESSIVAR_EXE "' \"$@\"\n";
    ::chmod(script_.c_str(), 0755);
  }
  ~PrivateDisk() { std::filesystem::remove(script_); }
  PrivateDisk(const PrivateDisk&) = delete;
  PrivateDisk& operator=(const PrivateDisk&) = delete;

  std::string executable() const { return script_.string(); }

  // Where the program's data folder is seen from here.
  static std::filesystem::path data_of(ShellProgram& p) {
    return std::filesystem::path("/proc") / std::to_string(p.pid()) / "root" / (p.dir() / "data").relative_path();
  }

  // Writes a file into the program's data folder until its file system is full.
  static void fill(ShellProgram& p) {
    run_command("dd if=/dev/zero of='" + (data_of(p) / "filler").string() + "' bs=1M 2>/dev/null");
  }
  static void unfill(ShellProgram& p) { std::filesystem::remove(data_of(p) / "filler"); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path script_;
};

}  // namespace tessivar::testing
