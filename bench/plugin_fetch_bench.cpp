// What the plug-in runtime costs on top of the HTTP client: the same body read by tvr.fetch
// (streamed to a Lua on_chunk, and whole) and by libcurl alone, from a local peer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "src/plugin_host/runtime.h"
#include "tests/plugin_host/peer.h"

namespace {

using namespace tessivar::plugin_host;

constexpr std::size_t kBody = 16 * 1024 * 1024;

// Starts one server on first use and shares it between all benchmarks. The handler ignores the
// request, so any path gets the same body, which the first request builds and later ones reuse.
peer::Server& server() {
  static peer::Server s([](const peer::Request&, peer::Conn& c) {
    static const std::string body(kBody, 'x');
    c.respond(200, body);
  });
  return s;
}

struct Plugin {
  PluginLua lua;
  Plugin() : lua(*build_plugin_lua("bench", "tvr.register({})", PluginUrl{"bench", "run", {}}, {server().url("/*")}, {})) {}
  // Loading leaves the compiled chunk on the Lua stack, where the host call runs it with no
  // arguments. Compilation is therefore part of each timed iteration, and a failed assert in the
  // script comes back as an exception.
  void run(const std::string& code) {
    luaL_loadbufferx(lua.lua.get(), code.data(), code.size(), "=bench", "t");
    auto r = lua.host->call(lua.lua.get(), 0);
    if (r.outcome != Host::Outcome::Ok) throw std::runtime_error(r.error);
  }
};

void BM_CurlAlone(benchmark::State& state) {
  CURL* c = curl_easy_init();
  auto url = server().url("/body");
  std::size_t n = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &n);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t k, void* u) {
    *static_cast<std::size_t*>(u) += s * k;
    // Returning any other count would make libcurl abort the transfer.
    return s * k;
  });
  for (auto _ : state) {
    // The callback only adds, so without this reset a second full transfer would end at 33,554,432
    // instead of kBody.
    n = 0;
    curl_easy_perform(c);
    if (n != kBody) state.SkipWithError("short body");
  }
  curl_easy_cleanup(c);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

void BM_FetchStreamed(benchmark::State& state) {
  Plugin p;
  // The counter is local to the chunk and restarts at 0 on each run, so the assert checks one
  // transfer of 16,777,216 bytes.
  std::string code = "local n = 0 tvr.fetch('" + server().url("/body") + "', {on_chunk = function(c) n = n + #c end}) assert(n == " +
                     std::to_string(kBody) + ")";
  for (auto _ : state) p.run(code);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

void BM_FetchWhole(benchmark::State& state) {
  Plugin p;
  std::string code = "assert(#tvr.fetch('" + server().url("/body") + "').body == " + std::to_string(kBody) + ")";
  for (auto _ : state) p.run(code);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}

BENCHMARK(BM_CurlAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchWhole)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
