// The outbound URL policy, response decoding, and running a local program.
#include <unistd.h>
#include "src/delivery/outbound.h"

#include <gtest/gtest.h>

#include "src/delivery/command_delivery.h"

namespace tessivar::delivery {
namespace {

// Private LAN hosts are allowed, while loopback, link-local, unique-local and multicast ones are
// refused in whatever notation they come. For example 2130706433 is 127 * 2^24 + 1, loopback
// written as one integer, and 7f00:1 inside an IPv6 form carries the same four bytes. Names
// beginning or ending with a localhost label are refused by name, and other schemes and unparsable
// text have errors of their own.
TEST(OutboundPolicy, RefusalTable) {
  struct Case {
    std::string url;
    std::string_view expected;  // "" allowed
  } cases[] = {
      {"http://example.com/hook", ""},
      {"https://10.0.0.5/hook", ""},
      {"http://192.168.1.20/hook", ""},
      {"http://172.16.0.1/", ""},
      {"http://0.0.0.1/", ""},
      {"http://[2001:db8::1]:8080/x", ""},
      {"http://[2606:4700::1111]/", ""},
      {"http://[64:ff9b::808:808]/", ""},    // NAT64 of a public address
      {"http://[2002:808:808::1]/", ""},     // 6to4 of a public address
      {"http://[64:ff9b::a00:5]/", ""},      // NAT64 of a private LAN address, allowed like it
      {"http://[fe80::1]/", outbound::kDenied},
      {"http://[fe80::1%25eth0]/", outbound::kDenied},
      {"http://[febf::1]/", outbound::kDenied},
      {"http://[fec0::1]/", outbound::kDenied},
      {"http://[fc00::1]/", outbound::kDenied},
      {"http://[fdff:ffff::1]/", outbound::kDenied},
      {"http://[ff02::1]/", outbound::kDenied},
      {"http://[ff0e::1]/", outbound::kDenied},
      {"http://[64:ff9b::7f00:1]/", outbound::kDenied},
      {"http://[64:ff9b::a9fe:a9fe]/", outbound::kDenied},
      {"http://[64:ff9b::]/", outbound::kDenied},
      {"http://[64:ff9b:1::7f00:1]/", outbound::kDenied},
      {"http://[64:ff9b:1:7f00:1::]/", outbound::kDenied},  // a /48 prefix puts it in the middle
      {"http://[2002:7f00:1::1]/", outbound::kDenied},
      {"http://[2002:a9fe:a9fe::]/", outbound::kDenied},
      {"http://127.0.0.1:9500/api/v1/shutdown", outbound::kDenied},
      {"http://127.5.6.7/", outbound::kDenied},
      {"http://2130706433/", outbound::kDenied},
      {"http://0x7f.1/", outbound::kDenied},
      {"http://127.1/", outbound::kDenied},
      {"http://0/", outbound::kDenied},
      {"http://169.254.169.254/latest", outbound::kDenied},
      {"http://[::1]:8080/", outbound::kDenied},
      {"http://[::ffff:127.0.0.1]/", outbound::kDenied},
      {"http://[::ffff:169.254.1.1]/", outbound::kDenied},
      {"http://[::127.0.0.1]/", outbound::kDenied},
      {"http://[::]/", outbound::kDenied},
      {"HTTP://LOCALHOST/x", outbound::kDenied},
      {"http://foo.localhost/", outbound::kDenied},
      {"http://localhost./", outbound::kDenied},
      {"http://localhost.example.com/", outbound::kDenied},
      {"http://example.com\\@127.0.0.1/", outbound::kDenied},
      {"ftp://example.com/", outbound::kOnlyHttp},
      {"file:///etc/passwd", outbound::kOnlyHttp},
      {"not a url", outbound::kInvalidUrl},
      {"http://exa mple.com/", outbound::kInvalidUrl},
  };
  for (const auto& c : cases) {
    auto r = outbound::check_outbound_url(c.url);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    } else {
      // Stops here on an unexpected success, because reading the error of a result that holds a
      // value is not valid.
      ASSERT_FALSE(r) << c.url << " -> " << r->url;
      EXPECT_EQ(r.error(), c.expected) << c.url;
    }
  }
  // The URL sent is the parser's own serialisation.
  auto r = outbound::check_outbound_url("HTTP://Example.COM/a?x=1");
  ASSERT_TRUE(r);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test for
  // the lower-case scheme.
  EXPECT_EQ(r->url.rfind("http://", 0), 0u);
}

TEST(OutboundDecode, CharsetsAndMalformedBytes) {
  // In ISO-8859-1 the byte e9 is the letter itself and is converted to two UTF-8 bytes.
  EXPECT_EQ(outbound::decode_body("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\u00e9");
  // Without a charset the body is taken as UTF-8, where a lone e9 is an unfinished sequence and
  // becomes one replacement mark.
  EXPECT_EQ(outbound::decode_body("caf\xe9", "text/plain"), "caf\uFFFD");
  EXPECT_EQ(outbound::decode_body("ok \xc3\xa9", "application/json; charset=\"utf-8\""), "ok \u00e9");
  // An unknown charset falls back to UTF-8 instead of failing.
  EXPECT_EQ(outbound::decode_body("a\xff", "text/plain; charset=no-such-charset"), "a\uFFFD");
  // Three bytes of a four-byte character form one valid beginning and so give one mark; the
  // surrogate below is wrong from its second byte on and gives one for each byte.
  EXPECT_EQ(outbound::utf8_lossy("\xf0\x9f\x98"), "\uFFFD");
  EXPECT_EQ(outbound::utf8_lossy("\xed\xa0\x80x"), "\uFFFD\uFFFD\uFFFDx");  // a surrogate is no UTF-8
}

TEST(CommandRun, OutputsExitCodesAndFailures) {
  // The argument after the script becomes $0 and "one arg" becomes $1. That it arrives whole,
  // space included, shows that arguments are passed as a list and not joined into a command line.
  auto r = run_command("sh", {"-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh", "one arg"}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "out one arg");
  EXPECT_EQ(r->stderr_bytes, "err");
  EXPECT_EQ(r->exit_code, 3);

  r = run_command("cat", {}, std::string("piped"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "piped");
  // An empty input still has to be closed, or cat would wait for more and the call would not
  // return.
  r = run_command("cat", {}, std::string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "");

  r = run_command("sh", {"-c", "kill -9 $$"}, std::nullopt);
  ASSERT_TRUE(r);
  // The shell kills itself, and a process ended by a signal has no exit code; that is still a
  // completed run, not a failure.
  EXPECT_FALSE(r->exit_code);

  auto missing = run_command("/nonexistent/program", {}, std::nullopt);
  ASSERT_FALSE(missing);
  // A program that cannot be started is reported as a failure of the Spawn stage, unlike one that
  // runs and returns a nonzero code.
  EXPECT_EQ(missing.error().stage, CommandFailure::Stage::Spawn);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(CommandRun, TheChildInheritsNoDescriptorPastItsStandardStreams) {
  // A descriptor of this process without close-on-exec, as the server's sockets are.
  int keep[2];
  ASSERT_EQ(::pipe(keep), 0);
  // Both pipe ends stay open during the run, so an inherited one would add a number to the
  // listing.
  auto r = run_command("sh", {"-c", "ls /proc/$$/fd"}, std::nullopt);
  ::close(keep[0]);
  ::close(keep[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "0\n1\n2\n");
}

TEST(CommandRun, LargeOutputBeforeInputDoesNotDeadlockAndEarlyExitSurvives) {
  // Writes 1 MiB before reading anything, then echoes its 1 MiB input.
  const std::string input(1 << 20, 'i');
  // A megabyte is more than a pipe holds by default. If the parent wrote all its input before
  // reading, the child would block on its output and the parent on its input, so both directions
  // must be served together.
  auto r = run_command("sh", {"-c", "head -c 1048576 /dev/zero; cat"}, input);
  ASSERT_TRUE(r);
  // One MiB of zeros and one of echoed input make two; the second half is then compared in full.
  EXPECT_EQ(r->stdout_bytes.size(), 2u << 20);
  EXPECT_EQ(r->stdout_bytes.substr(1 << 20), input);
  // A child that never reads its input: the writer meets a closed pipe and the process lives on.
  r = run_command("true", {}, std::string(4 << 20, 'x'));
  // Four MiB cannot fit into the pipe unread, so the write must break off, and that does not turn
  // the run into a failure.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
}

}  // namespace
}  // namespace tessivar::delivery
