/*
 * Keeps channel subscriptions alive, each as a thread that holds an event stream open over HTTP
 * and reconnects with growing delays. The thread cuts the body into lines, joins them into
 * messages and puts these in a bounded queue, which the Lua thread empties; the thread itself does
 * not touch the Lua state. A run flag shared by the thread, the subscription list and the Lua
 * unsubscribe function ends the stream, and overflow of a queue asks the whole host to shut down.
 */
#include "src/plugin_host/channel.h"

#include "src/plugin_host/async.h"
#include "src/plugin_host/http_client.h"
#include "src/plugin_host/lua_binding.h"
#include "src/plugin_host/runtime.h"
#include "src/plugin_host/tessivar_api.h"
#include "src/update/http_get.h"

namespace tessivar::plugin_host {

// Signals each stream before joining any, so the threads wind down together and none sits out its
// reconnect delay. The list's mutex is released before the joins.
ChannelSubscriptions::~ChannelSubscriptions() {
  {
    std::lock_guard l(mutex);
    for (auto& s : list) {
      s.run_flag->stop();
      s.events->close_receiver();
    }
  }
  std::lock_guard l(tasks_mutex_);
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
}

void ChannelSubscriptions::add_task(std::thread t) {
  std::lock_guard l(tasks_mutex_);
  tasks_.push_back(std::move(t));
}

namespace channel {

namespace {

// 365 days of 86,400 seconds, used as the deadline of one streaming request.
constexpr auto kStreamLimit = std::chrono::seconds(31'536'000);

// The Unicode white space at the start of `s`, in bytes.
std::size_t leading_space(std::string_view s) {
  // Advances by whole encoded characters, so cutting at the result cannot split one.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    auto rest = s.substr(i);
    auto starts = [&](std::string_view p) { return rest.starts_with(p); };
    // U+0085 and U+00A0, two bytes each in UTF-8.
    if (starts("\xC2\x85") || starts("\xC2\xA0")) {
      i += 2;
      continue;
    }
    // The three-byte spaces U+1680, U+2028, U+2029, U+202F, U+205F and U+3000.
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
      i += 3;
      continue;
    }
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) >= 0x80 &&
        static_cast<unsigned char>(rest[2]) <= 0x8A) {
      i += 3;  // U+2000..U+200A
      continue;
    }
    break;
  }
  return i;
}

// Cuts a body into lines and lines into events.
class EventParser {
 public:
  // Handles one line (without its line feed); the completed event's data when the line ends one.
  std::optional<std::string> line(std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    // A blank line closes an event. "data: a", "data: b" and a blank line give "a\nb"; a blank
    // line with no data collected gives nothing.
    if (l.empty()) {
      if (data_.empty()) return std::nullopt;
      return std::exchange(data_, {});
    }
    // Other fields and comment lines fall through and are ignored.
    if (l.size() >= 5 && l.starts_with("data:")) {
      if (!data_.empty()) data_ += '\n';
      auto v = l.substr(5);
      data_ += v.substr(leading_space(v));
    }
    return std::nullopt;
  }

 private:
  std::string data_;
};

// Only raises the flag. The entry stays in the list, so positions remembered by the code that
// drains the queues still match.
int unsubscribe(lua_State* L) {
  auto& flag = *static_cast<std::shared_ptr<RunFlag>*>(lua_touserdata(L, lua_upvalueindex(1)));
  flag->stop();
  return 0;
}

struct SubscribeState {
  StreamDeps deps;
  std::shared_ptr<ChannelSubscriptions> subscriptions;
};

std::expected<int, std::string> subscribe(lua_State* L) {
  auto name = lua::to_text(L, 1);
  if (!name) return std::unexpected(lua::bad_argument(1, name.error()));
  if (lua_type(L, 2) != LUA_TFUNCTION)
    return std::unexpected(lua::bad_argument(2, lua::conversion_error(lua::type_name(L, 2), "function")));
  auto& st = **static_cast<std::shared_ptr<SubscribeState>*>(lua_touserdata(L, lua_upvalueindex(1)));
  // `luaL_ref` pops what it stores, so it is given a copy of the callback.
  lua_pushvalue(L, 2);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  auto queue = std::make_shared<EventQueue>();
  auto flag = std::make_shared<RunFlag>();
  // The thread captures its own copies and shared pointers, so it needs nothing from this call's
  // stack. Messages arriving before the entry below is listed wait in the queue.
  st.subscriptions->add_task(std::thread(
      [deps = st.deps, n = *name, queue, flag] { channel_stream(deps, n, queue, flag); }));
  {
    std::lock_guard l(st.subscriptions->mutex);
    st.subscriptions->list.push_back(ChannelSubscription{*name, ref, queue, flag});
  }
  push_owned(L, flag);
  lua_pushcclosure(L, unsubscribe, 1);
  return 1;
}

}  // namespace

// The flag changes under the mutex so that a waiter between testing it and going to sleep cannot
// miss the wake-up.
void RunFlag::stop() {
  {
    std::lock_guard l(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// True when the whole delay passed, false as soon as the flag is stopped, including when it was
// stopped beforehand.
bool RunFlag::wait_for(std::chrono::nanoseconds delay) {
  std::unique_lock l(mutex_);
  cv_.wait_for(l, delay, [&] { return stopped_.load(); });
  return !stopped_;
}

EventQueue::Push EventQueue::push(std::string text, Counts& would_hold) {
  std::lock_guard l(mutex_);
  if (receiver_gone_) return Push::Gone;
  // Counts include the new message and are filled in before the limits are tested, so an overflow
  // report shows the size that was refused. The queue itself is then left unchanged.
  would_hold = {items_.size() + 1, bytes_ + text.size()};
  if (would_hold.messages > kQueueMessages || would_hold.bytes > kQueueBytes) return Push::Overflow;
  bytes_ += text.size();
  items_.push_back(std::move(text));
  return Push::Queued;
}

std::vector<std::string> EventQueue::take_all() {
  std::lock_guard l(mutex_);
  std::vector<std::string> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  // Must be reset together with the items, or later pushes would overflow too early.
  bytes_ = 0;
  return out;
}

// Later pushes return Gone, which makes the stream's thread end.
void EventQueue::close_receiver() {
  std::lock_guard l(mutex_);
  receiver_gone_ = true;
}

std::string encode_name(std::string_view name) { return tessivar_api::percent_encode(name); }

void channel_stream(const StreamDeps& deps, std::string name, std::shared_ptr<EventQueue> queue,
                    std::shared_ptr<RunFlag> flag) {
  auto& out = *deps.output;
  auto wait = [&](std::chrono::nanoseconds d) { return deps.wait ? deps.wait(*flag, d) : flag->wait_for(d); };
  std::string base = deps.api->base();
  while (base.ends_with('/')) base.pop_back();
  const std::string url = base + "/api/v1/channels/events?name=" + encode_name(name);
  std::chrono::nanoseconds delay = kFirstDelay;
  for (;;) {
    if (!flag->running()) return;
    bool jittered = true;
    bool end_task = false;
    // Asked for again on each attempt; a failure is logged and retried after the usual delay.
    auto token = deps.api->ensure_token(flag->stopped());
    if (!token) {
      out.err_line("[plugin] channel.subscribe(" + name + "): " + token.error() + "\n");
    } else {
      int status = 0;
      // New for each connection, so an event cut off by a disconnect is not joined to data from
      // the next one.
      EventParser parser;
      std::string line;
      // Handles every complete line in `line`; false ends the connection.
      auto handle = [&](std::string_view l) -> bool {
        if (!flag->running()) {
          end_task = true;
          return false;
        }
        // Invalid UTF-8 drops this connection but not the subscription, which reconnects after the
        // delay.
        if (!lua::utf8_error(l).empty()) return false;
        auto data = parser.line(l);
        if (!data) return true;
        EventQueue::Counts held;
        switch (queue->push(std::move(*data), held)) {
          case EventQueue::Push::Queued: return true;
          case EventQueue::Push::Gone: end_task = true; return false;
          case EventQueue::Push::Overflow:
            out.err_line("[plugin] channel.subscribe(" + name + ") queue overflow (" + std::to_string(held.messages) +
                         " msgs, " + std::to_string(held.bytes) + " bytes); requesting shutdown\n");
            deps.shutdown->request(70, true);
            end_task = true;
            return false;
        }
        return false;
      };
      auto sent = deps.api->client().perform(
          http::Request{"GET", url,
                        {{"authorization", "Bearer " + *token}, {"accept", "text/event-stream"}},
                        std::nullopt,
                        std::chrono::steady_clock::now() + kStreamLimit},
          [&](http::Head& h) {
            // Recorded even for a refused answer; a status still 0 after `perform` means that no
            // response head arrived.
            status = h.status;
            if (status < 200 || status > 299) return false;
            // A successful answer restarts the backoff, so a stream that drops later is retried
            // after the first delay.
            delay = kFirstDelay;
            return true;
          },
          [&](std::string_view chunk) {
            line.append(chunk);
            std::size_t start = 0;
            for (auto nl = line.find('\n'); nl != std::string::npos; nl = line.find('\n', start)) {
              if (!handle(std::string_view(line).substr(start, nl + 1 - start))) return false;
              start = nl + 1;
            }
            // Keeps the unfinished tail for the next chunk: after "data: a\nda", the first line is
            // handled and "da" remains.
            line.erase(0, start);
            return true;
          },
          flag->stopped());
      if (end_task) return;
      if (status == 0) {
        out.err_line("[plugin] channel.subscribe(" + name + ") connect: error sending request for url (" + url + ")\n");
      } else if (status < 200 || status > 299) {
        out.err_line("[plugin] channel.subscribe(" + name + "): HTTP " + update::status_text(status) + "\n");
        jittered = false;
      } else if (sent && !line.empty()) {
        handle(line);  // the body's last line may lack its line feed
        if (end_task) return;
      }
    }
    // Without a successful answer the base delay runs d, 2d, 4d and so on up to `kLargestDelay`. A
    // refused status waits exactly that long, other endings a jittered time; a stop during the
    // wait ends the task.
    if (!wait(jittered ? tessivar_api::jitter(delay) : delay)) return;
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kLargestDelay);
  }
}

// Needs the global `tvr` table to exist already. The shared state becomes the closure's first
// upvalue, where `subscribe` looks for it, and the stack ends at its starting height.
void install_channel(lua_State* L, StreamDeps deps, std::shared_ptr<ChannelSubscriptions> subscriptions) {
  lua_getglobal(L, "tvr");
  lua_newtable(L);
  push_owned(L, std::make_shared<SubscribeState>(SubscribeState{std::move(deps), std::move(subscriptions)}));
  lua_pushcclosure(L, lua::host_call<subscribe>, 1);
  lua_setfield(L, -2, "subscribe");
  lua_setfield(L, -2, "channel");
  lua_pop(L, 1);
}

}  // namespace channel
}  // namespace tessivar::plugin_host
