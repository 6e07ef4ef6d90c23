#pragma once
// A stand-in desktop notification server on the session bus: it records each notification and
// answers it with the action it was told to press (or closes it), as a user would.
#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/display/bus_service.h"

namespace tessivar::testing {

class NotificationServer {
 public:
  // `press`: the action to invoke on every notification; empty: dismiss it.
  explicit NotificationServer(std::string press) : press_(std::move(press)) {
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>"
        "<arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>";
    static const GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};
    service_ = std::make_unique<BusService>("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kXml,
                                            &vtable, this);
  }

  // From now on, presses `press` (empty: dismisses). The same server answers differently: a new
  // one under the same name is a new owner, which the program's bus proxy learns of only later.
  void answer_with(std::string press) {
    std::lock_guard l(mutex_);
    press_ = std::move(press);
  }

  // From now on, leaves each notification call unanswered until the server goes, as a daemon
  // that hangs does.
  void hold_calls() { hold_ = true; }

  // "title|body|actions...|desktop-entry" of each notification so far.
  std::vector<std::string> shown() {
    std::lock_guard l(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection* bus, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    const std::string name(method);
    if (name == "GetCapabilities") {
      const char* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
    } else if (name == "CloseNotification") {
      g_dbus_method_invocation_return_value(call, nullptr);
    } else if (name == "Notify") {
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      GVariant *actions, *hints;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      std::string text = std::string(summary) + "|" + body;
      gsize n = 0;
      const char** list = g_variant_get_strv(actions, &n);
      for (gsize i = 0; i < n; ++i) text += std::string("|") + list[i];
      g_free(list);
      const char* entry = nullptr;
      text += g_variant_lookup(hints, "desktop-entry", "&s", &entry) ? std::string("|") + entry : std::string("|-");
      g_variant_unref(actions);
      g_variant_unref(hints);
      const guint32 id = ++self->next_id_;
      std::string press;
      {
        std::lock_guard l(self->mutex_);
        self->shown_.push_back(text);
        press = self->press_;
        if (self->hold_) {
          self->held_.emplace_back(call);  // the call is ours to answer
          return;
        }
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
      if (!press.empty())
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", id, press.c_str()), nullptr);
      g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                    "NotificationClosed", g_variant_new("(uu)", id, press.empty() ? 2u : 3u), nullptr);
    }
  }

  struct Unref {
    void operator()(GDBusMethodInvocation* call) const { g_object_unref(call); }
  };

  std::string press_;  // under mutex_
  std::atomic<bool> hold_{false};
  std::vector<std::unique_ptr<GDBusMethodInvocation, Unref>> held_;  // released after the connection closed
  std::atomic<guint32> next_id_{0};
  std::mutex mutex_;
  std::vector<std::string> shown_;
  std::unique_ptr<BusService> service_;  // last: it stops before the state it reports into goes
};

}  // namespace tessivar::testing
