#pragma once
// A stand-in desktop notification server on the session bus: it records each notification and
// answers it with the action it was told to press (or closes it), as a user would.
#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {

class NotificationServer {
 public:
  // `press`: the action to invoke on every notification; empty: dismiss it.
  explicit NotificationServer(std::string press) : press_(std::move(press)) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      static const char* kXml =
          "<node><interface name='org.freedesktop.Notifications'>"
          "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
          "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/><arg type='s'/>"
          "<arg type='as'/><arg type='a{sv}'/><arg type='i'/><arg type='u' direction='out'/></method>"
          "<method name='CloseNotification'><arg type='u'/></method>"
          "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
          "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable{&NotificationServer::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
      {
        std::lock_guard l(m);
        ready = true;
        cv.notify_all();
      }
      g_main_loop_run(loop_);
      g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready; });
  }
  ~NotificationServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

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
      {
        std::lock_guard l(self->mutex_);
        self->shown_.push_back(text);
      }
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", id));
      if (!self->press_.empty())
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", id, self->press_.c_str()), nullptr);
      g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                    "NotificationClosed", g_variant_new("(uu)", id, self->press_.empty() ? 2u : 3u),
                                    nullptr);
    }
  }

  std::string press_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<guint32> next_id_{0};
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

}  // namespace tessivar::testing
