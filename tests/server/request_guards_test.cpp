/*
 * Expectations for the checks a request passes before it is handled, called directly on header and
 * target strings with no server running. The origin and host checks return nothing to accept, or
 * the refusal text, while the two token readers return the token, or nothing when there is none to
 * use. An absent header and an empty one are separate inputs throughout. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include "src/server/auth_middleware.h"
#include "src/server/origin.h"

using namespace tessivar::server;
using std::nullopt;
using std::optional;
using std::string_view;

namespace {

struct OriginCase {
  optional<string_view> origin;
  optional<string_view> host;
  optional<string_view> refusal;  // nothing: accepted
};

TEST(OriginGuard, ChecksOriginFirstThenHost) {
  // A present Origin decides alone, even when empty: the row with "" is refused although its Host
  // would pass. Comparison is exact, so upper case, a trailing slash or a longer port (95000)
  // fails. Bad bytes are reported as an encoding error, not as a list mismatch.
  const OriginCase cases[] = {
      {"http://127.0.0.1:9500", nullopt, nullopt},
      {"http://localhost:9500", "evil.example", nullopt},  // Host is not looked at
      {"http://127.0.0.1:9500/", "127.0.0.1:9500", "Origin not in accept list"},
      {"HTTP://127.0.0.1:9500", nullopt, "Origin not in accept list"},
      {"http://127.0.0.1", nullopt, "Origin not in accept list"},
      {"http://[::1]:9500", nullopt, "Origin not in accept list"},
      {"http://127.0.0.1:95000", nullopt, "Origin not in accept list"},
      {"null", nullopt, "null Origin not accepted"},
      {"NULL", nullopt, "Origin not in accept list"},
      {"", "127.0.0.1:9500", "Origin not in accept list"},
      {"http://127.0.0.1:9500\x80", nullopt, "invalid Origin header encoding"},
      {"http://x\x01", nullopt, "invalid Origin header encoding"},
      {nullopt, "localhost:9500", nullopt},
      {nullopt, "127.0.0.1:9500", nullopt},
      {nullopt, "127.0.0.1", "Host not in accept list"},
      {nullopt, "127.0.0.1:9501", "Host not in accept list"},
      {nullopt, "[::1]:9500", "Host not in accept list"},
      {nullopt, "", "Host not in accept list"},
      {nullopt, "localhost:9500\x7f", "invalid Host header encoding"},
      {nullopt, nullopt, "missing Origin and Host headers"},
  };
  for (const auto& c : cases) {
    auto v = origin::check_origin(c.origin, c.host);
    EXPECT_EQ(v, c.refusal) << "origin=" << c.origin.value_or("(none)") << " host=" << c.host.value_or("(none)");
  }
}

TEST(OriginGuard, FollowsTheServersPort) {
  // The third argument is the port in use. With 41234 given, an origin on 9500, accepted by
  // default above, is refused.
  EXPECT_EQ(origin::check_origin("http://127.0.0.1:41234", nullopt, 41234), nullopt);
  EXPECT_EQ(origin::check_origin("http://127.0.0.1:9500", nullopt, 41234), "Origin not in accept list");
}

TEST(HostCheck, AcceptsOnlyLoopbackNamesWithThePort) {
  // A missing Host passes here, while check_origin refuses when both headers are missing.
  EXPECT_EQ(origin::check_host(nullopt), nullopt);
  // "[::1]:9500" passes this check, though check_origin refuses it as a Host.
  for (string_view ok : {"127.0.0.1:9500", "localhost:9500", "[::1]:9500"}) EXPECT_EQ(origin::check_host(ok), nullopt) << ok;
  for (string_view bad : {"evil.example:9500", "evil.example", "127.0.0.1", "127.0.0.2:9500", "localhost:80",
                          "LOCALHOST:9500", ""})
    EXPECT_EQ(origin::check_host(bad), "Host not in accept list") << bad;
  EXPECT_EQ(origin::check_host("127.0.0.1:9500\xff"), "invalid Host header encoding");
}

TEST(BearerToken, SchemeInAnyCaseTokenTrimmed) {
  using auth_middleware::bearer_token_value;
  EXPECT_EQ(bearer_token_value("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token_value("bearer abc"), "abc");
  EXPECT_EQ(bearer_token_value("BEARER  abc \t"), "abc");
  EXPECT_EQ(bearer_token_value("Bearer AbC-_"), "AbC-_");
  // Nothing is left after trimming, which counts as no token, not as an empty one.
  EXPECT_EQ(bearer_token_value("Bearer "), nullopt);
  EXPECT_EQ(bearer_token_value("Bearer"), nullopt);
  // Only a space ends the scheme; a tab is trimmed around the token but does not separate.
  EXPECT_EQ(bearer_token_value("Bearer\tabc"), nullopt);
  EXPECT_EQ(bearer_token_value("Basic abc"), nullopt);
  EXPECT_EQ(bearer_token_value("Bearer ab\x80"), nullopt);
  EXPECT_EQ(bearer_token_value(nullopt), nullopt);
}

TEST(QueryToken, FirstTokenParameterDecides) {
  using auth_middleware::token_from_query;
  EXPECT_EQ(token_from_query("/x?token=abc"), "abc");
  EXPECT_EQ(token_from_query("/x?a=1&token=a%2Bb+c"), "a+b+c");  // "+" stays a plus
  // %41 becomes A, while the malformed %zz and the cut %4 stay as written.
  EXPECT_EQ(token_from_query("/x?token=%41%zz%4"), "A%zz%4");
  // Trimming comes after decoding, so encoded spaces go too.
  EXPECT_EQ(token_from_query("/x?token=%20abc%20"), "abc");
  EXPECT_EQ(token_from_query("/x?token=%C2%A0abc"), "abc");  // Unicode white space trimmed
  // The first token parameter is empty and ends the search; the later token=abc is not tried.
  EXPECT_EQ(token_from_query("/x?token=&token=abc"), nullopt);
  EXPECT_EQ(token_from_query("/x?token&token=abc"), nullopt);
  EXPECT_EQ(token_from_query("/x?Token=abc"), nullopt);
  EXPECT_EQ(token_from_query("/x?tok%65n=abc"), nullopt);  // keys are not decoded
  EXPECT_EQ(token_from_query("/x?token=%FF"), nullopt);    // not UTF-8
  EXPECT_EQ(token_from_query("/x"), nullopt);
  EXPECT_EQ(token_from_query("/x?"), nullopt);
}

}  // namespace
