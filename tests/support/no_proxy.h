#pragma once
// Test peers are on this machine: outbound clients must never reach them through a proxy the
// environment names.
#include <cstdlib>
#include <initializer_list>

namespace test_http {

inline const bool kProxiesUnset = [] {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  return true;
}();

}  // namespace test_http
