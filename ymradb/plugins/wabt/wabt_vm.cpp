// The WebAssembly machine over WABT 1.0.32 (Debian's libwabt.a), compiled as C++17.
//
// Fuel is metered through WABT's public IR, not the interpreter's private stepping: compile adds
// one mutable i64 global (appended, so no existing index moves) holding the run's remaining fuel,
// and charges it at every function entry and loop head with the number of instructions that can
// run before the next charge. A charge that leaves the counter negative executes `unreachable`;
// a trap while the counter is negative is therefore the fuel running out, and is reported with
// our own text. The start function is taken out of the module and called by run() after
// instantiation, so that it runs under the same fuel and its traps can be told apart the same way.
#include "ymradb/plugins/wasm_vm.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/resolve-names.h"
#include "wabt/stream.h"
#include "wabt/utf8.h"
#include "wabt/validator.h"
#include "wabt/wast-lexer.h"
#include "wabt/wast-parser.h"

namespace ymradb::plugins::wasm_vm {

namespace interp = wabt::interp;

// What compile produces and instances share as const. Instantiation copies `desc` into its own
// store, and the fuel counter is a global of the instance, so every instance starts with the full
// budget.
class Module {
 public:
  interp::ModuleDesc desc;
  // Position in the module's whole global index space, imported globals included; fuel_exhausted
  // uses it to find the counter in an instance.
  wabt::Index fuel_global = 0;
  // Function index, imports included, of the start function that was taken out of the module;
  // empty if there was none.
  std::optional<wabt::Index> start;
  std::string memory_error;  // a defined memory whose minimum exceeds the cap
};

namespace {

// Trailing line ends are removed before the inner ones become spaces, so "a\nb\n" ends up as "a
// b". The fallback text keeps a failure from carrying an empty message.
std::string errors_text(const wabt::Errors& errors, wabt::Location::Type type) {
  std::string text = wabt::FormatErrorsToString(errors, type);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // One line per error; keep them on one line for log and error texts.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? "invalid module" : text;
}

// Instructions that can run from the start of `exprs` before the next charge (loop bodies are
// charged at their own heads).
std::uint64_t straight_cost(const wabt::ExprList& exprs) {
  // Each instruction costs 1, and a block costs 1 plus its content. A loop adds just its own 1,
  // since falling through to the default leaves its body out.
  std::uint64_t cost = 0;
  for (const wabt::Expr& e : exprs) {
    cost += 1;
    switch (e.type()) {
      case wabt::ExprType::Block: cost += straight_cost(wabt::cast<wabt::BlockExpr>(&e)->block.exprs); break;
      case wabt::ExprType::If: {
        auto* i = wabt::cast<wabt::IfExpr>(&e);
        // Both arms are counted because the charge is made before the condition is known. An `if`
        // with 3 instructions in one arm and 5 in the other costs 1 + 3 + 5 = 9 whichever runs, so
        // the total is an upper bound. Catch bodies below are treated the same way.
        cost += straight_cost(i->true_.exprs) + straight_cost(i->false_);
        break;
      }
      case wabt::ExprType::Try: {
        auto* t = wabt::cast<wabt::TryExpr>(&e);
        cost += straight_cost(t->block.exprs);
        for (const auto& c : t->catches) cost += straight_cost(c.exprs);
        break;
      }
      default: break;
    }
  }
  return cost;
}

// Puts the metering code in front of `exprs`: subtract the cost from the counter, store it, then
// trap if the result is below zero. A body of three plain instructions costs 3 + 1 = 4; with 4
// units left the counter reaches 0 and the body runs, with 3 left it reaches -1 and traps. The
// extra 1 gives even an empty loop body a price, without which it could spin for ever on no fuel.
void charge(wabt::ExprList& exprs, wabt::Index global) {
  const std::uint64_t cost = straight_cost(exprs) + 1;
  wabt::ExprList seq;
  const wabt::Location loc;
  seq.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(global, loc)));
  seq.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(cost)));
  seq.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
  seq.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(global, loc)));
  seq.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(global, loc)));
  seq.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  // The comparison is signed, which is what makes a negative counter visible; compile caps the
  // budget to match.
  seq.push_back(std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
  auto out = std::make_unique<wabt::IfExpr>();
  out->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  seq.push_back(std::move(out));
  // The cost was taken before this splice, so the metering instructions themselves are not
  // charged.
  exprs.splice(exprs.begin(), seq);
}

// Charges every loop head inside `exprs` (the list's own head is charged by the caller).
void charge_loops(wabt::ExprList& exprs, wabt::Index global) {
  for (wabt::Expr& e : exprs) {
    switch (e.type()) {
      case wabt::ExprType::Block: charge_loops(wabt::cast<wabt::BlockExpr>(&e)->block.exprs, global); break;
      case wabt::ExprType::Loop: {
        auto& body = wabt::cast<wabt::LoopExpr>(&e)->block.exprs;
        // Inner loops go first. That does not raise this body's cost, because straight_cost does
        // not descend into loops and so misses the code just added there. A branch back to the
        // loop head lands on the charge again, so every iteration pays.
        charge_loops(body, global);
        charge(body, global);
        break;
      }
      case wabt::ExprType::If: {
        auto* i = wabt::cast<wabt::IfExpr>(&e);
        charge_loops(i->true_.exprs, global);
        charge_loops(i->false_, global);
        break;
      }
      case wabt::ExprType::Try: {
        auto* t = wabt::cast<wabt::TryExpr>(&e);
        charge_loops(t->block.exprs, global);
        for (auto& c : t->catches) charge_loops(c.exprs, global);
        break;
      }
      default: break;
    }
  }
}

// I32 maps to i32 and any other ValType to i64, so signatures built here contain integers only.
interp::ValueTypes value_types(const std::vector<ValType>& types) {
  interp::ValueTypes out;
  for (ValType t : types) out.push_back(t == ValType::I32 ? wabt::Type::I32 : wabt::Type::I64);
  return out;
}

// Gives text such as "(i32, i32) -> i64"; with no results or several, the right side is a list as
// well, as in "(i32) -> ()".
std::string signature_text(const interp::ValueTypes& params, const interp::ValueTypes& results) {
  auto list = [](const interp::ValueTypes& ts) {
    std::string s = "(";
    for (std::size_t i = 0; i < ts.size(); ++i) s += (i ? ", " : "") + std::string(ts[i].GetName());
    return s + ")";
  };
  std::string r = results.size() == 1 ? std::string(results[0].GetName()) : list(results);
  return list(params) + " -> " + r;
}

}  // namespace

// Reads a binary or text module into WABT's IR, validates it, adds metering and limits, writes it
// back to bytes and loads those for the interpreter. Every early return sets `error` and leaves
// `module` unset. Validation comes before the changes, so that its messages concern the caller's
// module and the rewriting works on a well-formed one.
CompileOutcome compile(const std::uint8_t* data, std::size_t size, std::uint64_t fuel, std::uint32_t max_memory_pages) {
  CompileOutcome out;
  wabt::Features features;
  wabt::Errors errors;
  wabt::Module ir;
  std::unique_ptr<wabt::Module> parsed;
  wabt::Module* module = &ir;
  wabt::Location::Type where = wabt::Location::Type::Binary;

  // The four magic bytes decide the format. Shorter input cannot be compared and is taken as text.
  if (size >= 4 && std::memcmp(data, "\0asm", 4) == 0) {
    wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
    if (wabt::Failed(wabt::ReadBinaryIr("plugin.wasm", data, size, options, &errors, &ir))) {
      out.error = errors_text(errors, where);
      return out;
    }
  } else {
    where = wabt::Location::Type::Text;
    if (!wabt::IsValidUtf8(reinterpret_cast<const char*>(data), size)) {
      out.error = "input is neither the WebAssembly binary format nor UTF-8 text";
      return out;
    }
    auto lexer = wabt::WastLexer::CreateBufferLexer("plugin.wat", data, size, &errors);
    wabt::WastParseOptions parse_options(features);
    // Text modules may refer to items by name. Names are resolved to indices before validation and
    // before anything is appended.
    if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &parsed, &errors, &parse_options)) ||
        wabt::Failed(wabt::ResolveNamesModule(parsed.get(), &errors))) {
      out.error = errors_text(errors, where);
      return out;
    }
    module = parsed.get();
  }
  wabt::ValidateOptions validate_options(features);
  if (wabt::Failed(wabt::ValidateModule(module, &errors, validate_options))) {
    out.error = errors_text(errors, where);
    return out;
  }

  auto result = std::make_shared<Module>();

  // The fuel counter, appended after every existing global.
  auto field = std::make_unique<wabt::GlobalModuleField>();
  field->global.type = wabt::Type::I64;
  field->global.mutable_ = true;
  // The counter is a signed i64, so a larger budget would start out negative and trap on the first
  // charge. A fuel of 2^64 - 1 becomes 2^63 - 1.
  const std::uint64_t budget = std::min<std::uint64_t>(fuel, static_cast<std::uint64_t>(INT64_MAX));
  field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(budget)));
  module->AppendField(std::move(field));
  result->fuel_global = static_cast<wabt::Index>(module->globals.size() - 1);

  // Imported functions come first in the index space and have no body to meter, so the walk starts
  // after them. The checks on frames, tables and memories below skip imports by the same rule.
  for (std::size_t i = module->num_func_imports; i < module->funcs.size(); ++i) {
    wabt::Func* f = module->funcs[i];
    charge_loops(f->exprs, result->fuel_global);
    charge(f->exprs, result->fuel_global);
  }

  // What a run holds besides its memories counts against the same limit, checked here before
  // anything is allocated: a function's frame (every parameter and local is one value slot of the
  // interpreter) and the tables (one reference per entry), whose maximum is capped like a memory's.
  const std::uint64_t limit_bytes = std::uint64_t{max_memory_pages} * kPageSize;
  for (std::size_t i = module->num_func_imports; i < module->funcs.size(); ++i) {
    const wabt::Func* f = module->funcs[i];
    // Both counts are widened to 64 bits first, so neither the sum nor the byte product below can
    // wrap. If a value slot takes 16 bytes, a 16 MiB limit admits 1,048,576 slots and refuses one
    // more.
    const std::uint64_t slots = std::uint64_t{f->GetNumParams()} + f->GetNumLocals();
    if (slots * sizeof(interp::Value) > limit_bytes) {
      out.error = "function " + std::to_string(i) + " declares " + std::to_string(slots) + " parameters and locals (" +
                  std::to_string(slots * sizeof(interp::Value)) + " bytes), more than the plug-in memory limit of " +
                  std::to_string(limit_bytes) + " bytes";
      return out;
    }
  }
  const std::uint64_t max_entries = limit_bytes / sizeof(interp::Ref);
  std::uint64_t table_entries = 0;
  for (std::size_t i = module->num_table_imports; i < module->tables.size(); ++i) {
    wabt::Limits& limits = module->tables[i]->elem_limits;
    // Minimum sizes are added up over all tables the module defines, so many small tables are held
    // to the same limit as a single large one.
    table_entries += limits.initial;
    if (table_entries > max_entries) {
      out.error = "table minimum size of " + std::to_string(table_entries) + " entries (" +
                  std::to_string(table_entries * sizeof(interp::Ref)) + " bytes) exceeds the plug-in memory limit of " +
                  std::to_string(limit_bytes) + " bytes";
      return out;
    }
    // A missing or larger maximum is lowered to the cap, which bounds growth at run time. A
    // smaller declared maximum is left alone.
    if (!limits.has_max || limits.max > max_entries) {
      limits.max = std::max<std::uint64_t>(max_entries, limits.initial);
      limits.has_max = true;
    }
  }

  for (std::size_t i = module->num_memory_imports; i < module->memories.size(); ++i) {
    wabt::Limits& limits = module->memories[i]->page_limits;
    // Kept for instantiate to report instead of failing the compilation here. The first offending
    // memory decides the text.
    if (limits.initial > max_memory_pages && result->memory_error.empty())
      result->memory_error = "memory minimum size of " + std::to_string(limits.initial) +
                             " pages exceeds the plug-in memory limit of " + std::to_string(max_memory_pages) + " pages";
    if (!limits.has_max || limits.max > max_memory_pages) {
      // The maximum must not fall below the minimum, or the rewritten module would no longer be
      // valid. With a cap of 256 pages and a minimum of 300, the maximum becomes 300 and the
      // module still loads, but instantiate refuses it through memory_error.
      limits.max = std::max<std::uint64_t>(max_memory_pages, limits.initial);
      limits.has_max = true;
    }
  }

  if (!module->starts.empty()) {
    // The index is looked up before the list is cleared. It remains right in the rewritten module
    // because no function is added, removed or moved.
    result->start = module->GetFuncIndex(*module->starts.front());
    module->starts.clear();
  }

  // The interpreter builds its module description from binary input, not from the IR, so the
  // changed module is serialised in memory and read again.
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write_options(features, true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, module, write_options))) {
    out.error = "failed to write the metered module";
    return out;
  }
  const auto& bytes = stream.output_buffer().data;
  wabt::Errors interp_errors;
  wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
  if (wabt::Failed(interp::ReadBinaryInterp("plugin.wasm", bytes.data(), bytes.size(), options, &interp_errors,
                                            &result->desc))) {
    out.error = errors_text(interp_errors, wabt::Location::Type::Binary);
    return out;
  }
  out.module = std::move(result);
  return out;
}

// One run's state. `store` is declared ahead of the pointers because members are destroyed in
// reverse order, and those pointers give up their roots in the store when they go.
struct Instance::Impl {
  explicit Impl(std::shared_ptr<const Module> m) : module(std::move(m)) {}

  std::shared_ptr<const Module> module;
  interp::Store store;
  std::map<std::pair<std::string, std::string>, interp::Ref> externs;
  // `externs` holds plain references, which do not keep an object alive in the store; these
  // pointers do.
  std::vector<interp::HostFunc::Ptr> host_functions;
  interp::Memory::Ptr host_memory;
  interp::Module::Ptr compiled;
  interp::Instance::Ptr instance;
  interp::Memory::Ptr memory;

  // Without an instance there is no counter to read, so the answer is false. After exhaustion the
  // counter stays negative, since nothing refills it, and later traps in the same instance are
  // reported as out of fuel too.
  bool fuel_exhausted() {
    if (!instance) return false;
    interp::Global::Ptr g{store, instance->globals()[module->fuel_global]};
    return g->Get().Get<interp::s64>() < 0;
  }

  std::string trap_text(const interp::Trap::Ptr& trap) {
    if (fuel_exhausted()) return kOutOfFuel;
    return trap ? trap->message() : std::string("trap");
  }

  // Export types and exported objects are parallel lists, so a position found in one is used in
  // the other. The kind is checked because a memory or global can also be exported under the
  // wanted name.
  std::optional<interp::Func::Ptr> export_func(const std::string& name) {
    if (!instance) return std::nullopt;
    const auto& types = compiled->export_types();
    for (std::size_t i = 0; i < types.size(); ++i)
      if (types[i].name == name && types[i].type->kind == interp::ExternKind::Func)
        return interp::Func::Ptr{store, instance->exports()[i]};
    return std::nullopt;
  }
};

Instance::Instance(std::shared_ptr<const Module> module) : impl_(std::make_unique<Impl>(std::move(module))) {}
Instance::~Instance() = default;

// Registers a host function under the module and name that instantiate matches imports against, so
// it has to be called before instantiate. The callback keeps `this`, which means the Instance must
// stay at its address while the module can run.
bool Instance::define_function(const std::string& module, const std::string& name, std::vector<ValType> params,
                               std::vector<ValType> results, HostFunction fn, std::string& error) {
  auto key = std::make_pair(module, name);
  if (impl_->externs.count(key)) {
    error = "import `" + module + "::" + name + "` defined twice";
    return false;
  }
  interp::FuncType type(value_types(params), value_types(results));
  auto callback = [this, params, results, fn = std::move(fn)](interp::Thread&, const interp::Values& in,
                                                            interp::Values& out, interp::Trap::Ptr*) {
    std::vector<std::uint64_t> args(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
      args[i] = params[i] == ValType::I32 ? in[i].Get<interp::u32>() : in[i].Get<interp::u64>();
    // Results start at zero, so a slot the host function leaves alone returns 0. An i32 result
    // keeps only the low 32 bits of its slot.
    std::vector<std::uint64_t> res(results.size(), 0);
    fn(*this, args, res);
    for (std::size_t i = 0; i < results.size() && i < out.size(); ++i)
      out[i] = results[i] == ValType::I32 ? interp::Value::Make(static_cast<interp::u32>(res[i]))
                                          : interp::Value::Make(static_cast<interp::u64>(res[i]));
    return wabt::Result::Ok;
  };
  auto f = interp::HostFunc::New(impl_->store, type, callback);
  impl_->externs.emplace(key, f.ref());
  impl_->host_functions.push_back(f);
  return true;
}

bool Instance::define_memory(const std::string& module, const std::string& name, std::uint32_t initial_pages,
                             std::uint32_t max_pages, std::string& error) {
  // 65536 pages of 64 KiB are the 4 GiB that a 32-bit address can reach.
  if (max_pages > 65536 || initial_pages > max_pages) {
    error = "memory maximum size of " + std::to_string(max_pages) + " pages is out of range (at most 65536)";
    return false;
  }
  auto key = std::make_pair(module, name);
  if (impl_->externs.count(key)) {
    error = "import `" + module + "::" + name + "` defined twice";
    return false;
  }
  // Held apart from `externs` as well, because select_memory falls back on it when the module
  // exports no memory of the requested name.
  impl_->host_memory = interp::Memory::New(impl_->store, interp::MemoryType(wabt::Limits(initial_pages, max_pages)));
  impl_->externs.emplace(key, impl_->host_memory.ref());
  return true;
}

// Links the module to the definitions made so far and then runs its start function. The memory
// check comes first, before the interpreter allocates anything for this module.
bool Instance::instantiate(std::string& error) {
  Impl& s = *impl_;
  if (!s.module->memory_error.empty()) {
    error = s.module->memory_error;
    return false;
  }
  s.compiled = interp::Module::New(s.store, s.module->desc);
  interp::RefVec imports;
  // Imports are handed over by position, so the list is built in the order in which the module
  // declares them.
  for (const auto& import : s.compiled->import_types()) {
    auto it = s.externs.find({import.module, import.name});
    if (it == s.externs.end()) {
      error = "unknown import: `" + import.module + "::" + import.name + "` has not been defined";
      return false;
    }
    imports.push_back(it->second);
  }
  interp::Trap::Ptr trap;
  s.instance = interp::Instance::Instantiate(s.store, s.compiled.ref(), imports, &trap);
  if (!s.instance) {
    error = trap ? trap->message() : std::string("instantiation failed");
    return false;
  }
  // The instance is already stored at this point, which lets trap_text read the counter and tell
  // exhausted fuel from an ordinary trap. Fuel used here is gone for later calls. Host functions
  // called by the start function see whatever memory was selected beforehand.
  if (s.module->start) {
    interp::Func::Ptr start{s.store, s.instance->funcs()[*s.module->start]};
    interp::Values results;
    interp::Trap::Ptr start_trap;
    if (wabt::Failed(start->Call(s.store, {}, results, &start_trap))) {
      error = s.trap_text(start_trap);
      return false;
    }
  }
  return true;
}

// Chooses the memory that read_memory, write_memory and memory_size work on: the named export if
// there is one, otherwise the host-defined memory, which may be absent. Exports exist only after
// instantiate, so an earlier call can select nothing but the host memory.
void Instance::select_memory(const std::string& export_name) {
  Impl& s = *impl_;
  s.memory = s.host_memory;
  if (!s.instance) return;
  const auto& types = s.compiled->export_types();
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i].name == export_name && types[i].type->kind == interp::ExternKind::Memory) {
      s.memory = interp::Memory::Ptr{s.store, s.instance->exports()[i]};
      return;
    }
}

bool Instance::has_memory() const { return static_cast<bool>(impl_->memory); }

std::uint64_t Instance::memory_size() const { return impl_->memory ? impl_->memory->ByteSize() : 0; }

bool Instance::read_memory(std::uint64_t offset, std::uint64_t length, std::string& out) const {
  auto& m = impl_->memory;
  if (!m) return false;
  const std::uint64_t size = m->ByteSize();
  // Subtracting after the first test avoids the overflow that offset + length could have. With
  // 65536 bytes, offset 65530 and length 10 fail because only 6 bytes remain, while offset 65536
  // with length 0 passes and gives an empty string.
  if (offset > size || length > size - offset) return false;
  // The data pointer is fetched on each call because growing the memory can move its buffer. `out`
  // is left untouched when the range is refused.
  out.assign(reinterpret_cast<const char*>(m->UnsafeData()) + offset, length);
  return true;
}

bool Instance::write_memory(std::uint64_t offset, const void* data, std::uint64_t length) {
  auto& m = impl_->memory;
  if (!m) return false;
  const std::uint64_t size = m->ByteSize();
  if (offset > size || length > size - offset) return false;
  // Skipped for zero bytes, since memcpy must not be given a null pointer even then.
  if (length) std::memcpy(m->UnsafeData() + offset, data, length);
  return true;
}

// Separates a missing function from one with another signature, and writes `detail` only for the
// latter. Since the wanted types are integers, an export that takes or returns floats is a
// mismatch.
Instance::Lookup Instance::find_function(const std::string& name, const std::vector<ValType>& params,
                                         const std::vector<ValType>& results, std::string& detail) const {
  auto f = impl_->export_func(name);
  if (!f) return Lookup::Missing;
  const interp::FuncType& type = (*f)->type();
  interp::ValueTypes want_params = value_types(params), want_results = value_types(results);
  if (type.params == want_params && type.results == want_results) return Lookup::Found;
  detail = "expected " + signature_text(want_params, want_results) + ", found " +
           signature_text(type.params, type.results);
  return Lookup::Mismatch;
}

bool Instance::call(const std::string& name, const std::vector<std::uint64_t>& args, std::vector<std::uint64_t>& results,
                    std::string& error) {
  Impl& s = *impl_;
  auto f = s.export_func(name);
  if (!f) {
    error = "export `" + name + "` not found";
    return false;
  }
  const interp::FuncType& type = (*f)->type();
  interp::Values params;
  for (std::size_t i = 0; i < type.params.size(); ++i) {
    // Arguments follow the function's own parameter list: missing ones become 0 and surplus ones
    // are ignored. An i32 parameter takes the low 32 bits.
    std::uint64_t v = i < args.size() ? args[i] : 0;
    params.push_back(type.params[i] == wabt::Type::I32 ? interp::Value::Make(static_cast<interp::u32>(v))
                                                       : interp::Value::Make(static_cast<interp::u64>(v)));
  }
  interp::Values out;
  interp::Trap::Ptr trap;
  // Runs on the fuel left by the start function and earlier calls. On a trap `results` keeps its
  // old content; it is replaced only after success, with i32 values widened without sign.
  if (wabt::Failed((*f)->Call(s.store, params, out, &trap))) {
    error = s.trap_text(trap);
    return false;
  }
  results.clear();
  for (std::size_t i = 0; i < out.size(); ++i)
    results.push_back(type.results[i] == wabt::Type::I32 ? out[i].Get<interp::u32>() : out[i].Get<interp::u64>());
  return true;
}

}  // namespace ymradb::plugins::wasm_vm
