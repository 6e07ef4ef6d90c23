#pragma once
// A stand-in desktop service on the session bus, run on a thread of its own with its own main
// loop: one object at `path` with the interface of `xml`, answered through `vtable`, under the
// well-known `name`. Ready once constructed; gone once destroyed: it has a connection of its own,
// so a service started after it under the same name is the one the bus hands calls to. A service
// started while another holds the name takes it over at once, as a restarted desktop daemon does.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tessivar::testing {

class BusService {
 public:
  BusService(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable, gpointer data) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, name = std::string(name)] {  // a copy: released after this returns
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      // Not the process's shared session connection: a call still queued for an earlier service
      // keeps that one (and the name and object on it) alive after the earlier service's loop
      // has stopped, and the bus would go on handing calls to it, unanswered.
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      bus_ = g_dbus_connection_new_for_address_sync(
          address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      const guint object = g_dbus_connection_register_object(bus_, path, info->interfaces[0], vtable, data, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), 7u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 reply = 0;
      if (r != nullptr) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      owned_ = object != 0 && reply == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      {
        std::lock_guard l(m);
        ready = true;
        cv.notify_all();
      }
      g_main_loop_run(loop_);
      // Gone before the destructor returns: the bus has released the name when it answers.
      g_dbus_connection_unregister_object(bus_, object);
      r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                      nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready; });
    if (!owned_) ADD_FAILURE() << "could not serve " << name << " on the session bus";
  }
  ~BusService() {
    // Quit from within the loop: a quit that came before the loop began running would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

}  // namespace tessivar::testing
