#pragma once
// A stand-in desktop service on the session bus, run on a thread of its own with its own main
// loop: one object at `path` with the interface of `xml`, answered through `vtable`, under the
// well-known `name`. Ready once constructed; gone once destroyed.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessivar::testing {

class BusService {
 public:
  BusService(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable, gpointer data) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      g_dbus_connection_register_object(bus_, path, info->interfaces[0], vtable, data, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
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
  ~BusService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace tessivar::testing
