/*
 * Compiles small WebAssembly modules and runs their "handle" export to pin down results, limits
 * and error texts. A module receives the offset and length of its input and returns an i64 with
 * the output offset in the upper half and the length in the lower. run() joins compilation and
 * execution, and error_of() turns either failure into text. The cases cover fuel, linear memory,
 * locals, tables, bad signatures and imports, then host calls made with no database and from a
 * start function.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "ymradb/plugins/wasm_runtime.h"
#include "ymradb/util/log.h"

namespace ymradb::plugins {
namespace {

using testing::text;
using testing::view;
using Kind = WasmPluginError::Kind;

// Failures of both stages come back in the same type, so a caller can compare messages without
// knowing whether compilation or execution refused the module. The default memory limit is 1 << 20
// bytes, which is 16 pages of 65536.
std::expected<engine::Bytes, WasmPluginError> run(const std::string& module, const std::string& input,
                                                  std::uint64_t memory_limit = 1 << 20, std::uint64_t fuel = 100000) {
  auto plugin = wasm_runtime::compile_plugin(view(module), memory_limit, fuel);
  if (!plugin) return std::unexpected(plugin.error());
  return wasm_runtime::execute_plugin(**plugin, view(input));
}

// A run that succeeds against expectation returns "<ok: ...>", which matches no error text and
// shows the output in the failure message.
std::string error_of(const std::string& module, const std::string& input = "x", std::uint64_t memory_limit = 1 << 20) {
  auto r = run(module, input, memory_limit);
  return r ? "<ok: " + text(*r) + ">" : r.error().message();
}

TEST(WasmExecution, BinaryAndTextFormsBehaveAlike) {
  for (const auto* module : {&testing::kEchoWasm, &testing::kEchoWat}) {
    auto out = run(*module, "hello plug-in");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(text(*out), "hello plug-in");
    auto empty = run(*module, "");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
  // Each run starts afresh: the same compiled plug-in serves many runs, from many threads.
  auto plugin = wasm_runtime::compile_plugin(view(testing::kEchoWat), 1 << 20, 1000);
  ASSERT_TRUE(plugin);
  std::vector<std::thread> threads;
  // Counted atomically because four threads add to it: 4 threads of 50 runs make 200. The inputs t
  // * 1000 + i are all different, so output left over from another run would not compare equal.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string in = std::to_string(t * 1000 + i);
        auto r = wasm_runtime::execute_plugin(**plugin, view(in));
        if (r && text(*r) == in) ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST(WasmExecution, CompileFailures) {
  // The first module declares an i64 result but leaves an i32, the second has a valid header and
  // then a section that breaks off, and the last two are not modules in either form. The binary
  // strings need an explicit length, since a zero byte would otherwise end the literal early.
  for (const std::string& bad : {std::string("(module (func (export \"handle\") (result i64) i32.const 1))"),
                                std::string("\x00\x61\x73\x6d\x01\x00\x00\x00\x01\xff", 10), std::string("(modul"),
                                std::string("\xff\xfe not text", 11)}) {
    auto plugin = wasm_runtime::compile_plugin(view(bad), 65536, 100);
    ASSERT_FALSE(plugin) << bad;
    EXPECT_EQ(plugin.error().kind, Kind::CompileFailed);
    EXPECT_TRUE(plugin.error().message().starts_with("failed to compile WASM module: ")) << plugin.error().message();
  }
}

TEST(WasmExecution, FuelEndsEndlessLoops) {
  const std::string loop_in_handle = R"((module
    (func (export "handle") (param i32 i32) (result i64)
      (loop $again (br $again)) (i64.const 0))))";
  EXPECT_EQ(error_of(loop_in_handle), "fuel limit exceeded (execution too long)");
  // Recursion without loops burns fuel at every call too (or runs out of stack first).
  const std::string recursion = R"((module
    (func $f (param i32) (result i32) (call $f (i32.add (local.get 0) (i32.const 1))))
    (func (export "handle") (param i32 i32) (result i64) (drop (call $f (i32.const 0))) (i64.const 0))))";
  const std::string recursion_error = error_of(recursion);
  EXPECT_TRUE(recursion_error.starts_with("WASM execution trapped: ") ||
              recursion_error == "fuel limit exceeded (execution too long)")
      << recursion_error;

  const std::string loop_in_start = R"((module
    (func $start (loop $again (br $again)))
    (start $start)
    (func (export "handle") (param i32 i32) (result i64) (i64.const 0))))";
  const std::string start_error = error_of(loop_in_start);
  // A start function runs during instantiation, so running out of fuel there is reported as an
  // instantiation failure with the cause inside the message.
  EXPECT_TRUE(start_error.starts_with("failed to instantiate WASM module: ")) << start_error;
  EXPECT_NE(start_error.find("fuel"), std::string::npos) << start_error;

  // A bounded loop within the budget finishes; every run gets the whole budget again.
  const std::string counted = R"((module
    (func (export "handle") (param i32 i32) (result i64) (local $i i32)
      (loop $again
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $again (i32.lt_u (local.get $i) (i32.const 1000))))
      (i64.const 0))))";
  auto plugin = wasm_runtime::compile_plugin(view(counted), 65536, 50000);
  ASSERT_TRUE(plugin);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wasm_runtime::execute_plugin(**plugin, view("x")));
  // The loop makes 1000 rounds, more than 500 units of fuel pay for.
  auto starved = wasm_runtime::compile_plugin(view(counted), 65536, 500);
  ASSERT_TRUE(starved);
  EXPECT_EQ(wasm_runtime::execute_plugin(**starved, view("x")).error().kind, Kind::FuelExhausted);
}

TEST(WasmExecution, GuestInterfaceFailures) {
  struct Case {
    const char* module;
    const char* expected;  // exact, or a prefix when it ends in ": "
  };
  // The last two cases probe the bounds of the returned range. 0x0000FFFF00000002 means offset
  // 65535 and length 2, which ends at 65537, one byte past a page of 65536. 0x0001000000000001
  // means offset 65536 and length 1, the first byte after the page. A "handle" that is exported as
  // a memory counts as absent, while a function with other parameters is reported as a type
  // mismatch.
  const Case cases[] = {
      {R"((module (func (export "other") (param i32 i32) (result i64) (i64.const 0))))",
       "exported function not found: handle"},
      {R"((module (memory (export "handle") 1)))", "exported function not found: handle"},
      {R"((module (func (export "handle") (param i32) (result i64) (i64.const 0))))",
       "exported function not found: handle type mismatch: "},
      {R"((module (import "other" "thing" (func)) (func (export "handle") (param i32 i32) (result i64) (i64.const 0))))",
       "failed to instantiate WASM module: "},
      {R"((module (import "ymradb" "log_message" (func (param i32))) (func (export "handle") (param i32 i32) (result i64) (i64.const 0))))",
       "failed to instantiate WASM module: "},
      // Asking the host for more than one page at the start does not match its memory.
      {R"((module (memory (import "env" "memory") 2) (func (export "handle") (param i32 i32) (result i64) (i64.const 0))))",
       "failed to instantiate WASM module: "},
      {R"((module (func (export "handle") (param i32 i32) (result i64) unreachable)))", "WASM execution trapped: "},
      {R"((module (func (export "handle") (param i32 i32) (result i64) (i64.const 0x0000FFFF00000002))))",
       "memory access out of bounds"},
      {R"((module (memory (export "memory") 1) (func (export "handle") (param i32 i32) (result i64) (i64.const 0x0001000000000001))))",
       "memory access out of bounds"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.module);
    const std::string want = c.expected;
    // The text after ": " varies with the cause, so such an entry is compared by its beginning.
    if (want.ends_with(": ")) EXPECT_TRUE(got.starts_with(want)) << c.module << "\n -> " << got;
    else EXPECT_EQ(got, want) << c.module;
  }
}

TEST(WasmExecution, MemoryLimits) {
  // The host memory has one page: a longer input is refused before "handle" runs.
  EXPECT_EQ(error_of(testing::kEchoWat, std::string(65537, 'a')), "memory limit exceeded");
  // Exactly 65536 bytes still fit, which places the bound at the full page.
  auto full = run(testing::kEchoWat, std::string(65536, 'a'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 65536u);

  // The host memory grows up to the limit, no further.
  const std::string grower = R"((module (memory (import "env" "memory") 1)
    (func (export "handle") (param i32 i32) (result i64)
      (i64.extend_i32_s (memory.grow (local.get 1))))))";
  // The module asks for as many pages as its input has bytes, and returns the old page count. With
  // a limit of 4 pages, 1 + 3 is allowed.
  auto grew = run(grower, std::string(3, 'x'), 4 * 65536);
  ASSERT_TRUE(grew);  // grew by 3 pages from 1: the old size 1 comes back as the "length"
  EXPECT_EQ(grew->size(), 1u);
  // 1 + 4 pages exceed the limit, so memory.grow gives -1. Sign extension turns that into an
  // offset and a length of 0xFFFFFFFF each, which no memory can satisfy.
  EXPECT_EQ(error_of(grower, std::string(4, 'x'), 4 * 65536), "memory access out of bounds");  // -1: refused
  // Below one page the host memory still has one page.
  auto tiny = run(testing::kEchoWat, "abc", 100);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(text(*tiny), "abc");

  // A module's own exported memory receives the input and is capped at the same limit.
  const std::string own = R"((module (memory (export "memory") 2)
    (func (export "handle") (param i32 i32) (result i64)
      (if (i32.ne (memory.grow (i32.const 100)) (i32.const -1)) (then (return (i64.const 0))))
      (i64.extend_i32_u (local.get 1)))))";
  // Two pages hold 131072 bytes, so 70000 fit here although they would not fit the single host
  // page. Growing by 100 pages has to fail: if it succeeded, the module would return 0 and the
  // size check below would see an empty output.
  auto own_out = run(own, std::string(70000, 'b'), 4 * 65536);
  ASSERT_TRUE(own_out) << own_out.error().message();
  EXPECT_EQ(own_out->size(), 70000u);
  const std::string too_big = R"((module (memory 8) (func (export "handle") (param i32 i32) (result i64) (i64.const 0))))";
  // Eight pages at the start against a limit of four: the module is refused before "handle" can
  // run.
  EXPECT_TRUE(error_of(too_big, "x", 4 * 65536).starts_with("failed to instantiate WASM module: ")) << error_of(too_big, "x", 4 * 65536);

  // Locals and tables count against the same limit (4 pages: 16384 value slots, 32768 table
  // entries), and a table cannot grow past it.
  auto with_locals = [](int locals) {
    // Builds a module whose "handle" declares the given number of i32 locals besides its two
    // parameters.
    std::string decl;
    for (int i = 0; i < locals; ++i) decl += " i32";
    return "(module (memory (import \"env\" \"memory\") 1) (func (export \"handle\") (param i32 i32) (result i64)"
           " (local" + decl + ") (i64.const 0)))";
  };
  // The two parameters take slots as well: 16382 + 2 = 16384 slots of 16 bytes are exactly 262144
  // bytes. One more local makes 16385 slots, or 262160 bytes.
  EXPECT_TRUE(run(with_locals(16382), "x", 4 * 65536));
  EXPECT_EQ(error_of(with_locals(16383), "x", 4 * 65536),
            "failed to compile WASM module: function 0 declares 16385 parameters and locals (262160 bytes), more than "
            "the plug-in memory limit of 262144 bytes");
  auto table_grower = [](int initial, int delta) {
    // The output length tells what happened: 1 if the table grew, 0 if table.grow answered -1.
    return "(module (memory (import \"env\" \"memory\") 1) (table " + std::to_string(initial) +
           " funcref) (func (export \"handle\") (param i32 i32) (result i64)"
           " (if (i32.eq (table.grow 0 (ref.null func) (i32.const " + std::to_string(delta) +
           ")) (i32.const -1)) (then (return (i64.const 0)))) (i64.const 1)))";
  };
  // 1 + 32767 = 32768 entries of 8 bytes fill the limit of 262144 exactly.
  auto grown = run(table_grower(1, 32767), "x", 4 * 65536);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_EQ(grown->size(), 1u);
  // One entry too many refuses the growth but does not trap: the module sees -1 and finishes
  // normally with an empty output. A table that starts too large, as below, already fails to
  // compile.
  auto refused = run(table_grower(1, 32768), "x", 4 * 65536);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->size(), 0u);
  EXPECT_EQ(error_of(table_grower(32769, 0), "x", 4 * 65536),
            "failed to compile WASM module: table minimum size of 32769 entries (262152 bytes) exceeds the plug-in "
            "memory limit of 262144 bytes");
}

TEST(WasmExecution, HostCallsWithoutDatabase) {
  // A plain run has no database: every database call answers so, and logging works.
  auto plugin = wasm_runtime::compile_plugin(view(testing::kProxyWat), 1 << 20, 1'000'000);
  ASSERT_TRUE(plugin) << plugin.error().message();
  // The first input byte selects the host call and the rest is its JSON argument. Errors of the
  // run itself come back as text too, so they show up in the comparisons.
  auto call = [&](char which, const std::string& arg) {
    auto r = wasm_runtime::execute_plugin(**plugin, view(std::string(1, which) + arg));
    return r ? text(*r) : r.error().message();
  };
  const std::string none = R"({"error":"Database access not available in this plugin context"})";
  for (char c : {testing::Read, testing::Extract, testing::Delete, testing::Metadata, testing::List})
    EXPECT_EQ(call(c, R"({"path":"/a"})"), none) << int(c);
  EXPECT_EQ(call(testing::Write, R"({"path":"/a","data":"YQ=="})"), none);
  // Arguments are checked before the database is looked for: the same call with valid base64 gets
  // the database error, this one the decoding error.
  EXPECT_EQ(call(testing::Write, R"({"path":"/a","data":"YQ"})"), R"({"error":"Base64 decode failed: Invalid padding"})");
  EXPECT_EQ(call(testing::Query, R"({"path":"/"})"), none);
  EXPECT_EQ(call(testing::Read, R"({"nopath":1})"), R"({"error":"Missing 'path' argument"})");
  EXPECT_EQ(call(testing::Read, "[1]"), R"({"error":"Missing 'path' argument"})");
  EXPECT_EQ(call(testing::Read, ""), R"({"error":"Failed to parse JSON arguments: EOF while parsing a value at line 1 column 0"})");

  log::Capture capture;
  // The byte in front is the length of the level name: 7 for "WARNING", 6 for "notice". What
  // follows the name is the message. An unknown level such as "notice" is logged as info.
  call(testing::Log, std::string("\x07WARNING") + "careful");
  call(testing::Log, std::string("\x06notice") + "hello");
  auto warn = capture.find("careful", "wasm_plugin");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, spdlog::level::warn);
  auto info = capture.find("hello", "wasm_plugin");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, spdlog::level::info);
}

TEST(WasmExecution, StartFunctionSeesNoMemory) {
  const std::string module = R"((module
    (import "ymradb" "ymradb_read_file" (func $read (param i32 i32) (result i64)))
    (import "ymradb" "log_message" (func $log (param i32 i32 i32 i32)))
    (memory (export "memory") 1)
    (global $early (mut i64) (i64.const -1))
    (func $start (global.set $early (call $read (i32.const 0) (i32.const 2))) (call $log (i32.const 0) (i32.const 1) (i32.const 0) (i32.const 1)))
    (start $start)
    (func (export "handle") (param i32 i32) (result i64)
      (i64.store (i32.const 100) (global.get $early))
      (i64.const 0x0000006400000008))))";
  log::Capture capture;
  // The start function calls the host while the module is still being instantiated, before the
  // host knows its memory. The global begins at -1, so a call that did not happen would leave
  // bytes of 0xFF. "handle" stores the global at 100 and returns 0x64 as offset and 8 as length,
  // which brings the early answer out as the output.
  auto out = run(module, "{}");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, engine::Bytes(8, 0));  // the early call answered 0
  EXPECT_TRUE(capture.contains("log_message called before memory was set", "ymradb::plugins::wasm_runtime"));
}

}  // namespace
}  // namespace ymradb::plugins
