/*
 * Runs plug-ins through their whole life inside the test process and checks the exit code, the
 * text they write and the order of their hooks. Runner supplies standard input through a pipe and
 * the API address through the environment lookup; where a test needs the API, a MainApp answers
 * requests and streams channel events. The ChannelStream tests leave Lua out and call
 * channel_stream directly, mostly with a wait function that returns at once instead of sleeping.
 * Some handlers hold back until a flag or the plug-in's output shows that the next step may come.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"
#include "package.h"
#include "src/plugin_host/bootstrap.h"
#include "src/plugin_host/tessivar_api.h"

using namespace tessivar::plugin_host;
using harness::Capture;
using package::MainApp;

namespace {

// Runs a main.lua through the whole lifecycle with the given standard input (closed after it).
struct Runner {
  std::shared_ptr<Capture> io = std::make_shared<Capture>();
  std::shared_ptr<ShutdownRequest> shutdown = std::make_shared<ShutdownRequest>();
  // Nothing listens on this port, so a test whose plug-in needs the API sets base before the call.
  std::string base = "http://127.0.0.1:" + std::to_string(peer::closed_port());
  std::chrono::milliseconds startup_budget{30'000};
  int code = -1;

  int operator()(std::string main_lua, std::string input = "", bool close_input = true) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Written before anything reads, so the input must fit in the pipe's buffer or this call would
    // block; the largest input here is 10,002 bytes.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    if (close_input) ::close(fds[1]);
    bootstrap::LifecycleOptions o;
    o.build.output = io;
    o.build.shutdown = shutdown;
    std::string b = base;
    o.build.env = [b](std::string_view name) -> std::optional<std::string> {
      if (name == "TESSIVAR_API_BASE") return b;
      if (name == "TESSIVAR_DATA_DIR") return "/nonexistent";
      return std::nullopt;
    };
    o.stdin_fd = fds[0];
    o.startup_budget = startup_budget;
    // Stands in for ending the process, which would take the whole test run with it; a watchdog
    // that fires becomes a test failure.
    o.force_exit = [](int) { ADD_FAILURE() << "the watchdog fired"; };
    resolve::ResolvedPlugin plugin;
    plugin.entry_source = std::move(main_lua);
    code = bootstrap::run_lifecycle(PluginUrl{"p1", "run", {}}, plugin, o);
    if (!close_input) ::close(fds[1]);
    return code;
  }
};

// An event stream of the given data texts, then left open until the test ends.
std::string sse(const std::vector<std::string>& data) {
  std::string out;
  // Each text becomes one data line, so it must not contain a newline. The events all carry id 1,
  // so delivery cannot depend on distinct ids.
  for (const auto& d : data) out += "event: message\ndata: " + d + "\nid: 1\n\n";
  return out;
}

void open_stream(peer::Conn& c) {
  c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
}

}  // namespace

// The first request decides the exit code: 3 stands although on_startup goes on to ask for 5 and
// on_shutdown for 9.
TEST(Lifecycle, ShutdownRequestedInStartup) {
  Runner run;
  EXPECT_EQ(run(R"(
    tvr.register({
      on_startup = function() tvr.shutdown(3) tvr.shutdown(5) end,
      on_shutdown = function(reason) tvr.stdout_write(reason) tvr.shutdown(9) end,
    }))"),
            3);
  EXPECT_EQ(run.io->written, "requested");
}

// Exit code 70 covers both a hook that throws and a chunk that does not compile. After a failed
// on_startup neither on_shutdown nor on_error runs; the message goes to the error output instead.
TEST(Lifecycle, FailedStartEndsBeforeAnyOtherHook) {
  Runner run;
  EXPECT_EQ(run(R"(
    tvr.register({
      on_startup = function() error("boom", 0) end,
      on_shutdown = function() tvr.stdout_write("shutdown ran") end,
      on_error = function() tvr.stdout_write("on_error ran") end,
    }))"),
            70);
  EXPECT_EQ(run.io->err, "tessivar: plugin on_startup threw: boom\n");
  EXPECT_EQ(run.io->written, "");

  Runner chunk;
  EXPECT_EQ(chunk("this is not lua"), 70);
  EXPECT_EQ(chunk.io->err.rfind("tessivar: plugin p1: syntax error: ", 0), 0u) << chunk.io->err;
}

TEST(Lifecycle, StartupBudget) {
  MainApp app;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  app.other = [&](const peer::Request&, peer::Conn& c) {
    std::unique_lock l(m);
    // Holds back the reply to /hang, so on_startup cannot finish within its 300 ms.
    cv.wait(l, [&] { return release; });
    c.close();
  };
  Runner run;
  run.base = app.base();
  run.startup_budget = std::chrono::milliseconds(300);
  EXPECT_EQ(run(R"(
    tvr.register({
      on_startup = function() tvr.tessivarFetch("/hang") end,
      on_shutdown = function() tvr.stdout_write("shutdown ran") end,
    }))"),
            70);
  EXPECT_EQ(run.io->err, "tessivar: plugin on_startup exceeded 30s budget\n");
  EXPECT_EQ(run.io->written, "");
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
}

TEST(Lifecycle, StandardInputHooks) {
  const char* lines = R"(
    tvr.register({
      on_stdin_line = function(l) tvr.stdout_write("[" .. l .. "]") if l == "bad" then error("no", 0) end end,
      on_stdin_eof = function() tvr.stdout_write("EOF") end,
      on_error = function(e, label) tvr.stdout_write("{" .. e .. " in " .. label .. "}") end,
      on_shutdown = function(reason) tvr.stdout_write(" " .. reason) end,
    }))";
  Runner run;
  // The input splits into a, bad, an empty line and last: the carriage return is dropped, and the
  // unterminated end still counts as a line. The error for bad goes to on_error with the hook's
  // name and reading continues; the end-of-input hook and on_shutdown come last.
  EXPECT_EQ(run(lines, "a\nbad\r\n\nlast"), 0);
  EXPECT_EQ(run.io->written, "[a][bad]{no in on_stdin_line}[][last]EOF eof");

  Runner raw;
  std::string big(10'000, 'x');
  // Neither the newline nor the byte FF, which is invalid in UTF-8, may be altered on this path.
  // Input may arrive in several pieces, so the plug-in joins them.
  big += "\n\xFF";
  EXPECT_EQ(raw(R"(
    local got = {}
    tvr.register({
      on_stdin = function(chunk) got[#got + 1] = chunk end,
      on_stdin_eof = function() tvr.stdout_write(table.concat(got)) end,
    }))",
                big),
            0);
  EXPECT_EQ(raw.io->written, big);
}

// Input belongs to the plug-in only when it asks for it: its end ends nothing.
TEST(Lifecycle, InputIgnoredWithoutStdinHooks) {
  MainApp app;
  app.events = [](const peer::Request&, peer::Conn& c) {
    open_stream(c);
    c.send(sse({"stop"}));
    c.close();
  };
  Runner run;
  run.base = app.base();
  // The input ends at once, yet the run lasts until the channel event asks for 4; had the end of
  // input counted, the reason would be eof.
  EXPECT_EQ(run(R"(
    tvr.register({ on_shutdown = function(r) tvr.stdout_write(r) end })
    tvr.channel.subscribe("c", function(v) tvr.shutdown(4) end))",
                "ignored\n"),
            4);
  EXPECT_EQ(run.io->written, "requested");
}

TEST(Lifecycle, ChannelEventsInOrder) {
  MainApp app;
  std::atomic<int> connections{0};
  app.events = [&](const peer::Request& r, peer::Conn& c) {
    ++connections;
    open_stream(c);
    if (r.target == "/api/v1/channels/events?name=a%20b") {
      // Data that parses as JSON reaches the callback decoded, here the first and fourth as
      // tables, while hello stays a string. The callback raises on boom before writing its bar,
      // but has already counted it in n.
      c.send(sse({R"({"content":"x","meta":null})", "hello", "boom", "[1, 2]  "}));
      // Two data lines make one event, joined by a newline. It is the fifth, so it brings n to 5
      // and starts the second subscription.
      c.send("data: two\ndata: lines\n\n");
    } else {
      c.send(sse({"stop"}));
    }
    c.close();
  };
  Runner run;
  run.base = app.base();
  // The second subscription says stop only after the first channel's events have arrived.
  EXPECT_EQ(run(R"(
    local n = 0
    tvr.register({
      on_error = function(e, label) tvr.stdout_write("<" .. label .. ": " .. e .. ">") end,
    })
    tvr.channel.subscribe("a b", function(v)
      n = n + 1
      if v == "boom" then error("bad event", 0) end
      if type(v) == "table" then tvr.stdout_write(json.stringify(v)) else tvr.stdout_write(v) end
      tvr.stdout_write("|")
      if n == 5 then
        tvr.channel.subscribe("later", function(v) tvr.shutdown(0) end)
      end
    end))"),
            0);
  EXPECT_EQ(run.io->written, R"({"content":"x","meta":null}|hello|<on_channel:a b: bad event>[1,2]|two)"
                             "\nlines|");
}

// What counts against a subscription is what waits undelivered, so a plug-in that keeps up
// receives any number of events on one connection.
TEST(Lifecycle, HealthySubscriptionOutlastsAThousandEvents) {
  MainApp app;
  std::shared_ptr<Capture> io = std::make_shared<Capture>();
  app.events = [&](const peer::Request&, peer::Conn& c) {
    open_stream(c);
    for (int batch = 0; batch < 6; ++batch) {
      std::vector<std::string> events(250, "e");
      c.send(sse(events));
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      for (;;) {
        {
          std::lock_guard l(io->mutex);
          // The next batch waits for 250 dots after the first, 500 after the second and so on. At
          // most 250 events are thus undelivered at once, although 1500 pass in total.
          if (io->written.size() >= static_cast<std::size_t>((batch + 1) * 250)) break;
        }
        if (std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    c.send(sse({"stop"}));
    c.close();
  };
  Runner run;
  run.io = io;
  run.base = app.base();
  EXPECT_EQ(run(R"(
    tvr.register({})
    tvr.channel.subscribe("c", function(v) if v == "stop" then tvr.shutdown(0) else tvr.stdout_write(".") end end))"),
            0);
  EXPECT_EQ(run.io->written.size(), 1500u);
  EXPECT_EQ(run.io->err.find("overflow"), std::string::npos) << run.io->err;
}

// Events pile up while on_startup runs; the 1001st waiting one overflows the queue.
TEST(Lifecycle, QueueOverflowEndsTheHost) {
  MainApp app;
  Runner run;
  auto shutdown = run.shutdown;
  app.events = [&](const peer::Request&, peer::Conn& c) {
    open_stream(c);
    c.send(sse(std::vector<std::string>(1001, "e")));
    c.close();
  };
  app.other = [&](const peer::Request&, peer::Conn& c) {  // on_startup's wait: until the overflow
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // While this reply is withheld, on_startup cannot return, so the waiting events stay in the
    // queue until it overflows.
    while (!shutdown->requested.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.respond(200, "");
  };
  run.base = app.base();
  EXPECT_EQ(run(R"(
    tvr.channel.subscribe("c", function(v) tvr.stdout_write(".") end)
    tvr.register({
      on_startup = function() tvr.tessivarFetch("/gate") end,
      on_shutdown = function(r) tvr.stdout_write(r) end,
    }))"),
            70);
  EXPECT_EQ(run.io->written, "queue_overflow");  // nothing is delivered after the request
  EXPECT_NE(run.io->err.find("[plugin] channel.subscribe(c) queue overflow (1001 msgs, 1001 bytes); requesting shutdown\n"),
            std::string::npos)
      << run.io->err;
}

TEST(ChannelStream, BackoffAfterHttpFailures) {
  MainApp app;
  app.events = [](const peer::Request&, peer::Conn& c) { c.respond(404, "no"); };
  auto io = std::make_shared<Capture>();
  auto api = tessivar_api::ApiContext::create("p1", "", app.base(), "/nonexistent");
  std::vector<std::chrono::nanoseconds> waits;
  // The last member replaces the real wait. It records the delay and returns true to allow another
  // attempt; false at the eleventh makes channel_stream return.
  channel::StreamDeps deps{api, io, std::make_shared<ShutdownRequest>(),
                           [&](channel::RunFlag&, std::chrono::nanoseconds d) {
                             waits.push_back(d);
                             return waits.size() < 11;
                           }};
  channel::channel_stream(deps, "news", std::make_shared<channel::EventQueue>(), std::make_shared<channel::RunFlag>());
  std::vector<std::chrono::nanoseconds> want;
  // The delay doubles from 1 s to 256 s; the next would be 512 s, so it is held at 300.
  for (int s : {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) want.emplace_back(std::chrono::seconds(s));
  EXPECT_EQ(waits, want);
  EXPECT_EQ(io->err.find("[plugin] channel.subscribe(news): HTTP 404 Not Found\n"), 0u) << io->err;
}

TEST(ChannelStream, JitteredBackoffWhenUnreachable) {
  auto io = std::make_shared<Capture>();
  auto api = tessivar_api::ApiContext::create("p1", "", "http://127.0.0.1:" + std::to_string(peer::closed_port()),
                                              "/nonexistent");
  std::vector<double> waits;
  channel::StreamDeps deps{api, io, std::make_shared<ShutdownRequest>(),
                           [&](channel::RunFlag&, std::chrono::nanoseconds d) {
                             waits.push_back(std::chrono::duration<double>(d).count());
                             return waits.size() < 3;
                           }};
  channel::channel_stream(deps, "c", std::make_shared<channel::EventQueue>(), std::make_shared<channel::RunFlag>());
  ASSERT_EQ(waits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The base delays are 1, 2 and 4 s, each varied by up to a fifth: the third must be at least
    // 3.2 s and below 4.8 s.
    double base = 1 << i;
    EXPECT_GE(waits[i], 0.8 * base);
    EXPECT_LT(waits[i], 1.2 * base);
  }
  EXPECT_EQ(io->err.find("[plugin] channel.subscribe(c): tessivarFetch: main tessivar unreachable at "), 0u) << io->err;
}

TEST(ChannelStream, UnsubscribeEndsAWaitingTask) {
  MainApp app;
  app.events = [](const peer::Request&, peer::Conn& c) { c.respond(500, "no"); };
  auto io = std::make_shared<Capture>();
  auto api = tessivar_api::ApiContext::create("p1", "", app.base(), "/nonexistent");
  auto flag = std::make_shared<channel::RunFlag>();
  channel::StreamDeps deps{api, io, std::make_shared<ShutdownRequest>(), {}};
  std::thread t([&] { channel::channel_stream(deps, "c", std::make_shared<channel::EventQueue>(), flag); });
  // Once the first failure is logged the task waits out its 1 s delay; stopping ends it at once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (io->err.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  flag->stop();
  t.join();
  // Exactly one line is expected: a second would mean the stream had tried again after the stop.
  EXPECT_EQ(io->err, "[plugin] channel.subscribe(c): HTTP 500 Internal Server Error\n");
}

TEST(ChannelStream, EventRules) {
  MainApp app;
  app.events = [](const peer::Request&, peer::Conn& c) {
    open_stream(c);
    // The space after the colon is optional and extra ones are dropped, giving [1,2] and x. The
    // next block gives no event: Data has the wrong case, two lines lack a colon, and the last is
    // a comment.
    c.send("data:[1,2]\n\ndata:   x\n\nData: no\ndata no\ndata\n:keep-alive\n\n");
    // Gives a and b joined by a newline, then a followed by a newline, then b alone, because an
    // empty first line adds nothing. The event whose only data is empty is not queued.
    c.send("data: a\ndata: b\n\ndata: a\ndata:\n\ndata:\ndata: b\n\nevent: close\ndata: \n\ndata: last");
    c.close();
  };
  auto io = std::make_shared<Capture>();
  auto api = tessivar_api::ApiContext::create("p1", "", app.base(), "/nonexistent");
  auto queue = std::make_shared<channel::EventQueue>();
  // Refusing the first wait ends the stream after one connection; a reconnect would queue the same
  // events again.
  channel::StreamDeps deps{api, io, std::make_shared<ShutdownRequest>(),
                           [](channel::RunFlag&, std::chrono::nanoseconds) { return false; }};
  channel::channel_stream(deps, "c", queue, std::make_shared<channel::RunFlag>());
  // The unterminated last line completes no event.
  EXPECT_EQ(queue->take_all(), (std::vector<std::string>{"[1,2]", "x", "a\nb", "a\n", "b"}));
}
