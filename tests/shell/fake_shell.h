/*
 * Stands in for the shell port in tests by turning the operations it is given into lines of text,
 * so a test can compare a whole sequence of calls with a list of strings. The public fields choose
 * what the queries answer and which requests fail. One mutex guards the recorded lines, the last
 * backdrop and the registered hotkeys, because capture threads post while the test reads; the
 * public fields lie outside it.
 */
#pragma once
// A shell port that records every call as text ("overlay:show", "register:control+KeyS").
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/shell/shell_port.h"

namespace tessivar::shell::testing {

class FakeShell final : public ShellPort {
 public:
  bool overlay = true;
  bool main = true;
  std::optional<bool> overlay_visible = false;
  std::set<std::string> taken_by_others;  // hotkey texts another program holds
  std::optional<std::string> autostart_error;

  bool has_window(std::string_view label) override { return label == kOverlay ? overlay : label == kMain ? main : false; }
  void post(std::string_view label, WindowOp op) override {
    // The check is asked at the moment of posting; an unwanted operation still leaves a line,
    // marked as dropped, and does not replace the last backdrop.
    if (op.wanted && !op.wanted()) {
      record(std::string(label) + ":" + describe(op) + " dropped");
      return;
    }
    if (op.kind == WindowOp::Kind::Backdrop) {
      // This lock has its own scope because record() below takes the same mutex, which is not
      // recursive.
      std::lock_guard l(mutex_);
      last_backdrop_ = op.backdrop;
    }
    record(std::string(label) + ":" + describe(op));
  }
  std::shared_ptr<const CaptureBackdrop> last_backdrop() {
    std::lock_guard l(mutex_);
    return last_backdrop_;
  }
  // Posting show or hide does not change this answer; a test sets it by hand.
  std::optional<bool> is_visible(std::string_view) override { return overlay_visible; }
  // Runs the function on the calling thread, so it has finished when this returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::expected<void, std::string> register_hotkey(const Hotkey& h) override {
    // Recorded before the outcome is known, so refused attempts show up in calls() too.
    record("register:" + hotkey_text(h));
    if (taken_by_others.contains(hotkey_text(h))) return std::unexpected("held by another client");
    std::lock_guard l(mutex_);
    if (!registered_.insert(hotkey_text(h)).second) return std::unexpected("already registered");
    return {};
  }
  std::expected<void, std::string> unregister_hotkey(const Hotkey& h) override {
    record("unregister:" + hotkey_text(h));
    std::lock_guard l(mutex_);
    if (registered_.erase(hotkey_text(h)) == 0) return std::unexpected("not registered");
    return {};
  }
  std::expected<bool, std::string> autostart_enabled() override { return autostart_; }
  std::expected<void, std::string> set_autostart(bool on) override {
    record(on ? "autostart:on" : "autostart:off");
    if (autostart_error) return std::unexpected(*autostart_error);
    autostart_ = on;
    return {};
  }

  void enable_tray_item(std::string_view id, bool enabled) override {
    record("tray:" + std::string(id) + (enabled ? "(on)" : "(off)"));
  }

  std::expected<std::string, std::string> notification_outcome = std::string("__closed");
  std::optional<std::string> dialog_answer;
  std::expected<std::string, std::string> notify(const Notification& n) override {
    record("notify:" + n.title + "|" + n.body + "|" + n.action + "|" + n.action_label + "|" + n.app_id.value_or("-"));
    return notification_outcome;
  }
  std::optional<std::string> pick_folder(const std::string& title) override {
    record("pick_folder:" + title);
    return dialog_answer;
  }
  std::optional<std::string> save_file(const std::string& title, const std::string& name) override {
    record("save_file:" + title + "|" + name);
    return dialog_answer;
  }

  std::vector<std::string> calls() {
    std::lock_guard l(mutex_);
    return calls_;
  }
  // Forgets the recorded lines only; registered hotkeys and the last backdrop stay.
  void clear() {
    std::lock_guard l(mutex_);
    calls_.clear();
  }
  std::set<std::string> registered() {
    std::lock_guard l(mutex_);
    return registered_;
  }
  bool autostart_ = false;

 private:
  void record(std::string s) {
    std::lock_guard l(mutex_);
    calls_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::shared_ptr<const CaptureBackdrop> last_backdrop_;
  std::set<std::string> registered_;
};

}  // namespace tessivar::shell::testing
