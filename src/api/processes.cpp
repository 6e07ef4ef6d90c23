#include "src/api/processes.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/api/caller.h"
#include "src/api/plugin_records.h"
#include "src/processes/persist.h"
#include "src/processes/spawn.h"
#include "src/security/token.h"
#include "src/server/json_body.h"

namespace tessivar::api {

namespace {

using processes::ProcessEntry;
using server::Response;

constexpr std::string_view kSessionSettings = "/config/session-settings.json";

std::string debug_option(const std::optional<std::string>& mode) {
  return mode ? "Some(" + json::debug_quote(*mode) + ")" : "None";
}

void persist(const server::AppState& state) { processes::persist_active(*state.processes, *state.db); }

// The argument vector approved for this plug-in, kind and mode, or nothing.
std::optional<std::vector<std::string>> approved_argv(const server::AppState& state, const std::string& plugin_id,
                                                      std::string_view kind, const std::string& mode) {
  auto doc = state.db->read_json(kSessionSettings);
  if (!doc) return std::nullopt;
  const nlohmann::json* node = &*doc;
  for (std::string_view key : {std::string_view("process_argv"), std::string_view(plugin_id), kind,
                               std::string_view(mode)}) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_array()) return std::nullopt;
  std::vector<std::string> argv;
  for (const auto& v : *node)
    if (v.is_string()) argv.push_back(v.get<std::string>());
  return argv;
}

std::optional<std::string> random_id() {
  std::uint8_t bytes[16];
  if (!security::token::fill_random(bytes, sizeof bytes)) return std::nullopt;
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The process's entry, or the answer that refuses the request (404, or 403 for another
// plug-in's process).
// The token is found as the token guard finds it: the bearer header, else the query.
std::expected<std::shared_ptr<ProcessEntry>, Response> owned_entry(const server::AppState& state,
                                                                   const server::Request& request) {
  std::string id(request.param("id"));
  auto entry = state.processes->find(id);
  if (!entry) return std::unexpected(Response::text(404, "no process " + id));
  if (entry->plugin_id) {
    auto caller = identify_caller(state, request, /*query=*/true);
    if (!may_act_for(state, caller, entry->plugin_id))
      return std::unexpected(
          Response::text(403, caller.kind == Caller::Kind::Nobody ? caller.refusal : not_owner_refusal(id)));
  }
  return entry;
}

// Writes all of `data`; the error is the system's text.
std::optional<std::string> write_all(int fd, std::string_view data) {
  // A child that has closed its input would raise SIGPIPE: keep it off this thread.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fmt::format("{} (os error {})", std::strerror(errno), errno);
    if (put == 0) return std::string("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return std::nullopt;
}

// Answers from a task of its own and lets go of the connection at once, so that it is never the
// task's captures that outlive the server.
void answer_once(server::Responder& respond, Response r) {
  auto done = std::move(respond);
  respond = nullptr;
  done(std::move(r));
}

}  // namespace

std::string not_owner_refusal(std::string_view id) {
  return fmt::format("process {} belongs to another plugin", id);
}

void spawn_process(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<ProcessSpawnRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  const std::string kind_text(request.param("kind"));
  auto kind = processes::kind_from_name(kind_text);
  if (!kind) return respond(Response::text(400, "unknown process kind: " + kind_text));

  // A plug-in starts processes for itself only, and always says so (the approval test below
  // runs only for a named plug-in).
  if (auto caller = identify_caller(state, request, /*query=*/true); caller.kind == Caller::Kind::Plugin) {
    if (!body->plugin_id)
      return respond(Response::text(403, fmt::format("plugin {} must name itself in pluginId", caller.plugin_id)));
    if (*body->plugin_id != caller.plugin_id)
      return respond(Response::text(
          403, fmt::format("plugin {} cannot start processes for plugin {}", caller.plugin_id, *body->plugin_id)));
  }

  if (state.processes->size() >= processes::kMaxProcesses)
    return respond(Response::text(503, fmt::format("max concurrent processes reached ({})", processes::kMaxProcesses)));

  const std::string_view name = processes::kind_name(*kind);
  if (body->plugin_id) {
    const std::string& plugin = *body->plugin_id;
    auto approved = approved_argv(state, plugin, name, body->mode.value_or("default"));
    if (!approved)
      return respond(Response::text(
          403, fmt::format("no user-approved processArgs for plugin={} kind={} mode={}. Install (or re-approve) the "
                           "plugin via the Plugins UI first.",
                           plugin, name, debug_option(body->mode))));
    if (*approved != body->argv)
      return respond(Response::text(403, fmt::format("argv does not match user-approved value for plugin={} kind={} mode={}",
                                                     plugin, name, debug_option(body->mode))));
  }
  if (body->argv.empty()) return respond(Response::text(400, "invalid argv: argv must contain at least the executable"));

  auto id = random_id();
  if (!id) return respond(Response::text(500, "spawn failed: no random bytes for the process id"));
  auto entry = std::make_shared<ProcessEntry>();
  auto started = processes::spawn::start(processes::spawn::resolve_argv(*kind, std::move(body->argv)),
                                         processes::spawn::allowed_env(body->env_allow), entry->stdout_lines,
                                         entry->stderr_lines);
  if (!started) return respond(Response::text(500, "spawn failed: " + started.error()));
  entry->id = *id;
  entry->kind = *kind;
  entry->mode = std::move(body->mode);
  entry->plugin_id = std::move(body->plugin_id);
  entry->pid = entry->pgid = started->pid;
  entry->spawned_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  entry->child = started->child;
  entry->stdin_pipe = std::move(started->stdin_pipe);
  state.processes->insert(entry);
  persist(state);

  // A child that ends by itself leaves the list and frees its place; its streams then close once
  // its output has been read. Weak handles: the entry must not outlive the state it belongs to.
  std::weak_ptr<processes::ProcessRegistry> registry = state.processes;
  std::weak_ptr<state::StateStore> db = state.db;
  std::weak_ptr<ProcessEntry> weak_entry = entry;
  const ProcessEntry* self = entry.get();
  started->child->on_exit([registry, db, weak_entry, self, id = *id] {
    auto reg = registry.lock();
    auto store = db.lock();
    if (!reg || !store) return;
    auto live = weak_entry.lock();
    if (!live || !reg->remove(id, self)) return;
    processes::persist_active(*reg, *store);
  });

  nlohmann::ordered_json out;
  out["id"] = entry->id;
  out["pid"] = entry->pid;
  out["pgid"] = entry->pgid;
  out["kind"] = name;
  out["spawned_at"] = processes::format_utc(entry->spawned_at);
  respond(Response::json(200, out.dump()));
}

void list_processes(const server::AppState& state, server::Request&, server::Responder respond) {
  std::vector<processes::ActiveProcessRecord> records;
  {
    std::shared_lock lock(state.processes->mutex);
    records = processes::snapshot_records(*state.processes);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["pid"] = r.pid;
    j["pgid"] = r.pgid;
    j["kind"] = r.kind;
    j["mode"] = r.mode ? nlohmann::ordered_json(*r.mode) : nlohmann::ordered_json(nullptr);
    j["pluginId"] = r.plugin_id ? nlohmann::ordered_json(*r.plugin_id) : nlohmann::ordered_json(nullptr);
    j["spawned_at"] = processes::format_utc(r.spawned_at);
    list.push_back(std::move(j));
  }
  respond(Response::json(200, list.dump()));
}

void send_to_process(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<ProcessSendRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  auto entry = owned_entry(state, request);
  if (!entry) return respond(std::move(entry.error()));
  // The registry is no longer held: a child that does not read its input may keep this write
  // waiting, on a thread of its own, while kill and spawn go on. Kill ends the wait (broken pipe).
  state.background->spawn([entry = std::move(*entry), data = std::move(body->data),
                           respond = std::move(respond)]() mutable {
    std::optional<std::string> error;
    {
      std::lock_guard lock(*entry->stdin_lock);
      if (!entry->stdin_pipe) {
        error = "process stdin is closed";
      } else {
        error = write_all(entry->stdin_pipe->fd, data);
      }
    }
    entry.reset();
    answer_once(respond, error ? Response::text(500, "stdin write: " + *error) : Response::empty(200));
  });
}

void kill_process(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto found = owned_entry(state, request);
  if (!found) return respond(std::move(found.error()));
  auto entry = state.processes->remove((*found)->id, found->get());
  if (!entry) return respond(Response::text(404, "no process " + std::string(request.param("id"))));
  found->reset();
  state.background->spawn([registry = state.processes, db = state.db, entry = std::move(entry),
                           respond = std::move(respond)]() mutable {
    if (entry->child) {
      entry->child->kill();
      entry->child->wait();
    }
    processes::persist_active(*registry, *db);
    // Dropping the entry closes the child's input and its ends of both output channels: streams
    // get what is still buffered, then "close".
    entry.reset();
    answer_once(respond, Response::empty(200));
  });
}

}  // namespace tessivar::api
