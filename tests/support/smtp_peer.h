/*
 * The constructor prepares a private folder with the Python script, a key and a certificate, then
 * forks the interpreter and waits for it to print its port. Two pipes join the processes: the
 * child's output carries the port, and the end of its input tells it to stop. Mail and logins come
 * back through files in the folder, which the accessors read afresh on each call. The destructor
 * ends the child before it removes the folder.
 */
#pragma once
// A real SMTP server on 127.0.0.1 for mail tests: Debian's aiosmtpd in a child process, speaking
// plain SMTP, STARTTLS or TLS from the first byte, with a certificate made for the test. Every
// accepted message is written whole (as received, CR LF kept) into the peer's folder; logins are
// recorded too. The certificate doubles as the CA file the sender is given.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_smtp {

// Arguments are the mode, folder, certificate and key. The port is printed after the controller
// has started, and the script then blocks on its input until that closes. Messages are numbered
// from 1, and "250 OK" is returned after both files of a message are closed, so a sender that has
// seen it can rely on them. Any login is accepted and appended to "logins" as user:password; plain
// mode allows logins without TLS.
inline constexpr const char* kPeerScript = R"PY(
import asyncio, os, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

mode, folder, cert, key = sys.argv[1:5]
count = [0]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        base = os.path.join(folder, "msg%d" % count[0])
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        return "250 OK"

def auth(server, session, envelope, mechanism, auth_data):
    with open(os.path.join(folder, "logins"), "a") as f:
        f.write("%s:%s\n" % (auth_data.login.decode(), auth_data.password.decode()))
    return AuthResult(success=True)

ctx = None
if mode != "plain":
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)

class Ctl(Controller):
    def factory(self):
        return SMTP(self.handler, authenticator=auth, auth_require_tls=(mode != "plain"),
                    require_starttls=(mode == "starttls"),
                    tls_context=(ctx if mode == "starttls" else None), hostname="peer.test")

# A free port of the system's choosing (the controller probes the port it is given).
import socket
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
kwargs = {"ssl_context": ctx} if mode == "tls" else {}
c = Ctl(Handler(), hostname="127.0.0.1", port=port, ready_timeout=30, **kwargs)
c.start()
print(port, flush=True)
sys.stdin.read()
c.stop()
)PY";

class SmtpPeer {
 public:
  // mode: "plain", "starttls" (required), "tls" (implicit)
  explicit SmtpPeer(std::string mode) {
    // Process id and counter keep folders apart, both between test processes and between peers in
    // one process: smtp-peer-4321-0, then smtp-peer-4321-1.
    dir_ = std::filesystem::temp_directory_path() /
           ("smtp-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "peer.py") << kPeerScript;
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                            (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");

    // `in` feeds the child's standard input, `out` carries its standard output back.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child must close its own copy of the write end of `in`; holding it, it would never see
    // its input end. If exec fails it leaves through _exit, without running the parent's exit
    // handlers.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script = (dir_ / "peer.py").string(), folder = dir_.string(),
                        cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
      // Debian's interpreter: the one the package installs the server for.
      ::execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), folder.c_str(), cert.c_str(), key.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    // Blocks until the port line arrives, so the server is already listening when the constructor
    // returns. The parent has closed its write end of `out`, so a child that dies early gives end
    // of file here instead of a hang.
    if (!std::fgets(line, sizeof line, f)) throw std::runtime_error("smtp peer did not start");
    std::fclose(f);
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }

  ~SmtpPeer() {
    ::close(stdin_);  // the peer stops when its input ends
    int status = 0;
    // Up to 50 tries 20 ms apart give the child about a second to leave by itself.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Marks the child as reaped, so the kill below is skipped and cannot hit a process that
        // has reused the id.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // With an error code, remove_all reports a file system failure without throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }

  // Received messages in order, whole.
  std::vector<std::string> messages() const { return read_numbered(".eml"); }
  // Envelopes: sender, then recipients, one per line.
  std::vector<std::string> envelopes() const { return read_numbered(".env"); }
  std::string logins() const { return read(dir_ / "logins"); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  // A file that does not exist reads as an empty string, which is what logins() gives before the
  // first login.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::vector<std::string> read_numbered(const char* ext) const {
    std::vector<std::string> out;
    // Counts up from msg1 and stops at the first missing number, so the result follows the order
    // of arrival and is empty when nothing came.
    for (int k = 1; std::filesystem::exists(dir_ / ("msg" + std::to_string(k) + ext)); ++k)
      out.push_back(read(dir_ / ("msg" + std::to_string(k) + ext)));
    return out;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_smtp
