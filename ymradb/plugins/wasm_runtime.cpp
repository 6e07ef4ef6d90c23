/*
 * Compiles WASM plug-ins, runs their "handle" export under memory and fuel limits, and carries out
 * the host calls they make. Each execution builds a fresh instance around its own copy of the
 * PluginContext, whose memory pointer is what the host calls use to reach guest memory. A JSON
 * host call receives the pointer and length of its argument, has the path checked against the
 * caller's permissions, works on the engine, and writes its answer at offset 0, returning the
 * answer's length. Failures go the same way, as an object with an "error" key. Text extraction
 * streams a file chunk by chunk and stops as soon as the range or byte budget is reached.
 */
#include "ymradb/plugins/wasm_runtime.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/engine_counters.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/tree/permission_gate.h"
#include "ymradb/tree/tree_document_source.h"
#include "ymradb/util/base64.h"
#include "ymradb/util/glob.h"
#include "ymradb/util/json_reader.h"
#include "ymradb/util/log.h"
#include "ymradb/util/text.h"

namespace ymradb::plugins {

using engine::Bytes;
using engine::ByteView;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

std::string WasmPluginError::message() const {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new Kind without a message. The return after the switch covers values outside the listed ones.
  switch (kind) {
    case Kind::CompileFailed: return "failed to compile WASM module: " + text;
    case Kind::InstantiateFailed: return "failed to instantiate WASM module: " + text;
    case Kind::Trapped: return "WASM execution trapped: " + text;
    case Kind::ExportNotFound: return "exported function not found: " + text;
    case Kind::MemoryLimitExceeded: return "memory limit exceeded";
    case Kind::FuelExhausted: return "fuel limit exceeded (execution too long)";
    case Kind::MemoryOutOfBounds: return "memory access out of bounds";
    case Kind::Serialization: return "serialization error: " + text;
  }
  return text;
}

namespace wasm_runtime {

namespace {

// The returned std::unexpected converts to any std::expected with this error type, so functions
// with different results can share it.
std::unexpected<WasmPluginError> failure(WasmPluginError::Kind kind, std::string text = {}) {
  return std::unexpected(WasmPluginError{kind, std::move(text)});
}

// Whole pages of the limit, at least one, and never more than a 32-bit memory can have.
std::uint64_t memory_pages(std::uint64_t memory_limit) {
  // With WebAssembly's 65536-byte pages, a limit of 200000 bytes gives 3 pages and a limit of 0
  // gives 1. The upper bound is applied by the callers: compile_plugin takes the minimum with
  // 65536, and execute_plugin refuses a larger count.
  return std::max<std::uint64_t>(1, memory_limit / wasm_vm::kPageSize);
}

}  // namespace

std::expected<std::shared_ptr<const WasmPlugin>, WasmPluginError> compile_plugin(ByteView bytes,
                                                                                 std::uint64_t memory_limit,
                                                                                 std::uint64_t fuel) {
  // Module-defined memories get the same cap as the host memory, so a plug-in cannot escape the
  // memory limit by declaring a memory of its own.
  const auto cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(memory_pages(memory_limit), 65536));
  // The cap is counted in pages, so a limit of 16 MiB passes 256. The minimum taken before also
  // ensures that the narrowing to 32 bits loses nothing.
  auto compiled = wasm_vm::compile(bytes.data(), bytes.size(), fuel, cap);
  if (!compiled.module) return failure(WasmPluginError::Kind::CompileFailed, compiled.error);
  auto plugin = std::make_shared<WasmPlugin>();
  plugin->module = std::move(compiled.module);
  plugin->memory_limit = memory_limit;
  plugin->fuel = fuel;
  return plugin;
}

// Runs with a default context. The host functions are defined on this route too, so a module that
// imports them can still be linked.
std::expected<Bytes, WasmPluginError> execute_plugin(const WasmPlugin& plugin, ByteView input) {
  return execute_plugin(plugin, input, PluginContext{});
}

// The context is taken by value because this run sets its memory pointer, and the host functions
// hold a reference to this copy. The parameter outlives the local instance, so that reference
// stays valid for as long as the instance can call out.
std::expected<Bytes, WasmPluginError> execute_plugin(const WasmPlugin& plugin, ByteView input, PluginContext context) {
  using Kind = WasmPluginError::Kind;
  context.memory = nullptr;
  wasm_vm::Instance instance(plugin.module);
  // Host functions and memory are imports of the module, so both have to be defined before
  // instantiate resolves them.
  if (auto defined = define_host_functions(instance, context); !defined) return std::unexpected(defined.error());
  const std::uint64_t pages = memory_pages(plugin.memory_limit);
  std::string error;
  // compile_plugin lowers its own cap to 65536 but stores the raw limit, so a plug-in with a limit
  // above 4 GiB compiles and is then rejected here. The check also makes the narrowing cast below
  // lossless.
  if (pages > 65536) return failure(Kind::InstantiateFailed, fmt::format("memory maximum size of {} pages exceeds the limit of 65536 pages", pages));
  if (!instance.define_memory("env", "memory", 1, static_cast<std::uint32_t>(pages), error))
    return failure(Kind::InstantiateFailed, error);
  if (!instance.instantiate(error)) return failure(Kind::InstantiateFailed, error);

  instance.select_memory("memory");
  // Set only now, since the instance has no usable memory earlier. A JSON host call made during
  // instantiation finds no memory and returns 0.
  context.memory = &instance;
  // The input is measured against the memory the instance has at this moment, not against the
  // configured maximum to which it may grow.
  if (input.size() > instance.memory_size()) return failure(Kind::MemoryLimitExceeded);
  // The input lies at offset 0, which is also where host calls put their answers. A guest must
  // therefore finish with its input, or copy it, before its first host call.
  if (!instance.write_memory(0, input.data(), input.size())) return failure(Kind::MemoryOutOfBounds);

  std::string detail;
  // The export must have the exact shape (i32 pointer, i32 length) -> i64. A wrong signature is
  // reported under the same kind as a missing export, with the difference in the text.
  switch (instance.find_function("handle", {wasm_vm::ValType::I32, wasm_vm::ValType::I32}, {wasm_vm::ValType::I64},
                                 detail)) {
    case wasm_vm::Instance::Lookup::Missing: return failure(Kind::ExportNotFound, "handle");
    case wasm_vm::Instance::Lookup::Mismatch: return failure(Kind::ExportNotFound, "handle type mismatch: " + detail);
    case wasm_vm::Instance::Lookup::Found: break;
  }
  std::vector<std::uint64_t> results;
  if (!instance.call("handle", {0, input.size()}, results, error)) {
    // The engine reports failures only as text here, so running out of fuel is recognised by the
    // word "fuel" in the message; anything else counts as a trap. A change in that wording would
    // alter the kind callers see.
    if (error.find("fuel") != std::string::npos) return failure(Kind::FuelExhausted);
    return failure(Kind::Trapped, error);
  }
  const std::uint64_t packed = results.empty() ? 0 : results.front();
  // The guest packs its answer into one i64, offset in the high half and length in the low half:
  // 0x0000100000000020 means 32 bytes at offset 4096. A length of 0 is a valid empty result,
  // whatever the offset.
  const std::uint64_t length = packed & 0xFFFFFFFFu, offset = packed >> 32;
  if (length == 0) return Bytes{};
  // Both halves are below 2^32, so their sum cannot wrap in 64 bits and the comparison is
  // reliable.
  if (offset + length > instance.memory_size()) return failure(Kind::MemoryOutOfBounds);
  std::string out;
  if (!instance.read_memory(offset, length, out)) return failure(Kind::MemoryOutOfBounds);
  return Bytes(out.begin(), out.end());
}

std::expected<void, WasmPluginError> define_host_functions(wasm_vm::Instance& instance, PluginContext& context) {
  using wasm_vm::ValType;
  using JsonCall = std::int64_t (*)(PluginContext&, std::int32_t, std::int32_t);
  // These calls share one signature, which lets a single lambda shape serve the whole table. A new
  // call of the same shape needs only an entry here.
  static const std::pair<const char*, JsonCall> kJsonCalls[] = {
      {"ymradb_read_file", ymradb_read_file},         {"ymradb_write_file", ymradb_write_file},
      {"ymradb_extract_file", ymradb_extract_file},   {"ymradb_delete_file", ymradb_delete_file},
      {"ymradb_file_metadata", ymradb_file_metadata}, {"ymradb_list_directory", ymradb_list_directory},
      {"ymradb_query", ymradb_query},                 {"ymradb_aggregate", ymradb_aggregate}};
  std::string error;
  for (const auto& [name, call] : kJsonCalls) {
    // The lambda keeps a reference to the context, so the caller must keep the context alive and
    // in place for as long as the instance can run.
    auto fn = [&context, call](wasm_vm::Instance&, const std::vector<std::uint64_t>& args,
                               std::vector<std::uint64_t>& results) {
      // The guest's 32-bit arguments arrive in 64-bit cells and are narrowed to signed values. An
      // address of 0x80000000 or more turns negative and is refused by read_guest_json. The
      // results vector must already have its one slot when the call arrives.
      results[0] = static_cast<std::uint64_t>(
          call(context, static_cast<std::int32_t>(args[0]), static_cast<std::int32_t>(args[1])));
    };
    if (!instance.define_function("ymradb", name, {ValType::I32, ValType::I32}, {ValType::I64}, fn, error))
      return failure(WasmPluginError::Kind::InstantiateFailed, error);
  }
  // Logging takes four integers and returns nothing, so it cannot go through the table above.
  auto log_fn = [&context](wasm_vm::Instance&, const std::vector<std::uint64_t>& a, std::vector<std::uint64_t>&) {
    log_message(context, static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]),
                static_cast<std::int32_t>(a[2]), static_cast<std::int32_t>(a[3]));
  };
  if (!instance.define_function("ymradb", "log_message", {ValType::I32, ValType::I32, ValType::I32, ValType::I32}, {},
                                log_fn, error))
    return failure(WasmPluginError::Kind::InstantiateFailed, error);
  return {};
}

// --- Guest memory --------------------------------------------------------------------------------

std::expected<ojson, std::string> read_guest_json(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  // The sign has to be tested before the casts to unsigned further down, where -1 would become a
  // huge offset or length.
  if (ptr < 0 || len < 0)
    return std::unexpected(fmt::format("Invalid guest memory access: ptr={}, len={} (negative values not allowed)", ptr, len));
  // Checked before the copy, so a guest cannot make the host allocate a string above the message
  // limit.
  if (static_cast<std::uint64_t>(len) > kMaxGuestMessage)
    return std::unexpected(fmt::format("Guest message too large: {} bytes (max {} bytes)", len, kMaxGuestMessage));
  if (!context.memory || !context.memory->has_memory()) return std::unexpected(std::string("Memory not available"));
  std::string text;
  if (!context.memory->read_memory(static_cast<std::uint64_t>(ptr), static_cast<std::uint64_t>(len), text))
    return std::unexpected(std::string("Failed to read from guest memory"));
  auto value = ymradb::json::parse_value(text);
  if (!value) return std::unexpected("Failed to parse JSON arguments: " + value.error().to_string());
  return std::move(*value);
}

std::int64_t write_guest_response(PluginContext& context, const json& answer) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw,
  // for example on a stored name that is not valid UTF-8.
  const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!context.memory || !context.memory->has_memory()) return 0;
  // An answer that does not fit into guest memory also ends as 0. That value is unambiguous,
  // because even the shortest JSON text has at least one byte.
  if (!context.memory->write_memory(0, text.data(), text.size())) return 0;
  return static_cast<std::int64_t>(text.size());
}

std::int64_t write_guest_error(PluginContext& context, std::string_view message) {
  // The return value is a length, just as for a success, so the guest has to look for the "error"
  // key to tell the two apart.
  return write_guest_response(context, json{{"error", std::string(message)}});
}

namespace {

// A required string key of the argument; none when absent or not a string.
std::optional<std::string> string_arg(const ojson& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative JSON integer; none for anything else (fractions and exponents included).
std::optional<std::uint64_t> unsigned_arg(const ojson& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

json nullable(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The shared start of the six file calls: the argument and its path.
struct FileCall {
  // The whole argument is kept, because the write and extract calls read further keys from it.
  ojson args;
  std::string path;
};

// As in the query calls, the error value is the length of an answer already written to the guest,
// and callers return it as it is.
std::expected<FileCall, std::int64_t> begin_file_call(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  auto args = read_guest_json(context, ptr, len);
  if (!args) return std::unexpected(write_guest_error(context, args.error()));
  auto path = string_arg(*args, "path");
  if (!path) return std::unexpected(write_guest_error(context, "Missing 'path' argument"));
  return FileCall{std::move(*args), std::move(*path)};
}

}  // namespace

// --- File host calls -------------------------------------------------------------------------------

std::int64_t ymradb_file_metadata(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  auto call = begin_file_call(context, ptr, len);
  if (!call) return call.error();
  if (!context.engine) return write_guest_error(context, kNoDatabase);
  // On success the check yields the normalised path, and that one must be used from here on.
  // call->path is the guest's own spelling and serves only for messages.
  auto path = check_path_access(context, call->path, AccessOperation::Read);
  if (!path) return write_guest_error(context, path.error());
  auto record = engine::directory_ops::get_file_record(*context.engine, *path);
  if (!record) return write_guest_error(context, "Metadata failed: " + record.error().to_string());
  // The lookup has two layers: the outer one reports a failed read, the inner one is empty when
  // there is no such file.
  if (!*record) return write_guest_error(context, "File not found: " + call->path);
  const auto& r = **record;
  return write_guest_response(context, json{{"content_type", nullable(r.content_type)},
                                            {"created_at", r.created_at},
                                            {"path", r.path},
                                            {"size", r.total_size},
                                            {"updated_at", r.updated_at}});
}

std::int64_t ymradb_read_file(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  auto call = begin_file_call(context, ptr, len);
  if (!call) return call.error();
  if (!context.engine) return write_guest_error(context, kNoDatabase);
  auto path = check_path_access(context, call->path, AccessOperation::Read);
  if (!path) return write_guest_error(context, path.error());
  auto stream = engine::directory_ops::open_file_stream(*context.engine, *path);
  if (!stream) return write_guest_error(context, "Read failed: " + stream.error().to_string());
  // The whole file is loaded and then encoded into a single answer, which must fit into guest
  // memory. ymradb_extract_file serves a part of a large text instead.
  auto content = stream->read_to_end();
  if (!content) return write_guest_error(context, "Read failed: " + content.error().to_string());
  std::string content_type;
  // The content type is an extra: if this second lookup fails, the read still succeeds and the
  // type is an empty string.
  if (auto record = engine::directory_ops::get_file_record(*context.engine, *path); record && *record)
    content_type = (*record)->content_type.value_or("");
  // JSON strings must be valid Unicode, so the bytes travel as base64. The size counts the decoded
  // bytes: 3 bytes are sent as 4 characters with size 3.
  return write_guest_response(
      context, json{{"content_type", content_type}, {"data", util::base64_encode(*content)}, {"size", content->size()}});
}

std::int64_t ymradb_write_file(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  auto call = begin_file_call(context, ptr, len);
  if (!call) return call.error();
  auto data = string_arg(call->args, "data");
  if (!data) return write_guest_error(context, "Missing 'data' argument");
  // Optional: a missing or non-string content type is passed on to the store as no value.
  auto content_type = string_arg(call->args, "content_type");
  auto bytes = base64_decode(*data);
  if (!bytes) return write_guest_error(context, "Base64 decode failed: " + bytes.error());
  // This only selects the engine and the identity to write under; it grants nothing. The
  // check_path_access call that follows makes the decision, and it has to pass before store_file
  // runs.
  auto target = request_context_for_write(context);
  if (!target) return write_guest_error(context, target.error());
  auto path = check_path_access(context, call->path, AccessOperation::Create);
  if (!path) return write_guest_error(context, path.error());
  auto stored = engine::directory_ops::store_file(*target->engine, target->request, *path, *bytes, content_type, false);
  if (!stored) return write_guest_error(context, "Write failed: " + stored.error().to_string());
  return write_guest_response(context, json{{"ok", true}, {"size", bytes->size()}});
}

std::int64_t ymradb_delete_file(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  auto call = begin_file_call(context, ptr, len);
  if (!call) return call.error();
  auto target = request_context_for_write(context);
  if (!target) return write_guest_error(context, target.error());
  // Deleting is judged as its own operation, so permission to create or read a path is not enough
  // here.
  auto path = check_path_access(context, call->path, AccessOperation::Delete);
  if (!path) return write_guest_error(context, path.error());
  auto deleted = engine::directory_ops::delete_file(*target->engine, target->request, *path);
  if (!deleted) return write_guest_error(context, "Delete failed: " + deleted.error().to_string());
  return write_guest_response(context, json{{"ok", true}});
}

json directory_entries_json(const std::vector<engine::ChildEntry>& children) {
  json entries = json::array();
  // Any entry type other than 3 is listed as a file. The nested braces build one JSON object per
  // child, since each inner pair starts with a string.
  for (const auto& c : children)
    entries.push_back({{"name", c.name}, {"size", c.total_size}, {"type", c.entry_type == 3 ? "directory" : "file"}});
  return entries;
}

std::int64_t ymradb_list_directory(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  auto call = begin_file_call(context, ptr, len);
  if (!call) return call.error();
  if (!context.engine) return write_guest_error(context, kNoDatabase);
  auto path = check_path_access(context, call->path, AccessOperation::List);
  if (!path) return write_guest_error(context, path.error());
  auto children = engine::directory_ops::list_directory(*context.engine, *path);
  if (!children) return write_guest_error(context, "List failed: " + children.error().to_string());
  return write_guest_response(context, json{{"entries", directory_entries_json(*children)}});
}

// --- Extraction ------------------------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when it is cut off by the end of s, or the
// negated length of the invalid sequence found there.
int utf8_step(std::string_view s, std::size_t i) {
  // The helper gives the expected length and the number of bytes that fit it. The bytes E2 82 at
  // the end of s yield 0, because more input could complete them; followed by an "A" they yield
  // -2. A byte that cannot start a sequence yields -1.
  const auto [len, valid] = util::utf8_step(s, i);
  if (valid == len) return static_cast<int>(len);
  if (valid == 0) return -1;
  if (i + valid >= s.size()) return 0;
  return -static_cast<int>(valid);
}

// Feeds every character of the stream to `visit` (which returns false to stop), chunk by chunk,
// carrying a character split by a chunk boundary into the next chunk.
template <class Visit>
std::expected<bool, std::string> visit_chars(engine::FileStream& stream, Visit&& visit) {
  // Between chunks this holds just the start of one unfinished character, so memory use follows
  // the chunk size and not the file size.
  std::string carry;
  for (;;) {
    auto chunk = stream.next_chunk();
    if (!chunk) return std::unexpected("Read failed: " + chunk.error().to_string());
    if (!*chunk) break;
    carry.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    // Validate the whole buffer before visiting any of it.
    std::size_t valid_end = 0;
    for (std::size_t i = 0; i < carry.size();) {
      int step = utf8_step(carry, i);
      if (step < 0) return std::unexpected(fmt::format("Invalid UTF-8: invalid utf-8 sequence of {} bytes from index {}", -step, i));
      // A cut-off character is no error yet. It stays behind valid_end and is tested again once
      // the next chunk has been appended.
      if (step == 0) break;
      i += static_cast<std::size_t>(step);
      valid_end = i;
    }
    for (std::size_t i = 0; i < valid_end;) {
      // The bytes below valid_end passed the loop above, so the step is positive here and the cast
      // cannot turn a negative value into a huge one.
      const auto n = static_cast<std::size_t>(utf8_step(carry, i));
      // False means that the visitor had enough, not that something failed. Later chunks are then
      // neither read nor validated, so invalid bytes in them go unreported.
      if (!visit(std::string_view(carry).substr(i, n))) return false;
      i += n;
    }
    carry.erase(0, valid_end);
  }
  // Bytes left over when the stream ends belong to a character that will never be completed.
  if (!carry.empty()) return std::unexpected(std::string("Invalid UTF-8: incomplete trailing character"));
  return true;
}

}  // namespace

std::expected<ExtractedText, std::string> extract_chars(engine::FileStream& stream, std::uint64_t start,
                                                        std::optional<std::uint64_t> end, std::uint64_t budget) {
  // Positions count characters from 0 and the end is exclusive: start 2 and end 4 on "abcdef" give
  // "cd".
  ExtractedText out;
  std::uint64_t index = 0;
  auto done = visit_chars(stream, [&](std::string_view ch) {
    if (end && index >= *end) return false;
    if (index++ >= start) {
      // The budget counts bytes, and a character is taken whole or not at all. With a budget of 5,
      // three two-byte characters yield the first two, 4 bytes, and the truncated flag.
      if (out.text.size() + ch.size() > budget) {
        out.truncated = true;
        return false;
      }
      out.text += ch;
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<ExtractedText, std::string> extract_lines(engine::FileStream& stream, std::uint64_t start,
                                                        std::optional<std::uint64_t> end, std::uint64_t budget) {
  ExtractedText out;
  std::uint64_t line = 1;
  // A CR may be the first half of a CRLF, so its line is not closed until the next character is
  // seen. The flags live outside the visitor and therefore work across chunk boundaries as well.
  bool pending_cr = false, cr_appended = false;
  auto past_end = [&] { return end && line > *end; };
  auto append = [&](std::string_view ch) {
    if (out.text.size() + ch.size() > budget) {
      out.truncated = true;
      return false;
    }
    out.text += ch;
    return true;
  };
  auto done = visit_chars(stream, [&](std::string_view ch) {
    if (pending_cr) {
      pending_cr = false;
      if (ch == "\n") {
        if (cr_appended) {
          // The LF is one byte, so the budget is exceeded exactly when it is already used up.
          // "a\r\n" with a budget of 2 yields "a\r" and is marked truncated.
          if (out.text.size() >= budget) {
            out.truncated = true;
            return false;
          }
          out.text += ch;
        }
        ++line;
        return !past_end();
      }
      // The CR stood alone, so its line ends only now, and the current character already belongs
      // to the next line. This must precede the range test below.
      ++line;
      if (past_end()) return false;
    }
    if (line >= start && (!end || line <= *end) && !append(ch)) return false;
    // Evaluated before the line number moves on, so it describes the line that the terminator
    // itself belongs to.
    const bool in_range = line >= start && (!end || line <= *end);
    if (ch == "\n") {
      ++line;
      if (past_end()) return false;
    } else if (ch == "\r") {
      pending_cr = true;
      cr_appended = in_range;
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::int64_t ymradb_extract_file(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  auto call = begin_file_call(context, ptr, len);
  if (!call) return call.error();
  auto path = check_path_access(context, call->path, AccessOperation::Read);
  if (!path) return write_guest_error(context, path.error());
  if (!context.engine) return write_guest_error(context, kNoDatabase);
  auto mode = string_arg(call->args, "mode");
  if (!mode) return write_guest_error(context, "Missing 'mode' argument");
  // 4 MiB of text unless the guest asks otherwise. A max_bytes that is no non-negative integer is
  // treated as absent, while 0 or a value above the message limit is refused.
  std::uint64_t budget = 4194304;
  if (auto m = unsigned_arg(call->args, "max_bytes")) {
    if (*m < 1 || *m > kMaxGuestMessage)
      return write_guest_error(context, fmt::format("Invalid max_bytes: must be between 1 and {}", kMaxGuestMessage));
    budget = *m;
  }
  auto record = engine::directory_ops::get_file_record(*context.engine, *path);
  if (!record) return write_guest_error(context, "Metadata failed: " + record.error().to_string());
  if (!*record) return write_guest_error(context, "File not found: " + call->path);
  const auto& r = **record;
  const std::string content_type = r.content_type.value_or("application/octet-stream");
  if (*mode != "lines" && *mode != "chars")
    return write_guest_error(context, "Unsupported extract mode; expected 'lines' or 'chars'");
  const auto start_arg = unsigned_arg(call->args, "start");
  const auto end_arg = unsigned_arg(call->args, "end");
  const bool lines = *mode == "lines";
  const std::uint64_t start = start_arg.value_or(lines ? 1 : 0);
  if (lines && start == 0) return write_guest_error(context, "Line ranges are 1-based; start must be at least 1");
  // An end equal to start is allowed and means one line in line mode, where the end is inclusive,
  // but no text in character mode, where it is exclusive.
  if (end_arg && *end_arg < start) return write_guest_error(context, "Range end must be greater than or equal to start");
  // The stream is built from the chunk list of the record fetched above, so the text comes from
  // the same record as the type and size in the answer.
  engine::FileStream stream(context.engine, r.chunk_hashes);
  auto text = lines ? extract_lines(stream, start, end_arg, budget) : extract_chars(stream, start, end_arg, budget);
  if (!text) return write_guest_error(context, text.error());
  auto counters = engine::engine_counters::record(*context.engine);
  counters->read_ops.fetch_add(1);
  // Counts the text handed out, not the source size or the bytes streamed to reach the range.
  counters->bytes_read.fetch_add(text->text.size());
  // start and end are echoed as the guest gave them, so a defaulted start appears as null and not
  // as 1 or 0.
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); };
  return write_guest_response(context, json{{"content_type", content_type},
                                            {"end", opt(end_arg)},
                                            {"mode", *mode},
                                            {"source_size", r.total_size},
                                            {"start", opt(start_arg)},
                                            {"text", text->text},
                                            {"truncated", text->truncated}});
}

// --- log_message -----------------------------------------------------------------------------------

namespace {

// Copies valid characters and puts one U+FFFD in place of each invalid sequence. A sequence cut
// off by the end of the input is replaced once as a whole, which also ends the loop.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    int step = utf8_step(s, i);
    if (step > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(step)));
      i += static_cast<std::size_t>(step);
    } else {
      out += "\xEF\xBF\xBD";
      i += step == 0 ? s.size() - i : static_cast<std::size_t>(-step);
    }
  }
  return out;
}

}  // namespace

void log_message(PluginContext& context, std::int32_t level_ptr, std::int32_t level_len, std::int32_t msg_ptr,
                 std::int32_t msg_len) {
  // The guest gets no result from this call, so problems are reported in the host's log only.
  if (level_ptr < 0 || level_len < 0 || msg_ptr < 0 || msg_len < 0) {
    log::get("ymradb::plugins::wasm_runtime")
        ->warn("log_message: negative ptr/len (level_ptr={}, level_len={}, msg_ptr={}, msg_len={})", level_ptr,
               level_len, msg_ptr, msg_len);
    return;
  }
  // Overlong text is shortened here, while read_guest_json refuses it. A character split by the
  // cut is then replaced by lossy_utf8.
  const auto cut = [](std::int32_t n) { return std::min<std::uint64_t>(static_cast<std::uint64_t>(n), kMaxGuestMessage); };
  if (!context.memory || !context.memory->has_memory()) {
    log::get("ymradb::plugins::wasm_runtime")->warn("log_message called before memory was set");
    return;
  }
  std::string level_bytes, msg_bytes;
  // Level and message are read independently, so one unreadable part does not suppress the other.
  // The substitute "unknown" matches no level name and is logged as info.
  std::string level = context.memory->read_memory(static_cast<std::uint64_t>(level_ptr), cut(level_len), level_bytes)
                          ? lossy_utf8(level_bytes)
                          : "unknown";
  std::string message = context.memory->read_memory(static_cast<std::uint64_t>(msg_ptr), cut(msg_len), msg_bytes)
                            ? lossy_utf8(msg_bytes)
                            : "<unreadable>";
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter. Lowering the case lets "WARNING" and "warn" select the same level.
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::tolower(c); });
  auto lvl = spdlog::level::info;
  if (level == "error") lvl = spdlog::level::err;
  else if (level == "warn" || level == "warning") lvl = spdlog::level::warn;
  else if (level == "debug") lvl = spdlog::level::debug;
  else if (level == "trace") lvl = spdlog::level::trace;
  // The guest's text is passed as an argument and never as the format string, so braces in it are
  // printed as they stand.
  log::get("wasm_plugin")->log(lvl, "{}", message);
}

// --- Base64 ------------------------------------------------------------------------------------------

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  auto decoded = util::base64_decode(text);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

// --- Access control ----------------------------------------------------------------------------------

std::expected<std::string, std::string> check_path_access(PluginContext& context, std::string_view path,
                                                          AccessOperation op) {
  // On success the result is the normalised path, on refusal a message for the guest. The tests
  // from here to the gate make sure that the caches used further down exist.
  if (!context.engine) return std::unexpected(std::string(kNoDatabase));
  if (!context.request) return std::unexpected(std::string("Request context not available in this plugin context"));
  const engine::RequestContext& request = *context.request;
  // One normalised path is judged and then acted on: a glob on "/docs/**" must not admit
  // "/docs/../private/x" only for the store to write "/private/x".
  std::string normalized = engine::path_utils::normalize_path(path);
  // The system user skips everything below, including the ban on system paths, and needs no
  // caches.
  if (request.user_id == "system") return normalized;
  if (engine::directory_ops::is_system_path(normalized)) return std::unexpected("Permission denied: " + normalized);
  if (request.api_key_id && !context.api_key_cache)
    return std::unexpected(std::string("API key cache not available in this plugin context"));
  // A caller with an API key and a "share:" identity is excused from the group cache and UUID
  // tests, since its user id is not a UUID.
  const bool admitted_by_key = request.api_key_id && request.user_id.starts_with("share:");
  // Without a group cache only a keyed caller with a UUID identity gets past this block. A caller
  // without a key always returns here, which is why the dereference of group_cache below cannot
  // meet a null.
  if (!admitted_by_key && !context.group_cache) {
    if (!engine::parse_uuid(request.user_id)) return std::unexpected(std::string("Invalid user identity"));
    if (!request.api_key_id) return std::unexpected(std::string("Group cache not available in this plugin context"));
  }
  engine::TreeDocumentSource source(*context.engine);
  auto clock = context.clock ? context.clock : util::system_clock();
  // Contexts carry the engine's own caches in both fields; the key's cache serves a keyed caller.
  engine::PermissionCaches& caches = request.api_key_id ? *context.api_key_cache : *context.group_cache;
  engine::permission_gate::Gate gate{source, caches, *clock, util::glob_match, true};
  // The cast carries over the bare number, so AccessOperation and engine::Operation must give the
  // same operations the same values.
  return engine::permission_gate::check_path_access(gate, &request, normalized, static_cast<engine::Operation>(op),
                                                    std::nullopt);
}

std::expected<WriteTarget, std::string> request_context_for_write(const PluginContext& context) {
  if (!context.engine) return std::unexpected(std::string(kNoDatabase));
  // Without a request the target is the system identity. ymradb_write_file and ymradb_delete_file
  // still refuse such a context, because check_path_access demands a request.
  if (!context.request) return WriteTarget{context.engine, engine::RequestContext::system()};
  engine::RequestContext request{context.request->user_id, std::nullopt, context.request->event_bus};
  // A request without an event bus receives a new one, so the write is never started with a null
  // bus.
  if (!request.event_bus) request.event_bus = engine::EventBus::create();
  return WriteTarget{context.engine, std::move(request)};
}

}  // namespace wasm_runtime
}  // namespace ymradb::plugins
