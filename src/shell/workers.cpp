/*
 * Turns server signals, hotkey presses, tray choices and notification clicks into window
 * operations, screen captures and settings changes. start_workers gives each signal a thread that
 * waits, runs one pass and waits again; the passes act on the windows by posting operations
 * through ShellPort. A hotkey press gets a number that travels with its capture as a PressTicket,
 * so a later press can cancel what the earlier one still has queued. The platform, the latest
 * capture and the registered hotkey are each shared under a mutex, while the kept flag tells
 * whether the tray can bring a closed capture back.
 */
#include "src/shell/workers.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "src/app/capture.h"
#include "ymradb/util/log.h"
#include "ymradb/util/text.h"

namespace tessivar::shell {

namespace {

std::shared_ptr<spdlog::logger> shell_log() {
  static auto l = ymradb::log::get("tessivar");
  return l;
}

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Applies when the settings hold no text for "hotkey", or only white space.
constexpr std::string_view kDefaultHotkey = "Ctrl+Backquote";

}  // namespace

std::string describe(const WindowOp& op) {
  using K = WindowOp::Kind;
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  switch (op.kind) {
    case K::Unminimize: return "unminimize";
    case K::Show: return "show";
    case K::Hide: return "hide";
    case K::Focus: return "focus";
    case K::AlwaysOnTop: return "always_on_top(" + b(op.flag) + ")";
    case K::Fullscreen: return "fullscreen(" + b(op.flag) + ")";
    case K::Position: return "position(" + std::to_string(op.x) + "," + std::to_string(op.y) + ")";
    case K::Size: return "size(" + std::to_string(op.width) + "," + std::to_string(op.height) + ")";
    case K::Eval: return "eval(" + op.script + ")";
    case K::Backdrop:
      return op.backdrop ? "backdrop(" + std::to_string(op.backdrop->width) + "x" + std::to_string(op.backdrop->height) + ")"
                         : std::string("backdrop(none)");
  }
  // Reached only by a kind that has no case above.
  return "?";
}

std::shared_ptr<const CaptureBackdrop> make_backdrop(std::uint64_t capture_id, std::uint32_t width,
                                                     std::uint32_t height, const std::vector<std::uint8_t>& rgba,
                                                     std::chrono::steady_clock::time_point requested) {
  auto b = std::make_shared<CaptureBackdrop>();
  b->capture_id = capture_id;
  b->width = width;
  b->height = height;
  b->requested = requested;
  // The smaller count wins, so a short buffer is never read past its end: 10 x 10 with 396 bytes
  // gives min(100, 99) = 99 pixels. Widening width first keeps the product from overflowing 32
  // bits.
  const std::size_t n = std::min(std::size_t{width} * height, rgba.size() / 4);
  b->pixels.resize(n);
  const std::uint8_t* src = rgba.data();
  std::uint32_t* dst = b->pixels.data();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t p;
    // memcpy avoids reading a 32-bit value through a byte pointer that may not be aligned for it.
    std::memcpy(&p, src + i * 4, 4);
    if constexpr (std::endian::native == std::endian::little) {
      // Red and blue change places and alpha is dropped: bytes 11 22 33 FF load as 0xFF332211 and
      // become 0x00112233.
      dst[i] = ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);  // R, G, B, A in memory
    } else {
      // Here the same bytes load as 0x112233FF, so one shift gives 0x00112233.
      dst[i] = (p >> 8) & 0xffffffu;
    }
  }
  return b;
}

WindowOp PressTicket::guard(WindowOp op) const {
  // A ticket without presses sets no condition. Otherwise the operation carries a check that its
  // press is still the latest, with shared ownership of the counters, because it can outlive the
  // ticket.
  if (presses == nullptr) return op;
  return std::move(op).only_while([presses = presses, press = press] { return presses->latest.load() == press; });
}

void PressTicket::settle() const {
  if (presses == nullptr) return;
  // A failed exchange writes the found value into its first argument, hence the copy. Pending is
  // cleared only while it still holds this press: settling press 5 leaves a 6 in place.
  auto mine = press;
  presses->pending.compare_exchange_strong(mine, 0);
}

// The function must own whatever it uses, since nobody joins the thread. A thread that can't be
// started ends the process, so callers have no failure to handle.
void spawn_detached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    shell_log()->error("failed to spawn thread: {}", e.what());
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

ShellHandles make_shell_handles(const server::AppState& state, platform::SharedPlatform platform, std::string base_url) {
  ShellHandles h;
  h.base_url = std::move(base_url);
  h.db = state.db;
  h.latest_capture = state.latest_capture;
  h.overlay_hide_requested = state.overlay_hide_requested;
  h.restore_prompt_pending = state.restore_prompt_pending;
  // Made here rather than taken from the server state like the other signals; the focus worker
  // waits on it, and the code that shows the overlay notifies it.
  h.overlay_focus_requested = std::make_shared<server::WakeSignal>();
  h.overlay_edit_requested = state.overlay_edit_requested;
  h.overlay_show_requested = state.overlay_show_requested;
  h.client_hide_requested = state.client_hide_requested;
  h.client_show_requested = state.client_show_requested;
  h.hotkey_string = state.hotkey_string;
  h.hotkey_changed = state.hotkey_changed;
  h.hotkey_record_mode = state.hotkey_record_mode;
  h.captured_hotkey = state.captured_hotkey;
  h.autostart_requested = state.autostart_requested;
  h.autostart_changed = state.autostart_changed;
  h.platform = std::move(platform);
  return h;
}

// On top, shown, full screen, focused, in this order.
void present_overlay(ShellPort& shell, const PressTicket& ticket = {}) {
  shell.post(kOverlay, ticket.guard(WindowOp::always_on_top(true)));
  shell.post(kOverlay, ticket.guard(WindowOp::show()));
  shell.post(kOverlay, ticket.guard(WindowOp::fullscreen(true)));
  shell.post(kOverlay, ticket.guard(WindowOp::focus()));
}

// Places the overlay on the monitor under the cursor, captures that monitor, publishes the pixels
// in the latest slot and leaves the PNG to another thread. The overlay appears either from the
// server's copy during the capture or from the pixels after it.
void overlay_capture(ShellPort& shell, const platform::SharedPlatform& platform,
                     const std::shared_ptr<server::LatestCaptureSlot>& latest, const WakeSignalPtr& focus_requested,
                     bool hide_if_visible, const PressTicket& ticket, const std::shared_ptr<KeptOverlay>& kept) {
  auto log = shell_log();
  // Settled on the main loop once everything this run posted has run there.
  struct Settle {
    ShellPort& shell;
    const PressTicket& ticket;
    ~Settle() {
      // A destructor covers the early returns as well. If a failed capture left pending set, the
      // next press would hide the overlay instead of capturing. The ticket is copied because the
      // task can run after this function has returned.
      if (ticket.presses != nullptr) shell.run_on_main([ticket = ticket] { ticket.settle(); });
    }
  } settle{shell, ticket};
  const auto post = [&](WindowOp op) { shell.post(kOverlay, ticket.guard(std::move(op))); };
  const auto t0 = Clock::now();
  if (!shell.has_window(kOverlay)) {
    log->error("overlay window not found");
    return;
  }
  // When visibility can't be read, the overlay counts as hidden and the capture goes on.
  if (hide_if_visible && shell.is_visible(kOverlay).value_or(false)) {
    post(WindowOp::fullscreen(false));
    post(WindowOp::hide());
    log->info("overlay hidden");
    return;
  }

  const auto t1 = Clock::now();
  std::size_t index = 0;
  std::optional<platform::MonitorInfo> bounds;
  {
    std::lock_guard lock(platform->mutex);
    // An unknown cursor position falls back to the first monitor. The lock covers both queries and
    // is released before the capture takes the same mutex again.
    index = platform->platform->monitor_under_cursor().value_or(0);
    auto monitors = platform->platform->list_monitors();
    if (monitors && index < monitors->size()) bounds = (*monitors)[index];
  }
  log->info("capture timing: monitor selection {} ms", ms_since(t1));
  if (!bounds) {
    log->warn("no monitor bounds available — overlay will use last-known geometry");
  } else {
    // Full screen goes off first, so that position and size act on an ordinary window;
    // present_overlay turns it on again once the window is on the new monitor.
    post(WindowOp::fullscreen(false));
    post(WindowOp::position(bounds->x, bounds->y));
    post(WindowOp::size(bounds->width, bounds->height));
  }

  const auto t2 = Clock::now();
  // Held until the function returns, so runs that overlap capture one after the other and fill the
  // latest slot in that same order.
  std::unique_lock capture_lock(platform->mutex);
  log->info("capture timing: capture mutex lock {} ms", ms_since(t2));
  log->info("capturing monitor {}", index);
  const auto t3 = Clock::now();
  // The window's first frame is the capture: painted natively beneath the page and over it, the
  // page unseen until it has left the previous capture behind. Where the server holds the
  // capture the overlay is shown from that copy at once, while the pixels are still on their
  // way here. The page hears of the new capture just before the window maps (the hook reaches it
  // ahead of any input on the window), so a drag begun at once is a drag on this capture.
  std::uint64_t id = 0;
  // Tells whether the callback below ran. If it didn't, the id is drawn and the overlay presented
  // after the pixels have arrived.
  bool shown = false;
  auto image = platform->platform->capture_monitor_held(index, [&](const platform::ServerFrame& frame) {
    log->info("capture timing: server copy made {} ms", ms_since(t0));
    // The id is drawn here because the backdrop needs it now; the latest slot gets the same one
    // later.
    id = app::next_capture_id();
    auto backdrop = std::make_shared<CaptureBackdrop>();
    backdrop->capture_id = id;
    backdrop->width = frame.width;
    backdrop->height = frame.height;
    backdrop->server_copy = frame.id;
    backdrop->requested = t0;
    post(WindowOp::set_backdrop(std::move(backdrop)));
    post(WindowOp::eval(std::string(kOverlayShownScript)));
    present_overlay(shell, ticket);
    focus_requested->notify();
    shown = true;
    // The pixels come back through the same X server the overlay's map needs: the shell takes its
    // copy and asks for the map first (waiting a little at most, should its loop be busy).
    auto taken = std::make_shared<std::promise<void>>();
    auto future = taken->get_future();
    // The task shares ownership of the promise: after a wait that timed out at 50 ms, the main
    // loop may still run it when this callback is long gone.
    shell.run_on_main([taken] { taken->set_value(); });
    future.wait_for(std::chrono::milliseconds(50));
    log->info("capture timing: overlay shown from the server's copy {} ms", ms_since(t0));
  });
  if (!image) {
    log->error("failed to capture screen: {}", image.error().message);
    // Needed even though the capture failed, since the callback may already have put the overlay
    // on the screen.
    post(WindowOp::hide());
    return;
  }
  const auto raw_ms = ms_since(t3);
  if (!shown) id = app::next_capture_id();
  // The pixels become constant and shared, so the slot and the PNG thread read one buffer without
  // copying it.
  auto pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(image->pixels));
  {
    server::LatestCapture capture;
    capture.rgba = pixels;  // shared with the encoder and the raw answers
    capture.capture_id = id;
    capture.width = image->width;
    capture.height = image->height;
    std::lock_guard lock(latest->mutex);
    // The value is replaced as a whole, so nothing of the previous capture stays beside the new
    // id.
    latest->value = std::move(capture);
  }

  const auto t4 = Clock::now();
  // No server copy was offered, so the backdrop is built from the pixels, followed by the same
  // script, presentation and focus signal as in the callback.
  if (!shown) {
    post(WindowOp::set_backdrop(make_backdrop(id, image->width, image->height, *pixels, t0)));
    post(WindowOp::eval(std::string(kOverlayShownScript)));
    present_overlay(shell, ticket);
    focus_requested->notify();
  }
  log->info("capture timing: overlay show/focus {} ms", ms_since(t4));

  const auto t5 = Clock::now();
  post(WindowOp::focus());
  focus_requested->notify();
  // Posted after the slot was filled, so the new capture is already there when the script runs.
  post(WindowOp::eval(std::string(kCaptureReadyScript)));
  if (kept) {
    // The page takes the new capture in place of what it kept, unless a later press overtook it.
    shell.run_on_main([&shell, kept, ticket] {
      if (ticket.current()) set_kept(shell, *kept, false);
    });
  }
  log->info("screenshot raw frame ready (id={}, {} bytes; raw={} ms, notify={} ms, total={} ms)", id,
            pixels->size(), raw_ms, ms_since(t5), ms_since(t0));

  // Encoding on its own thread lets this run return and release the capture mutex without waiting
  // for it. Width and height are copied, because image is a local.
  spawn_detached([pixels = std::move(pixels), latest, id, w = image->width, h = image->height]() mutable {
    encode_capture_png(std::move(pixels), std::move(latest), id, w, h);
  });
}

void set_kept(ShellPort& shell, KeptOverlay& kept, bool on) {
  // exchange returns the old value, so the tray item is touched only on a real change and repeated
  // calls do nothing.
  if (kept.kept.exchange(on) != on) shell.enable_tray_item("restore", on);
}

void encode_capture_png(server::SharedPixels pixels, std::shared_ptr<server::LatestCaptureSlot> latest,
                        std::uint64_t id, std::uint32_t width, std::uint32_t height) {
  const auto start = Clock::now();
  auto png = app::encode_png(*pixels, width, height);
  if (!png) {
    shell_log()->error("failed to encode screenshot PNG async: {}", png.error());
    return;
  }
  // Read before the move below, which leaves the buffer in no state to be measured.
  const auto size = png->size();
  // The id says which capture the PNG belongs to, as a newer one may have filled the slot during
  // the encoding.
  app::store_capture_png(*latest, id, std::move(*png));
  shell_log()->info("screenshot PNG encoded async (id={}, {} bytes; encode={} ms)", id, size, ms_since(start));
}

void overlay_hide_pass(ShellPort& shell, const ShellHandles& h, const std::function<void()>& spawn_restore_toast) {
  // One signal serves both hiding and restoring, and the flags tell which is meant. The prompt is
  // consumed before the restore is looked at, so it can't linger and raise a toast at some later
  // hide.
  const bool prompt = h.restore_prompt_pending->exchange(false);
  // The page wants its overlay back (its submit failed after the window went): the hide it asked
  // for before has run by now, or is overtaken.
  if (h.kept->restore_requested.exchange(false)) {
    shell_log()->info("overlay restored for its page");
    restore_overlay(shell, h.overlay_focus_requested, h.kept);
    return;
  }
  if (shell.has_window(kOverlay)) {
    // The capture a press had on its way to the window goes with it: a later press is judged by
    // the window again, and captures.
    shell.run_on_main([presses = h.presses] { presses->pending.store(0); });
    // Posted without a ticket, so this hide takes place whatever presses follow.
    shell.post(kOverlay, WindowOp::fullscreen(false));
    shell.post(kOverlay, WindowOp::hide());
    shell_log()->info("overlay hidden via Esc/API");
    // A hide that came with the prompt leaves the capture open to the tray's restore; one without
    // it withdraws that offer.
    set_kept(shell, *h.kept, prompt);
  }
  if (prompt && spawn_restore_toast) spawn_restore_toast();
}

void client_hide_pass(ShellPort& shell) {
  if (!shell.has_window(kMain)) return;
  shell.post(kMain, WindowOp::hide());
  shell_log()->info("client window hidden via API");
}

void bring_main_forward(ShellPort& shell) {
  shell.post(kMain, WindowOp::unminimize());
  shell.post(kMain, WindowOp::show());
  shell.post(kMain, WindowOp::focus());
}

void client_show_pass(ShellPort& shell) {
  if (!shell.has_window(kMain)) return;
  bring_main_forward(shell);
  shell_log()->info("client window surfaced via API");
}

// Shows the overlay for a stored session: placed like a capture, but with nothing captured and no
// ticket, so a hotkey press doesn't cancel these operations.
void edit_handshake_pass(ShellPort& shell, const ShellHandles& h) {
  if (!shell.has_window(kOverlay)) {
    shell_log()->error("overlay window not found for edit signal");
    return;
  }
  std::optional<platform::MonitorInfo> target;
  {
    std::lock_guard lock(h.platform->mutex);
    const std::size_t index = h.platform->platform->monitor_under_cursor().value_or(0);
    auto monitors = h.platform->platform->list_monitors();
    if (monitors && index < monitors->size()) target = (*monitors)[index];
  }
  if (target) {
    shell.post(kOverlay, WindowOp::fullscreen(false));
    shell.post(kOverlay, WindowOp::position(target->x, target->y));
    shell.post(kOverlay, WindowOp::size(target->width, target->height));
  }
  shell.post(kOverlay, WindowOp::set_backdrop(nullptr));  // a stored session, not the last capture
  present_overlay(shell);
  set_kept(shell, *h.kept, false);
  h.overlay_focus_requested->notify();
  shell_log()->info("overlay shown for edit handshake");
}

// Runs each time the focus signal is raised, which overlay_capture, edit_handshake_pass and
// restore_overlay do after posting a focus of their own. The window is thus asked to take the
// focus again.
void overlay_focus_pass(ShellPort& shell) { shell.post(kOverlay, WindowOp::focus()); }

// A change registers the new shortcut before it drops the old one, so a shortcut that cannot be
// had (another program holds it) leaves the old one working. Only a change to the very shortcut
// already held releases it first, since the grab is the same.
void hotkey_pass(ShellPort& shell, const ShellHandles& h, const RegisteredHotkey& registered,
                 const HotkeyFailureNotice& tell) {
  auto log = shell_log();
  std::string text;
  {
    std::lock_guard lock(h.hotkey_string->mutex);
    // Copied under the lock and used outside it, so the calls that register the shortcut don't
    // hold up others who need the string.
    text = h.hotkey_string->value;
  }
  auto hotkey = parse_hotkey(text);
  if (!hotkey) {
    log->error("ignoring invalid hotkey '{}': {} (keeping previous binding)", text, hotkey.error());
    if (tell) {
      // The notice is given while this lock is held, so tell must not lock registered itself. The
      // notifier made below only starts a thread.
      std::lock_guard lock(registered->mutex);
      tell(text, hotkey.error(), registered->value ? hotkey_text(*registered->value) : std::string());
    }
    return;
  }
  std::optional<Hotkey> previous;
  {
    std::lock_guard lock(registered->mutex);
    previous = std::move(registered->value);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly. The lock
    // isn't held while the shell registers, and the holder stays empty until the outcome is
    // stored.
    registered->value.reset();
  }
  if (previous && *previous == *hotkey) {
    if (auto r = shell.unregister_hotkey(*previous); !r) log->warn("failed to unregister previous hotkey: {}", r.error());
    previous.reset();
  }
  auto added = shell.register_hotkey(*hotkey);
  if (!added) {
    std::string still;
    // Say Ctrl+J is active and Ctrl+K is refused: previous still holds Ctrl+J, which goes back
    // into registered and is named in the notice. If the same shortcut had been released above,
    // previous is empty, and so is the text passed on.
    if (previous) {
      log->error("failed to register hotkey '{}': {} (keeping previous binding)", text, added.error());
      still = hotkey_text(*previous);
      // This lock ends with the block, before tell is called.
      std::lock_guard lock(registered->mutex);
      registered->value = std::move(previous);
    } else {
      log->error("failed to register hotkey '{}': {} (no binding active)", text, added.error());
    }
    if (tell) tell(text, added.error(), still);
    return;
  }
  if (previous) {
    if (auto r = shell.unregister_hotkey(*previous); !r) log->warn("failed to unregister previous hotkey: {}", r.error());
  }
  log->info("global hotkey registered: {}", text);
  std::lock_guard lock(registered->mutex);
  registered->value = std::move(*hotkey);
}

void autostart_pass(ShellPort& shell, const ShellHandles& h) {
  // Reads the value as it is now, so after several quick toggles the last one is what gets
  // applied.
  const bool enabled = h.autostart_requested->load();
  if (auto r = shell.set_autostart(enabled); !r) {
    shell_log()->warn("failed to apply autostart toggle: {}", r.error());
    return;
  }
  shell_log()->info("autostart applied: enabled={}", enabled);
}

void on_hotkey_pressed(const std::shared_ptr<ShellPort>& shell, const ShellHandles& h, const Hotkey& pressed) {
  const std::string text = hotkey_text(pressed);
  // While a shortcut is being recorded, the press is only stored as text and starts no capture.
  if (h.hotkey_record_mode->load()) {
    shell_log()->info("global shortcut captured in record mode: {}", text);
    std::lock_guard lock(h.captured_hotkey->mutex);
    h.captured_hotkey->value = text;
    return;
  }
  shell_log()->info("global shortcut triggered: {}", text);
  // Judged here, on the main loop, where the window operations run: the overlay is up when it is
  // shown or an earlier press's capture is on its way to it.
  auto& presses = *h.presses;
  // fetch_add returns the old value, hence the + 1. Raising the counter also makes the queued
  // operations of earlier tickets fail their check.
  const std::uint64_t press = presses.latest.fetch_add(1) + 1;
  // Suppose press 7 is still capturing when press 8 comes: pending gives 7, so the overlay is
  // hidden and the rest of press 7 is dropped. Press 9 then finds pending at 0 and the window
  // hidden, and captures again.
  const bool on_its_way = presses.pending.exchange(0) != 0;
  if (on_its_way || shell->is_visible(kOverlay).value_or(false)) {
    shell->post(kOverlay, WindowOp::fullscreen(false));
    shell->post(kOverlay, WindowOp::hide());
    shell_log()->info("overlay hidden");
    // A capture that was on the screen keeps its page, mark-up and all, until the next capture:
    // the tray brings it back, as after an Escape.
    if (!on_its_way) set_kept(*shell, *h.kept, true);
    return;
  }
  // Stored before the thread starts. Stored afterwards, a quick run could settle first and leave
  // pending set for good.
  presses.pending.store(press);
  spawn_detached([shell, platform = h.platform, latest = h.latest_capture, focus = h.overlay_focus_requested,
                  ticket = PressTicket{h.presses, press}, kept = h.kept] {
    overlay_capture(*shell, platform, latest, focus, /*hide_if_visible=*/false, ticket, kept);
  });
}

void window_hidden(const ShellHandles& h, std::string_view label) {
  // The label is tested first, so hiding another window doesn't end the recording. The exchange
  // makes sure the message is logged only when recording was really on.
  if (label != kMain || !h.hotkey_record_mode->exchange(false)) return;
  shell_log()->info("hotkey capture mode ended: the client window was hidden");
}

void apply_startup_hotkey(ShellPort& shell, const ShellHandles& h, const RegisteredHotkey& registered,
                          const HotkeyFailureNotice& tell) {
  auto log = shell_log();
  std::string text(kDefaultHotkey);
  // Settings that can't be read or aren't an object leave the default shortcut and the current
  // autostart value in force.
  if (auto settings = h.db->read_json("/config/settings.json"); settings && settings->is_object()) {
    if (auto it = settings->find("hotkey"); it != settings->end() && it->is_string()) {
      auto trimmed = ymradb::util::trim_unicode_space(it->get_ref<const std::string&>());
      if (!trimmed.empty()) text = std::string(trimmed);
    }
    // Only a real boolean is taken over. start_workers relies on this being done before
    // reconcile_autostart compares the value.
    if (auto it = settings->find("auto_start"); it != settings->end() && it->is_boolean())
      h.autostart_requested->store(it->get<bool>());
  }
  {
    std::lock_guard lock(h.hotkey_string->mutex);
    // Stored before parsing, so the string holds the configured shortcut even when it turns out
    // invalid or already taken.
    h.hotkey_string->value = text;
  }
  auto hotkey = parse_hotkey(text);
  if (!hotkey) {
    log->error("failed to parse global hotkey '{}': {}", text, hotkey.error());
    // The last argument is empty because at startup no earlier shortcut is left working.
    if (tell) tell(text, hotkey.error(), {});
    return;
  }
  if (auto r = shell.register_hotkey(*hotkey); !r) {
    log->error("failed to register global hotkey '{}': {} (another app may have claimed it)", text, r.error());
    if (tell) tell(text, r.error(), {});
    return;
  }
  log->info("global hotkey registered: {}", text);
  std::lock_guard lock(registered->mutex);
  registered->value = std::move(*hotkey);
}

void reconcile_autostart(ShellPort& shell, const ShellHandles& h) {
  const bool desired = h.autostart_requested->load();
  // A state that can't be read counts as off, so a wanted autostart is then applied again.
  const bool current = shell.autostart_enabled().value_or(false);
  if (desired == current) return;
  if (auto r = shell.set_autostart(desired); !r) {
    shell_log()->warn("failed to reconcile autostart at startup: {}", r.error());
    return;
  }
  shell_log()->info("autostart reconciled at startup: enabled={}", desired);
}

namespace {

// A worker: wait for the signal, run one pass, wait again, for the life of the process.
void start_worker(WakeSignalPtr signal, std::function<void()> pass) {
  spawn_detached([signal = std::move(signal), pass = std::move(pass)] {
    // One thread both waits and runs the pass, so two passes for the same signal never overlap.
    for (;;) {
      signal->wait();
      pass();
    }
  });
}

}  // namespace

RegisteredHotkey start_workers(const std::shared_ptr<ShellPort>& shell, const ShellHandles& h,
                               std::function<void()> spawn_restore_toast) {
  // The thread runs for the life of the process, so it captures the shell pointer and the handles
  // by value instead of referring to the caller's.
  start_worker(h.overlay_hide_requested,
               [shell, h, toast = std::move(spawn_restore_toast)] { overlay_hide_pass(*shell, h, toast); });
  start_worker(h.client_hide_requested, [shell] { client_hide_pass(*shell); });
  start_worker(h.client_show_requested, [shell] { client_show_pass(*shell); });
  start_worker(h.overlay_show_requested, [shell, h] {
    // The capture gets its own thread, so the worker is back at its wait at once. The empty ticket
    // means that hotkey presses don't cancel this run's operations.
    spawn_detached([shell, platform = h.platform, latest = h.latest_capture, focus = h.overlay_focus_requested,
                    kept = h.kept] {
      overlay_capture(*shell, platform, latest, focus, /*hide_if_visible=*/false, {}, kept);
    });
  });
  start_worker(h.overlay_edit_requested, [shell, h] { edit_handshake_pass(*shell, h); });
  start_worker(h.overlay_focus_requested, [shell] { overlay_focus_pass(*shell); });

  // What the first capture would make for itself is made now, off the main thread.
  spawn_detached([platform = h.platform] {
    auto started = Clock::now();
    // A capture requested meanwhile waits for this lock, so it doesn't overlap with the
    // preparation.
    std::lock_guard lock(platform->mutex);
    if (auto ready = platform->platform->prepare_held(); !ready)
      shell_log()->warn("could not prepare the capture: {}", ready.error().message);
    else
      shell_log()->info("capture timing: capture prepared {} ms", ms_since(started));
  });

  auto registered = std::make_shared<Guarded<std::optional<Hotkey>>>();
  auto tell = hotkey_failure_notifier(shell);
  // The startup shortcut is applied before the worker for changes exists, so the two can't
  // register at the same time.
  apply_startup_hotkey(*shell, h, registered, tell);
  start_worker(h.hotkey_changed, [shell, h, registered, tell] { hotkey_pass(*shell, h, registered, tell); });
  // Follows apply_startup_hotkey, which reads the wanted value from the settings, and precedes the
  // worker that applies later toggles.
  reconcile_autostart(*shell, h);
  start_worker(h.autostart_changed, [shell, h] { autostart_pass(*shell, h); });
  return registered;
}

void capture_at_start(const std::shared_ptr<ShellPort>& shell, WakeSignalPtr overlay_show_requested,
                      std::chrono::milliseconds delay) {
  spawn_detached([shell, signal = std::move(overlay_show_requested), delay] {
    std::this_thread::sleep_for(delay);
    // The client window's hide is posted before the signal wakes the worker that captures. The
    // delay passes on this thread, so the caller goes on at once.
    shell->post(kMain, WindowOp::hide());
    signal->notify();
  });
}

namespace {

// The program's notification with this body, no action yet.
Notification notification_of(const std::filesystem::path& executable, std::string body) {
  Notification n;
  n.app_name = std::string(kProductName);
  n.title = std::string(kProductName);
  n.body = std::move(body);
  n.icon = executable.filename().string();
  if (!executable.empty() && executable.has_parent_path()) {
    const auto folder = executable.parent_path().lexically_normal().string();
    // A program in /src/target/debug gets no app_id, while one in /usr/bin gets kIdentifier. An
    // empty path is accepted too and simply leaves app_id unset.
    if (!folder.ends_with("/target/debug") && !folder.ends_with("/target/release")) n.app_id = std::string(kIdentifier);
  }
  return n;
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace

Notification restore_notification(const std::filesystem::path& executable) {
  Notification n = notification_of(executable, "You just closed your session. Click here to restore it.");
  n.action = "restore";
  n.action_label = "Restore";
  return n;
}

Notification hotkey_failure_notification(const std::filesystem::path& executable, const std::string& text,
                                         const std::string& reason, const std::string& still) {
  // With "Ctrl+K", "already taken" and "Ctrl+J" the body reads: The shortcut Ctrl+K does nothing:
  // already taken. Ctrl+J still captures.
  return notification_of(executable, "The shortcut " + text + " does nothing: " + reason + ". " +
                                         (still.empty() ? "Record a shortcut again in Settings."
                                                        : still + " still captures."));
}

HotkeyFailureNotice hotkey_failure_notifier(std::shared_ptr<ShellPort> shell) {
  return [shell = std::move(shell)](const std::string& text, const std::string& reason, const std::string& still) {
    // The text is put together before the thread starts, because the string references end with
    // this call. Showing it there keeps startup and the hotkey worker from waiting on the
    // notification.
    spawn_detached([shell, n = hotkey_failure_notification(own_executable(), text, reason, still)] {
      if (auto shown = shell->notify(n); !shown) shell_log()->warn("failed to show the shortcut notification: {}", shown.error());
    });
  };
}

void restore_overlay(ShellPort& shell, const WakeSignalPtr& focus_requested, const std::shared_ptr<KeptOverlay>& kept) {
  if (!shell.has_window(kOverlay)) {
    shell_log()->warn("restore notification clicked, but overlay window was not found");
    return;
  }
  // Unlike a capture, this posts neither a new backdrop nor the script for a new one, so the
  // overlay comes back with what it held when it was hidden.
  present_overlay(shell);
  focus_requested->notify();
  shell.post(kOverlay, WindowOp::eval(std::string(kRestoreFocusScript)));
  if (kept) set_kept(shell, *kept, false);  // up again; a later Escape keeps it anew
}

void restore_toast_action(ShellPort& shell, const std::string& outcome, const WakeSignalPtr& focus_requested,
                          const std::shared_ptr<KeptOverlay>& kept) {
  // Only this outcome leaves the overlay hidden; any other one, "restore" included, brings it
  // back.
  if (outcome == "__closed") return;
  shell_log()->info("overlay restore notification activated via action {}", outcome);
  restore_overlay(shell, focus_requested, kept);
}

void show_restore_toast(ShellPort& shell, const WakeSignalPtr& focus_requested, const std::shared_ptr<KeptOverlay>& kept) {
  auto outcome = shell.notify(restore_notification(own_executable()));
  if (!outcome) {
    shell_log()->warn("failed to show overlay restore notification: {}", outcome.error());
    return;
  }
  restore_toast_action(shell, *outcome, focus_requested, kept);
}

std::function<void()> restore_toast_spawner(std::shared_ptr<ShellPort> shell, WakeSignalPtr focus_requested,
                                            std::shared_ptr<KeptOverlay> kept) {
  return [shell = std::move(shell), focus = std::move(focus_requested), kept = std::move(kept)] {
    // notify hands back what became of the notification, so it runs on its own thread and the hide
    // worker can serve the next signal.
    spawn_detached([shell, focus, kept] { show_restore_toast(*shell, focus, kept); });
  };
}

std::optional<std::expected<std::string, std::string>> worker_page_command(const ShellHandles& h,
                                                                          std::string_view window_label,
                                                                          std::string_view command) {
  // An empty optional means the command isn't handled here, which differs from the error given
  // when another window sends it.
  if (command != "overlay_restore") return std::nullopt;
  if (window_label != kOverlay) return std::unexpected("command overlay_restore is for the overlay window");
  // The flag is set before the signal, so the woken overlay_hide_pass finds it. Going through the
  // hide worker also puts the restore behind a hide that is still being carried out.
  h.kept->restore_requested.store(true);
  h.overlay_hide_requested->notify();
  return std::string("null");
}

void tray_menu_item(ShellPort& shell, const std::string& id, const std::function<void()>& quit, const ShellHandles* h) {
  if (id == "open") {
    shell_log()->info("tray: open client requested");
    bring_main_forward(shell);
  } else if (id == "restore" && h != nullptr) {
    // Checked at the click itself, since a new capture may have withdrawn the offer while the menu
    // was open.
    if (!h->kept->kept.load()) {
      shell_log()->info("tray: no closed capture to restore");
      return;
    }
    shell_log()->info("tray: restore last capture requested");
    restore_overlay(shell, h->overlay_focus_requested, h->kept);
  } else if (id == "quit") {
    shell_log()->info("quit requested from tray");
    quit();
  }
}

void tray_icon_double_click(ShellPort& shell) {
  if (shell.has_window(kMain)) bring_main_forward(shell);
}

}  // namespace tessivar::shell
