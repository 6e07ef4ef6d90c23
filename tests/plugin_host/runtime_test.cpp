/*
 * Runs small Lua plug-ins inside the test process through the harness and compares what they
 * print, raise or leave in globals. Plugin::build runs the main chunk and gives either the built
 * plug-in or an exit code; run then executes more code in the same Lua state and returns the error
 * text, empty on success. Many tables reuse one plug-in for all their rows, so globals and a
 * shutdown request survive from row to row and the order of the rows can matter. Budgets are
 * tested with a scripted clock, so no test has to wait for them.
 */
#include <gtest/gtest.h>

#include <deque>

#include "harness.h"

using harness::Plugin;
using harness::registered;
using namespace tessivar::plugin_host;

namespace {

// Reads the chunk's start, then the scripted times at each budget check.
class ScriptedClock final : public ymradb::util::Clock {
 public:
  explicit ScriptedClock(std::int64_t later_ms) : later_ms_(later_ms) {}
  std::int64_t now_ms() const override { return 0; }
  // The first read fixes the start and every later one returns the start plus later_ms_. With
  // 5'001 each budget check therefore sees 5.001 seconds gone, however fast the code really ran.
  std::chrono::steady_clock::time_point monotonic() const override {
    auto base = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    return reads_++ == 0 ? base : base + std::chrono::milliseconds(later_ms_);
  }

 private:
  std::int64_t later_ms_;
  // Mutable because the clock's interface is const, while the answer depends on how many reads
  // came before.
  mutable int reads_ = 0;
};

TEST(PluginState, ChunkFailuresEndStartUpWithExit70) {
  struct Case {
    const char* main;
    const char* line;
  } cases[] = {
      {"local function f() end",
       "tessivar: plugin p1: did not call tvr.register({...}). Every plugin must register handlers before its chunk "
       "returns.\n"},
      {"tvr.register({}\n", "tessivar: plugin p1: syntax error: p1/main.lua:2: ')' expected (to close '(' at line 1) near <eof>\n"},
      {"error('boom')", "tessivar: plugin p1: runtime error: p1/main.lua:1: boom\n"},
      // A host function's error carries no position and no prefix.
      {"tvr.register({})\ntvr.register({})", "tessivar: plugin p1: tvr.register may only be called once per plugin\n"},
      {"tvr.register(5)", "tessivar: plugin p1: bad argument #1: error converting Lua integer to table\n"},
  };
  for (const auto& c : cases) {
    auto p = Plugin::build(c.main);
    ASSERT_FALSE(p.built.has_value()) << c.main;
    EXPECT_EQ(p.built.error(), 70);
    // The whole of standard error is compared, so a failed chunk may print this one line and
    // nothing else.
    EXPECT_EQ(p.io->err, c.line) << c.main;
  }
}

TEST(PluginState, ChunkBudgetIsFiveSeconds) {
  // The loop is long enough for a budget check to fall inside the chunk; a very short one could
  // finish without being checked.
  const char* busy = "local x = 0 for i = 1, 200000 do x = x + i end tvr.register({})";
  // The limit itself is still allowed: 4'900 and 5'000 pass, and 5'001 below is the first value
  // that fails.
  for (std::int64_t later : {4'900, 5'000}) {
    auto p = Plugin::build(busy, {}, {}, {}, std::make_shared<ScriptedClock>(later));
    EXPECT_TRUE(p.built.has_value()) << later << p.io->err;
  }
  auto p = Plugin::build(busy, {}, {}, {}, std::make_shared<ScriptedClock>(5'001));
  ASSERT_FALSE(p.built.has_value());
  EXPECT_EQ(p.io->err, "tessivar: plugin p1: plugin chunk exceeded 5s budget; move heavy setup to on_startup\n");

  // Caught with pcall, the budget error comes back at the next check.
  auto q = Plugin::build(
      "local n = 0 for k = 1, 3 do pcall(function() for i = 1, 100000 do end end) n = n + 1 end caught = n "
      "tvr.register({})",
      {}, {}, {}, std::make_shared<ScriptedClock>(6'000));
  ASSERT_TRUE(q.built.has_value()) << q.io->err;
  // n grows after every pcall, whether or not it caught something, so 3 shows that the chunk kept
  // going through all three loops and got to its register call.
  EXPECT_EQ(q.global("caught"), "3");
}

TEST(PluginState, SafeModeAndTheHostTable) {
  // Parameter b is present but empty. In Lua it must be an empty string and not nil, since joining
  // nil into ident would raise an error.
  PluginUrl url{"p1", "assist", {{"a", "1"}, {"b", ""}}};
  auto p = Plugin::build(registered(R"(
    has_debug = debug ~= nil
    ok, loadlib_err = pcall(package.loadlib, "x", "y")
    loadlib_err = tostring(loadlib_err)
    searchers = #package.searchers
    c_searcher = package.searchers[3]("x")
    libs = type(io.open) .. type(os.time) .. type(string.rep) .. type(utf8.char) .. type(math.floor) .. type(coroutine.wrap) .. type(table.concat)
    ident = tvr.plugin_id .. "/" .. tvr.mode .. "/" .. tvr.params.a .. "/" .. tvr.params.b
    ok2, bin = pcall(load, string.dump(function() end))
  )"),
                         {}, {}, {}, ymradb::util::system_clock(), url);
  ASSERT_TRUE(p.built.has_value()) << p.io->err;
  EXPECT_EQ(p.global("has_debug"), "false");
  EXPECT_EQ(p.global("loadlib_err"), "package.loadlib is disabled in safe mode");
  // Stock Lua 5.4 has four searchers, so one of them is absent here.
  EXPECT_EQ(p.global("searchers"), "3");
  // The third searcher answers with a message and no loader, which is how a searcher tells require
  // to go on looking.
  EXPECT_EQ(p.global("c_searcher"), "\n\tcan't load C modules in safe mode");
  // Seven library functions, one from each table, are checked through their types, so "function"
  // appears seven times.
  EXPECT_EQ(p.global("libs"), "functionfunctionfunctionfunctionfunctionfunctionfunction");
  EXPECT_EQ(p.global("ident"), "p1/assist/1/");
}

TEST(PluginState, MalformedPermissionsAreReportedAfterASuccessfulChunk) {
  auto p = Plugin::build(registered(), {"https://a.b/*", "*", "ftp://x\"y"});
  ASSERT_TRUE(p.built.has_value());
  // Of three declared patterns only the first is well formed. The other two are dropped with a
  // line each and do not make the build fail.
  EXPECT_EQ(p.built->fetch_patterns.size(), 1u);
  EXPECT_EQ(p.io->err,
            "tessivar: plugin p1: dropping malformed permissions.fetch entry \"*\": wildcard-all pattern '*' is not "
            "allowed (declare specific patterns instead)\n"
            "tessivar: plugin p1: dropping malformed permissions.fetch entry \"ftp://x\\\"y\": unsupported scheme ftp; "
            "only http, https, ws, and wss are allowed\n");
  // The same bad pattern goes unmentioned when the chunk fails, since the reports come only after
  // a successful one.
  auto failed = Plugin::build("error('x')", {"*"});
  EXPECT_EQ(failed.io->err, "tessivar: plugin p1: runtime error: p1/main.lua:1: x\n");
}

TEST(PluginState, WaitingAtTheTopLevelIsRefusedButImmediateRefusalsReturn) {
  auto p = Plugin::build(R"(
    ok, denied = pcall(tvr.fetch, "https://c.d/")
    denied = tostring(denied)
    ok2, waited = pcall(tvr.fetch, "http://127.0.0.1:1/x")
    waited = tostring(waited)
    tvr.register({})
  )",
                         {"http://127.0.0.1:1/*"});
  // Permission is checked before any waiting, so the denied address gives its own error even at
  // the top level. The permitted one gets as far as the wait, and a main chunk has no coroutine to
  // yield from.
  ASSERT_TRUE(p.built.has_value()) << p.io->err;
  EXPECT_EQ(p.global("denied"), "fetch denied: https://c.d/ is not in plugin permissions.fetch");
  EXPECT_EQ(p.global("waited"), "attempt to yield from outside a coroutine");
}

TEST(PluginLogging, LinesAndRendering) {
  auto p = Plugin::build(registered());
  ASSERT_TRUE(p.built.has_value());
  // The level is padded to five characters: WARN gets one space more than ERROR and DEBUG, hence
  // the two spaces in its empty line. Floats with a whole value print without a fraction or
  // exponent, so 3.0 reads 3, and a nil at the end is still printed.
  struct Case {
    const char* code;
    const char* err;
  } cases[] = {
      {"tvr.log()", "[plugin/p1] \n"},
      {"tvr.log_warn()", "[plugin/p1] WARN  \n"},
      {"tvr.log_error('e')", "[plugin/p1] ERROR e\n"},
      {"tvr.log_debug('d')", "[plugin/p1] DEBUG d\n"},
      {"tvr.log('a', 1, 2.5, true, nil)", "[plugin/p1] a 1 2.5 true nil\n"},
      {"tvr.log(3.0, 2^53, 0/0, -math.huge, 1e21, math.mininteger)",
       "[plugin/p1] 3 9007199254740992 NaN -inf 1000000000000000000000 -9223372036854775808\n"},
      {"tvr.log('x\\ny')", "[plugin/p1] x\ny\n"},
      {"print('a', 'b')", "[plugin/p1] a b\n"},
      {"tvr.log(setmetatable({}, {__tostring = function() return 'no' end}) ~= nil)", "[plugin/p1] true\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.run(c.code), "") << c.code;
    // take_err hands over the text collected so far and clears it, so each row is compared with
    // its own output only.
    EXPECT_EQ(p.io->take_err(), c.err) << c.code;
  }
  EXPECT_EQ(p.run("tvr.log({})"), "");
  // The address differs from run to run, so only the start of the line can be fixed.
  EXPECT_TRUE(p.io->take_err().starts_with("[plugin/p1] Table(0x"));

  // print follows whatever tvr.log is at the moment of the call.
  EXPECT_EQ(p.run("local keep = tvr.log tvr.log = function(...) end print('x') tvr.log = keep"), "");
  // The replacement for tvr.log swallowed the text, so print must have gone through it.
  EXPECT_EQ(p.io->take_err(), "");
  // The original function is put back before the error is raised again; otherwise the nil would
  // stay in place for the code that follows.
  EXPECT_EQ(p.run("local keep = tvr.log tvr.log = nil local ok, e = pcall(print, 'x') tvr.log = keep error(e)"),
            "error converting Lua nil to function");
  EXPECT_EQ(p.run("local keep = tvr tvr = nil local ok, e = pcall(print, 'x') tvr = keep error(e)"),
            "error converting Lua nil to table");
}

TEST(PluginLogging, StdoutWriteAndShutdown) {
  auto p = Plugin::build(registered());
  ASSERT_TRUE(p.built.has_value());
  // Numbers are written as text and arguments after the first are dropped, which gives "abc", "7"
  // and "1.5" without separators.
  EXPECT_EQ(p.run("tvr.stdout_write('abc') tvr.stdout_write(7) tvr.stdout_write(1.5, 'ignored')"), "");
  EXPECT_EQ(p.io->written, "abc71.5");
  EXPECT_EQ(p.run("tvr.stdout_write({})"), "bad argument #1: error converting Lua table to String (expected string or number)");
  EXPECT_EQ(p.run("tvr.stdout_write()"), "bad argument #1: error converting Lua nil to String (expected string or number)");
  p.io->fail_out = true;
  // A failed write reaches the plug-in as a Lua error it can catch.
  EXPECT_EQ(p.run("tvr.stdout_write('x')"), "Broken pipe");

  // 2^31 is 2147483648, one more than the largest 32-bit signed integer.
  EXPECT_EQ(p.run("tvr.shutdown(2^31)"), "bad argument #1: error converting Lua number to i32 (out of range)");
  EXPECT_EQ(p.run("tvr.shutdown({})"), "bad argument #1: error converting Lua table to i32 (expected number)");
  // The two refused calls must leave no request behind, or the valid one below would come too late
  // to count.
  EXPECT_FALSE(p.shutdown->requested);
  // The string is converted to a number and its fraction cut off, giving 3. The later call with 5
  // does not replace it, because the first request wins.
  EXPECT_EQ(p.run("tvr.shutdown('3.7') tvr.shutdown(5)"), "");
  EXPECT_TRUE(p.shutdown->requested);
  EXPECT_EQ(p.shutdown->exit_code, 3);
  EXPECT_FALSE(p.shutdown->queue_overflow);
  EXPECT_FALSE(p.shutdown->request(70, true));  // an overflow after the plug-in's request changes nothing
  EXPECT_EQ(p.shutdown->exit_code, 3);

  // Calling it inside the chunk works as well, and without an argument the exit code is 0.
  auto q = Plugin::build(registered("tvr.shutdown()"));
  EXPECT_TRUE(q.shutdown->requested);
  EXPECT_EQ(q.shutdown->exit_code, 0);
}

TEST(PluginRegister, Rules) {
  struct Case {
    const char* main;
    const char* error;  // what the chunk raised, "" for none
    const char* slots;  // which slots hold a function afterwards
  } cases[] = {
      {"tvr.register({ on_startup = f })", "", "on_startup"},
      {"tvr.register({ on_stdin = f, on_stdin_line = f })", "register: on_stdin and on_stdin_line are mutually exclusive", ""},
      {"tvr.register({ on_stdin = false, on_stdin_line = f })", "register: on_stdin and on_stdin_line are mutually exclusive", ""},
      {"tvr.register({ on_startup = f, on_shutdown = 5 })", "register: on_shutdown must be a function (got integer)", "on_startup"},
      {"tvr.register({ on_error = 1.5 })", "register: on_error must be a function (got number)", ""},
      {"tvr.register({ on_error = 'x' })", "register: on_error must be a function (got string)", ""},
      {"tvr.register({ onStartup = f, on_error = f })", "", "on_error"},
      {"tvr.register(setmetatable({}, { __index = function(_, k) if k == 'on_shutdown' then return f end end }))", "",
       "on_shutdown"},
  };
  for (const auto& c : cases) {
    // The chunk catches the error itself and puts the text in a global, so the build can go on to
    // succeed.
    std::string main = std::string("local function f() end\nlocal ok, e = pcall(function() ") + c.main +
                       " end)\nerr = ok and '' or tostring(e)";
    auto p = Plugin::build(main);
    // Holds for the rows with an error too: once a table was passed, the plug-in counts as
    // registered even if one of its slots was refused.
    ASSERT_TRUE(p.built.has_value()) << c.main << p.io->err;
    EXPECT_EQ(p.global("err"), c.error) << c.main;
    const auto& h = p.built->handlers;
    std::string slots;
    auto add = [&](int ref, const char* name) {
      // LUA_NOREF marks a slot without a function; the others hold references into the Lua
      // registry.
      if (ref != LUA_NOREF) slots += slots.empty() ? name : std::string(",") + name;
    };
    add(h.on_startup, "on_startup");
    add(h.on_stdin, "on_stdin");
    add(h.on_stdin_line, "on_stdin_line");
    add(h.on_stdin_eof, "on_stdin_eof");
    add(h.on_shutdown, "on_shutdown");
    add(h.on_error, "on_error");
    EXPECT_EQ(slots, c.slots) << c.main;
  }
  // A refused argument leaves the plug-in unregistered; a later call may still register.
  auto p = Plugin::build("pcall(tvr.register, 'x') tvr.register({})");
  EXPECT_TRUE(p.built.has_value()) << p.io->err;
  // After start-up the slots are gone and the registration is spent.
  ASSERT_TRUE(p.built.has_value());
  EXPECT_EQ(p.run("tvr.register({})"), "tvr.register may only be called once per plugin");
}

TEST(PluginRequire, ManifestBoundModules) {
  auto p = Plugin::build(registered());
  ASSERT_TRUE(p.built.has_value());
  // No files were given to this plug-in, so its manifest list is empty and no module name can
  // match.
  EXPECT_EQ(p.run("require('util')"), "require: module 'util' not found (not declared in manifest files[])");
  EXPECT_EQ(p.run("require()"), "bad argument #1: error converting Lua nil to String (expected string or number)");

  auto files = std::make_shared<ModuleFiles>();
  // a.lua is declared but gets no source below, which must give a different error from a name that
  // is not declared at all. 5.lua and .lua are the files that require(5) and require('') lead to.
  files->declared = {"lib/util.lua", "a.lua", "expr.lua", "plain.lua", "none.lua", "5.lua", ".lua"};
  // M0 is a global that counts how often the file has run. The first four rows rely on it and
  // expect 1, 2, 3 and 4, so a cached module or a changed order of rows would show.
  files->sources = {{"lib/util.lua", "local M = { n = (M0 or 0) + 1 } M0 = M.n return M"},
                    {"expr.lua", "{ x = 1 }"},
                    {"plain.lua", "local M = {} M.y = 2 return M"},
                    {"none.lua", "local z = 1"},
                    {"5.lua", "return 'five'"},
                    {".lua", "return 'empty'"}};
  // Installed on the plug-in that is already running, so the rows below search these files instead
  // of the empty list from the build.
  install_require_searcher(p.L(), files);
  // A dot is not a path separator, so lib.util is simply not found. Two dots are refused where a
  // segment starts with them, even in a/..b, but not in the middle of a name such as a..b. The
  // source of expr.lua is a bare table and not a statement, yet it loads as the module's value.
  struct Case {
    const char* code;
    const char* result;  // error text, or the value of `r` as JSON
  } cases[] = {
      {"r = require('lib/util').n", "1"},
      {"r = require('./lib/util').n", "2"},  // every call runs the file again
      {"r = require('/lib/util').n", "3"},
      {"r = require('lib/util.lua').n", "4"},
      {"r = require('lib.util')", "require: module 'lib.util' not found (not declared in manifest files[])"},
      {"r = require('a')", "require: 'a' is in manifest files[] but its bytes were not loaded into the host (phase-2 plumbing)"},
      {"r = require('expr')", "{\"x\":1}"},
      {"r = require('plain')", "{\"y\":2}"},
      {"r = require('none')", "null"},
      {"r = require(5)", "five"},
      {"r = require('')", "empty"},
      {"r = require('./')", "empty"},
      {"r = require('../x')", "require: '..' segments not allowed (got '../x')"},
      {"r = require('..')", "require: '..' segments not allowed (got '..')"},
      {"r = require('a/../b')", "require: '..' segments not allowed (got 'a/../b')"},
      {"r = require('a/..b')", "require: '..' segments not allowed (got 'a/..b')"},
      {"r = require('..b')", "require: '..' segments not allowed (got '..b')"},
      {"r = require('a..b')", "require: module 'a..b' not found (not declared in manifest files[])"},
  };
  for (const auto& c : cases) {
    // r is cleared first, so a module that returns nothing shows as null and not as the value left
    // by the row before.
    auto e = p.run(std::string("r = nil ") + c.code);
    // An error text takes the place of the value, so one column can hold the expected outcome of
    // either kind.
    EXPECT_EQ(e.empty() ? p.global("r") : e, c.result) << c.code;
  }
}

}  // namespace
