#pragma once
// A stand-in StatusNotifier watcher and host on the session bus, as a desktop panel runs it: tray
// icons register with it, and the test then clicks them the way a panel does, through the item's
// own D-Bus interface and its menu's com.canonical.dbusmenu interface.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/shell/display/bus_service.h"

namespace tessivar::testing {

class TrayHost {
 public:
  TrayHost() {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    static const GDBusInterfaceVTable vtable{&TrayHost::on_call, &TrayHost::on_get, nullptr, {}};
    service_ = std::make_unique<BusService>("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kXml, &vtable,
                                            this);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  struct Item {
    std::string service;  // the bus name that registered
    std::string path;     // the item's object path
  };
  // The first item that registers, once it has.
  std::optional<Item> wait_for_item(std::chrono::seconds timeout) {
    std::unique_lock l(mutex_);
    if (!cv_.wait_for(l, timeout, [&] { return item_.has_value(); })) return std::nullopt;
    return item_;
  }

  // A call on the item (or its menu); the error text, or empty when it succeeded.
  static std::string call(const Item& item, const std::string& path, const char* interface, const char* method,
                          GVariant* params, GVariant** reply = nullptr) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus, item.service.c_str(), path.c_str(), interface, method, params,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (r == nullptr) {
      std::string text = error != nullptr ? error->message : "the call was refused";
      if (error != nullptr) g_error_free(error);
      return text;
    }
    if (reply != nullptr)
      *reply = r;
    else
      g_variant_unref(r);
    return {};
  }

  // A property of the item's org.kde.StatusNotifierItem interface, as text.
  static std::string property(const Item& item, const char* name) {
    GVariant* reply = nullptr;
    auto error = call(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), &reply);
    if (!error.empty()) return "error: " + error;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    const bool plain = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH);
    gchar* printed = plain ? nullptr : g_variant_print(inner, FALSE);
    std::string text = plain ? g_variant_get_string(inner, nullptr) : printed;
    g_free(printed);
    g_variant_unref(inner);
    g_variant_unref(reply);
    return text;
  }

  // The menu's entries as "id:label" in order, from the item's dbusmenu.
  static std::vector<std::pair<int, std::string>> menu(const Item& item) {
    std::vector<std::pair<int, std::string>> entries;
    const std::string path = property(item, "Menu");
    if (!g_variant_is_object_path(path.c_str())) return entries;
    GVariant* reply = nullptr;
    const char* props[] = {"label", nullptr};
    if (!call(item, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props), &reply)
             .empty())
      return entries;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint id = 0;
      GVariant* child_props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      child_props = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      entries.emplace_back(id, g_variant_lookup(child_props, "label", "&s", &label) ? label : "");
      g_variant_unref(child_props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  // Whether the menu entry with this label can be chosen (dbusmenu leaves out "enabled" when true).
  static bool enabled(const Item& item, const std::string& label) {
    const std::string path = property(item, "Menu");
    GVariant* reply = nullptr;
    const char* props[] = {"label", "enabled", nullptr};
    if (!call(item, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props), &reply).empty())
      return false;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    bool found = false, on = false;
    for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* child_props = g_variant_get_child_value(child, 1);
      const char* text = nullptr;
      if (g_variant_lookup(child_props, "label", "&s", &text) && label == text) {
        found = true;
        gboolean value = TRUE;
        on = !g_variant_lookup(child_props, "enabled", "b", &value) || value;
      }
      g_variant_unref(child_props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return found && on;
  }

  // Clicks the menu entry with this label; the error text, or empty.
  static std::string click(const Item& item, const std::string& label) {
    for (auto& [id, text] : menu(item)) {
      if (text != label) continue;
      return call(item, property(item, "Menu"), "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    }
    return "no menu entry " + label;
  }

 private:
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* what = nullptr;
      g_variant_get(params, "(&s)", &what);
      // An item names either its object path (on the sender) or a bus name (at the usual path).
      Item item = what[0] == '/' ? Item{sender, what} : Item{what, "/StatusNotifierItem"};
      {
        std::lock_guard l(self->mutex_);
        if (!self->item_) self->item_ = item;
        self->cv_.notify_all();
      }
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    const std::string name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard l(self->mutex_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    if (self->item_) g_variant_builder_add(&b, "s", (self->item_->service + self->item_->path).c_str());
    return g_variant_builder_end(&b);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Item> item_;
  std::unique_ptr<BusService> service_;  // last: it stops before the state it reports into goes
};

}  // namespace tessivar::testing
