/*
 * Lets a further start of the program pass its arguments to the instance already running for a
 * data directory, and lets that instance start another executable in its place. Both ends meet at
 * a socket whose path follows from the data directory. The sender writes one JSON object, closes
 * its writing side and waits for "ok"; the listener's thread accepts, checks the user, parses,
 * answers and then calls back. For a replacement, the file hashes are compared, the argument list
 * is rebuilt and the new program is spawned in a session of its own.
 */
#include "src/shell/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "src/server/executable_hash.h"
#include "ymradb/util/log.h"

extern char** environ;

namespace tessivar::shell {

namespace {

std::shared_ptr<spdlog::logger> shell_log() {
  static auto l = ymradb::log::get("tessivar");
  return l;
}

// A folder of this user with mode 0700 (made when missing); refuses one that is not.
std::expected<void, std::string> private_folder(const std::filesystem::path& dir) {
  // An existing folder is no error here, because the checks below judge it like a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link fails S_ISDIR even when it points to a
  // proper folder.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("cannot inspect " + dir.string() + ": " + std::strerror(errno));
  // Any permission bit for group or others refuses the folder: 0750 & 0077 is 0050, while 0700 &
  // 0077 is 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
    return std::unexpected(dir.string() + " is not a private folder of this user");
  return {};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  // The size must stay below the array's, since the terminating NUL is copied too.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  // Reading ends at the peer's half-close, at an error or at the limit. The limit is tested before
  // each chunk, so the result can exceed it by up to 4095 bytes.
  while (out.size() < limit) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

constexpr std::size_t kMessageLimit = 1 << 20;

}  // namespace

std::expected<std::filesystem::path, std::string> instance_socket_path(const std::filesystem::path& data_dir) {
  std::filesystem::path base;
  // Only an absolute path counts; an unset, empty or relative variable selects the folder under
  // /tmp, which carries the user's id.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    base = std::filesystem::path(runtime) / "tessivar";
  else
    base = "/tmp/tessivar-" + std::to_string(::getuid());
  if (auto ok = private_folder(base); !ok) return std::unexpected(ok.error());
  // One socket per data directory: the directory's text, hashed to a short name.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Different spellings must give one name: started in /srv, "x/../data" and "/srv/data" both
  // become "/srv/data". This works on the text alone and resolves no symbolic links.
  const auto text = std::filesystem::absolute(data_dir).lexically_normal().string();
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // Eight digest bytes give 16 hex digits (0x3f becomes "3f"), which keeps the path short enough
  // for fill_address.
  for (unsigned int i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return base / ("instance-" + name + ".sock");
}

bool hand_off_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                  const std::string& cwd) {
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool handed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    nlohmann::json message{{"args", args}, {"cwd", cwd}};
    // The replace handler matters for arguments that are not valid UTF-8: dump would otherwise
    // throw on them.
    if (write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
      ::shutdown(fd, SHUT_WR);
      // The half-close above is what ends the listener's read_all. A listener that rejects the
      // message closes without "ok", so the reply is empty and the result false.
      handed = read_all(fd, 16) == "ok";
    }
  }
  ::close(fd);
  return handed;
}

std::expected<std::unique_ptr<InstanceListener>, std::string> InstanceListener::start(
    const std::filesystem::path& socket, std::function<void(const SecondStart&)> on_second_start) {
  sockaddr_un addr;
  if (!fill_address(socket, addr)) return std::unexpected("socket path too long: " + socket.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE) {
      ::close(fd);
      return std::unexpected("cannot bind " + socket.string() + ": " + std::strerror(errno));
    }
    // Left behind by an instance that ended without cleaning up: nobody answers on it.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A listening instance sees this probe as an empty message, which fails to parse and is
    // dropped without a callback.
    const bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (alive) {
      ::close(fd);
      return std::unexpected("another instance answers on " + socket.string());
    }
    ::unlink(socket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::unexpected("cannot bind " + socket.string() + ": " + std::strerror(errno));
    }
  }
  ::chmod(socket.c_str(), 0600);
  if (::listen(fd, 8) != 0) {
    ::close(fd);
    return std::unexpected(std::string("listen: ") + std::strerror(errno));
  }
  std::unique_ptr<InstanceListener> listener(new InstanceListener());
  listener->fd_ = fd;
  listener->path_ = socket;
  // The thread holds the descriptor and the callback by value and doesn't touch the
  // InstanceListener object. The callback runs on it too, so later senders wait for their answer
  // until it returns.
  std::thread([fd, on_second_start = std::move(on_second_start)] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was closed
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies these credentials, so they don't depend on anything in the message.
      if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(conn);
        continue;
      }
      SecondStart start;
      start.pid = cred.pid;
      std::error_code ec;
      // An unreadable link leaves the path empty, for which replacement_target returns nothing.
      start.executable = std::filesystem::read_symlink("/proc/" + std::to_string(cred.pid) + "/exe", ec);
      // Malformed JSON, an absent key and a wrong type all end in the same catch, and the sender's
      // hand-off then returns false.
      try {
        auto message = nlohmann::json::parse(read_all(conn, kMessageLimit));
        start.args = message.at("args").get<std::vector<std::string>>();
        start.cwd = message.at("cwd").get<std::string>();
      } catch (const std::exception&) {
        ::close(conn);
        continue;
      }
      // The further start is answered first: it ends while this instance acts (which may end it).
      write_all(conn, "ok");
      ::close(conn);
      on_second_start(start);
    }
  }).detach();
  return listener;
}

// The shutdown makes a blocked accept4 return with an error, which ends the listening thread;
// removing the socket file lets the next start bind at once.
InstanceListener::~InstanceListener() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

std::optional<ReplacementTarget> replacement_target(const std::optional<std::string>& running_hash,
                                                    const std::filesystem::path& executable) {
  if (!running_hash || executable.empty()) return std::nullopt;
  auto hash = server::hash_file(executable);
  if (!hash) {
    shell_log()->warn("single-instance: failed to hash notifying executable {}: {}", executable.string(), hash.error());
    return std::nullopt;
  }
  auto lower = [](std::string s) {
    // tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  if (lower(*hash) == lower(*running_hash)) return std::nullopt;
  return ReplacementTarget{executable, *hash};
}

std::vector<std::string> replacement_launch_args(const std::vector<std::string>& args, pid_t pid) {
  std::vector<std::string> out;
  // Index 0 is the program path. With pid 77, {"app", "--tessivar-replace-after-pid", "41",
  // "--snap"} becomes {"--snap", "--tessivar-replace-after-pid", "77"}.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--tessivar-replace-after-pid") {
      ++i;  // and its value
      continue;
    }
    out.push_back(args[i]);
  }
  const bool keeps_mode = std::any_of(out.begin(), out.end(), [](const std::string& a) {
    return a == "--show" || a == "--snap" || a == "--capture" || a == "--screenshot" || a.starts_with("plugin://");
  });
  if (!keeps_mode) out.push_back("--show");
  out.push_back("--tessivar-replace-after-pid");
  out.push_back(std::to_string(pid));
  return out;
}

std::expected<void, std::string> spawn_replacement(const std::filesystem::path& path,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{path.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not grow from here on.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // the server's sockets stay ours
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec, so the mask is emptied and the handling reset for
  // the new program.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno isn't consulted.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return {};
}

}  // namespace tessivar::shell
