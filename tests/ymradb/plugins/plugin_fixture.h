#pragma once
// Guests for the WebAssembly plug-in tests, written in the text format, and a database with a
// plug-in context over it.
#include <gtest/gtest.h>

#include <string>

#include "../tree/tree_fixture.h"
#include "ymradb/plugins/wasm_runtime.h"
#include "ymradb/tree/tree_document_source.h"

namespace ymradb::plugins::testing {

inline engine::ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string text(engine::ByteView b) { return std::string(b.begin(), b.end()); }

// Echoes its input: the output is the input's own place in guest memory.
inline const std::string kEchoWat = R"((module
  (memory (import "env" "memory") 1)
  (func (export "handle") (param i32 i32) (result i64)
    (i64.extend_i32_u (local.get 1))))
)";

// The same module in the binary format.
inline const std::string kEchoWasm = std::string(
    "\x00\x61\x73\x6d\x01\x00\x00\x00"                  // magic, version
    "\x01\x07\x01\x60\x02\x7f\x7f\x01\x7e"              // type (i32, i32) -> i64
    "\x02\x0f\x01\x03" "env" "\x06" "memory" "\x02\x00\x01"  // import env.memory, min 1
    "\x03\x02\x01\x00"                                  // one function of type 0
    "\x07\x0a\x01\x06" "handle" "\x00\x00"             // export "handle"
    "\x0a\x07\x01\x05\x00\x20\x01\xad\x0b",             // local.get 1; i64.extend_i32_u
    8 + 9 + 17 + 4 + 12 + 9);

// Calls one host function chosen by the input's first byte (0 read, 1 write, 2 extract,
// 3 delete, 4 metadata, 5 list, 6 query, 7 aggregate) with the rest of the input as its
// argument, and returns the host's answer (written at offset 0). Byte 8 logs: the next byte is
// the level's length, then the level, then the message.
inline const std::string kProxyWat = R"((module
  (import "ymradb" "ymradb_read_file" (func $f0 (param i32 i32) (result i64)))
  (import "ymradb" "ymradb_write_file" (func $f1 (param i32 i32) (result i64)))
  (import "ymradb" "ymradb_extract_file" (func $f2 (param i32 i32) (result i64)))
  (import "ymradb" "ymradb_delete_file" (func $f3 (param i32 i32) (result i64)))
  (import "ymradb" "ymradb_file_metadata" (func $f4 (param i32 i32) (result i64)))
  (import "ymradb" "ymradb_list_directory" (func $f5 (param i32 i32) (result i64)))
  (import "ymradb" "ymradb_query" (func $f6 (param i32 i32) (result i64)))
  (import "ymradb" "ymradb_aggregate" (func $f7 (param i32 i32) (result i64)))
  (import "ymradb" "log_message" (func $log (param i32 i32 i32 i32)))
  (memory (import "env" "memory") 1)
  (func (export "handle") (param $p i32) (param $n i32) (result i64)
    (local $len i32)
    (local.set $len (i32.sub (local.get $n) (i32.const 1)))
    (block $l (block $b7 (block $b6 (block $b5 (block $b4 (block $b3 (block $b2 (block $b1 (block $b0
      (br_table $b0 $b1 $b2 $b3 $b4 $b5 $b6 $b7 $l (i32.load8_u (i32.const 0))))
      (return (call $f0 (i32.const 1) (local.get $len))))
      (return (call $f1 (i32.const 1) (local.get $len))))
      (return (call $f2 (i32.const 1) (local.get $len))))
      (return (call $f3 (i32.const 1) (local.get $len))))
      (return (call $f4 (i32.const 1) (local.get $len))))
      (return (call $f5 (i32.const 1) (local.get $len))))
      (return (call $f6 (i32.const 1) (local.get $len))))
      (return (call $f7 (i32.const 1) (local.get $len))))
    (call $log (i32.const 2) (i32.load8_u (i32.const 1))
               (i32.add (i32.const 2) (i32.load8_u (i32.const 1)))
               (i32.sub (local.get $n) (i32.add (i32.const 2) (i32.load8_u (i32.const 1)))))
    (i64.const 0)))
)";

enum Call : char { Read = 0, Write, Extract, Delete, Metadata, List, Query, Aggregate, Log };

// A database, the proxy guest compiled once, and a context acting as `user`.
class HostCallTest : public engine::testing::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    auto p = wasm_runtime::compile_plugin(view(kProxyWat), 1 << 20, 10'000'000);
    ASSERT_TRUE(p) << p.error().message();
    proxy_ = *p;
    as("system");
  }

  void as(const std::string& user, std::optional<std::string> key = std::nullopt) {
    context_ = PluginContext{};
    context_.engine = engine_;
    context_.request = engine::RequestContext{user, std::move(key), nullptr};
    auto caches = engine::permission_caches(*engine_);
    context_.group_cache = caches;
    context_.api_key_cache = caches;
    context_.clock = clock_;
  }

  // The host's answer to one call, as text.
  std::string call(Call which, const std::string& argument) {
    std::string input(1, static_cast<char>(which));
    input += argument;
    auto out = wasm_runtime::execute_plugin(*proxy_, view(input), context_);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? text(*out) : std::string("<failed>");
  }

  std::shared_ptr<const WasmPlugin> proxy_;
  PluginContext context_;
};

}  // namespace ymradb::plugins::testing
