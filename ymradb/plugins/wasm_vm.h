#pragma once
// A small WebAssembly machine over WABT's interpreter: compile (binary or text form, validated,
// fuel-metered), then one fresh instance per run with host functions and a host memory.
//
// This header names no WABT type: WABT's headers build as C++17 only, so its one user
// (plugins/wabt/wabt_vm.cpp) is compiled apart and everything else sees only these declarations.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ymradb::plugins::wasm_vm {

enum class ValType : std::uint8_t { I32, I64 };

// The trap text of a run whose fuel is used up (the runtime recognises it by "fuel").
inline constexpr const char* kOutOfFuel = "all fuel consumed by WebAssembly";

inline constexpr std::uint64_t kPageSize = 65536;

// A compiled module: validated, metered with `fuel` per run, its own memories capped at
// `max_memory_pages`. The same number of bytes bounds each function's parameters and locals and
// the entries of its tables together (a module declaring more does not compile), and caps the
// tables' growth. Immutable; shared by any number of concurrent runs.
class Module;

struct CompileOutcome {
  std::shared_ptr<const Module> module;  // null on failure
  std::string error;
};

// Bytes beginning with "\0asm" are the binary format; anything else must be UTF-8 text format.
CompileOutcome compile(const std::uint8_t* data, std::size_t size, std::uint64_t fuel, std::uint32_t max_memory_pages);

class Instance;

// A host function. Arguments come as raw 64-bit values (i32 zero-extended); it fills `results`
// (already sized) and never traps.
using HostFunction =
    std::function<void(Instance&, const std::vector<std::uint64_t>& args, std::vector<std::uint64_t>& results)>;

// One run: a store with its own fuel, memories, globals and host state.
class Instance {
 public:
  explicit Instance(std::shared_ptr<const Module> module);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Imports the module may bind; defined before instantiate().
  bool define_function(const std::string& module, const std::string& name, std::vector<ValType> params,
                       std::vector<ValType> results, HostFunction fn, std::string& error);
  bool define_memory(const std::string& module, const std::string& name, std::uint32_t initial_pages,
                     std::uint32_t max_pages, std::string& error);

  // Binds the imports, instantiates and runs the start function under the fuel budget.
  bool instantiate(std::string& error);

  // The guest memory: the module's exported memory `export_name` when it has one, else the
  // memory defined by define_memory(). Until this is called there is none.
  void select_memory(const std::string& export_name);
  bool has_memory() const;
  std::uint64_t memory_size() const;
  // Copies in or out of guest memory; false when the range leaves the memory.
  bool read_memory(std::uint64_t offset, std::uint64_t length, std::string& out) const;
  bool write_memory(std::uint64_t offset, const void* data, std::uint64_t length);

  enum class Lookup { Found, Missing, Mismatch };
  // `detail` explains a mismatch ("expected (i32, i32) -> i64, found ...").
  Lookup find_function(const std::string& name, const std::vector<ValType>& params,
                       const std::vector<ValType>& results, std::string& detail) const;
  // Calls an exported function found by find_function; on a trap `error` holds its text.
  bool call(const std::string& name, const std::vector<std::uint64_t>& args, std::vector<std::uint64_t>& results,
            std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ymradb::plugins::wasm_vm
