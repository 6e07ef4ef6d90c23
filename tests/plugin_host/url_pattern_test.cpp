/*
 * Exercises how declared URL patterns are compiled and then matched against concrete URLs. Refused
 * entries come back with the entry text and a reason, accepted ones as scheme, host, optional port
 * and optional path prefix. The matching tests feed those compiled patterns to matches_any and
 * ws_url_permitted, the latter with a loopback rule of its own for an empty list.
 */
#include <gtest/gtest.h>

#include "src/security/url_pattern.h"

namespace up = tessivar::security::url_pattern;

namespace {

TEST(UrlPattern, RefusedEntries) {
  const char* domain_hint = "subdomain wildcard must be the first label (e.g. '*.example.com'), got ";
  struct Case {
    const char* entry;
    std::string error;
  } cases[] = {
      {"*", "wildcard-all pattern '*' is not allowed (declare specific patterns instead)"},
      {"  ", "empty pattern"},
      {"", "empty pattern"},
      {"ftp://a.b", "unsupported scheme ftp; only http, https, ws, and wss are allowed"},
      {"FTP://a.b", "unsupported scheme ftp; only http, https, ws, and wss are allowed"},
      {" a.b/x ", "missing scheme; expected http://, https://, ws://, or wss:// prefix in a.b/x"},
      {"https://", "missing host in pattern https://"},
      {"https:///x", "missing host in pattern https:///x"},
      {"https://:443", "missing host in pattern https://:443"},
      {"https://u@a.b/x", "missing host in pattern u@a.b"},
      {"https://a.b:", "invalid port  in pattern"},
      {"https://a.b:70000", "invalid port 70000 in pattern"},
      {"https://a.b:-1", "invalid port -1 in pattern"},
      {"https://a.b:+", "invalid port + in pattern"},
      {"https://[::1]", "invalid port 1] in pattern"},
      {"https://a.*.b", std::string(domain_hint) + "a.*.b"},
      {"https://*.", std::string(domain_hint) + "*."},
      {"https://*.*.b", std::string(domain_hint) + "*.*.b"},
      {"https://a.b/x*/y", "path wildcard `*` must be the LAST character of the path in /x*/y"},
  };
  // All entries go through one compile call, which also shows that a bad entry does not stop the
  // later ones and that rejections keep the input order.
  std::vector<std::string> entries;
  for (const auto& c : cases) entries.push_back(c.entry);
  auto compiled = up::compile(entries);
  EXPECT_TRUE(compiled.patterns.empty());
  // The loop below indexes rejected by position, so a wrong count must end the test here.
  ASSERT_EQ(compiled.rejected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(compiled.rejected[i].first, cases[i].entry);  // kept untrimmed
    EXPECT_EQ(compiled.rejected[i].second.to_string(), cases[i].error) << cases[i].entry;
  }
}

TEST(UrlPattern, CompiledForms) {
  // Scheme and host are lowercased, but the path keeps its case; the final * is dropped, leaving
  // "/Api/" as the prefix.
  auto p = up::compile_one("HTTPS://A.B/Api/*");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "a.b");
  EXPECT_EQ(p->host_kind, up::UrlPattern::HostKind::Exact);
  EXPECT_EQ(p->path_prefix, "/Api/");
  EXPECT_FALSE(p->port);
  // A leading plus is accepted before digits, whereas "+" alone is refused in the table above.
  auto q = up::compile_one("https://a.b:+8443");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->port, 8443);
  auto v6 = up::compile_one("https://[::1]:8443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  // The entry is wrapped in U+2003 and U+00A0, so trimming has to know Unicode spaces and not just
  // ASCII ones. The "*." moves into host_kind, and a query or fragment does not create a path
  // prefix.
  auto w = up::compile_one("\xE2\x80\x83wss://*.A.b?x#y\xC2\xA0");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->host_kind, up::UrlPattern::HostKind::Subdomain);
  EXPECT_EQ(w->host, "a.b");
  EXPECT_FALSE(w->path_prefix);
}

// A pattern without a path admits only the root path, with or without a query. A path is a plain
// text prefix, so "/api" also admits "/apix". Without a port the scheme's default applies: https
// admits 443 but not 444.
TEST(UrlPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://a.b", "https://a.b", true},
      {"https://a.b", "https://a.b/", true},
      {"https://a.b", "https://a.b/?q=1", true},
      {"https://a.b", "https://a.b/x", false},
      {"https://a.b", "https://a.b:8443/", false},
      {"https://a.b", "https://A.B/", true},
      {"https://a.b/*", "https://a.b/any/path?x", true},
      {"https://a.b/*", "https://a.b:443/x", true},
      {"https://a.b/*", "http://a.b/x", false},
      {"https://a.b/*", "https://a.b:444/x", false},
      {"http://a.b:8080/api", "http://a.b:8080/api/items", true},
      {"http://a.b:8080/api", "http://a.b:8080/apix", true},
      {"http://a.b:8080/api", "http://a.b/api", false},
      {"http://a.b/api/*", "http://a.b/api/../secret", false},  // dot segments resolve before the check
      {"http://a.b/*", "http://a.b@c.d/", false},               // the host is c.d
      {"http://a.b/*", "http://c.d\\@a.b/", true},  // user "c.d\\": the client reaches a.b
      {"wss://*.a.b", "wss://x.a.b/", true},
      {"wss://*.a.b", "wss://x.y.a.b/", true},
      {"wss://*.a.b", "wss://a.b/", false},
      {"wss://*.a.b", "ws://x.a.b/", false},
      {"https://a.b/*", "not a url", false},
      {"http://127.0.0.1/*", "http://0x7f.1/x", true},
  };
  for (const auto& c : cases) {
    auto p = up::compile_one(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    // URLs are normalised before comparison, so 0x7f.1 is matched as 127.0.0.1.
    EXPECT_EQ(up::matches_any({*p}, c.url), c.admitted) << c.pattern << " " << c.url;
  }
  EXPECT_FALSE(up::matches_any({}, "https://a.b/"));
}

TEST(UrlPattern, WebSocketLoopbackRule) {
  EXPECT_TRUE(up::ws_url_permitted({}, "ws://localhost:9000/rpc"));
  EXPECT_TRUE(up::ws_url_permitted({}, "wss://[::1]:1/x"));
  EXPECT_TRUE(up::ws_url_permitted({}, "ws://127.0.0.1/"));
  EXPECT_FALSE(up::ws_url_permitted({}, "http://127.0.0.1/"));
  EXPECT_FALSE(up::ws_url_permitted({}, "ws://127.0.0.2/"));
  EXPECT_FALSE(up::ws_url_permitted({*up::compile_one("wss://a.b")}, "ws://localhost/"));
  EXPECT_TRUE(up::ws_url_permitted({*up::compile_one("wss://a.b")}, "wss://a.b/"));
}

}  // namespace
