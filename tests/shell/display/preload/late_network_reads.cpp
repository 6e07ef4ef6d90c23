// Preloaded into the program by a display test (LD_PRELOAD): in WebKit's network process, each
// read of its connection to the program waits TESSIVAR_TEST_NETWORK_READ_DELAY_MS first, as a
// network process on a busy machine is late to hear what the program told it, while it hears
// the web process at once. Everywhere else it changes nothing.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The network process is started with its connection to the program as its second argument.
int program_connection() {
  std::error_code ec;
  if (std::filesystem::read_symlink("/proc/self/exe", ec).filename() != "WebKitNetworkProcess") return -1;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), {});
  std::size_t at = 0;
  for (int skip = 0; skip < 2 && at != std::string::npos; ++skip) at = line.find('\0', at) + 1;
  if (at == 0 || at >= line.size()) return -1;
  return std::atoi(line.c_str() + at);
}

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  using Recvmsg = ssize_t (*)(int, msghdr*, int);
  static const auto real = reinterpret_cast<Recvmsg>(dlsym(RTLD_NEXT, "recvmsg"));
  static const int connection = program_connection();
  static const char* delay = std::getenv("TESSIVAR_TEST_NETWORK_READ_DELAY_MS");
  if (fd == connection && delay != nullptr) ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
  return real(fd, message, flags);
}
