/*
 * Keeps one list of toolkit functions and expands it twice: here into the members of a table of
 * function pointers, and in the loader into the lookups that fill them. Callers reach the table
 * through desktop(), which asks load_desktop_libs() each time and gets the result of the first
 * call, so a failed load is not tried again. That load must have succeeded before desktop() is
 * used, because value() throws on an error. The toolkit headers supply types and declarations
 * only; naming a function inside decltype creates no reference for the linker to resolve.
 */
#pragma once
// The desktop libraries of the shell (GTK 3, AppIndicator, libnotify, WebKitGTK),
// opened when the shell starts rather than when the program does. Linking them would make every
// start load them and the ~150 libraries behind them (about 200 ms here), which --snap, the
// plug-in host and the windowless modes never use.
#include <expected>
#include <string>

#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

namespace tessivar::shell {

// To make another toolkit function callable, add its name here; the member and its lookup both
// follow from that. The name must be a real function declared by the headers above, not a macro,
// and one of the opened libraries or their dependencies must export it. A single name that is not
// found makes the whole load fail with "cannot load" and that name, so an entry that only newer
// libraries have shuts out older systems. Order only decides which missing name is reported first.
// Each line but the last needs its backslash, and a "//" comment inside the list would swallow the
// entries after it.
#define TESSIVAR_DESKTOP_FUNCTIONS(X) \
  X(app_indicator_new_with_path)                                               \
  X(app_indicator_set_menu)                                                    \
  X(app_indicator_set_status)                                                  \
  X(app_indicator_set_title)                                                   \
  X(cairo_create)                                                              \
  X(cairo_destroy)                                                             \
  X(cairo_image_surface_create)                                                \
  X(cairo_image_surface_create_for_data)                                       \
  X(cairo_paint)                                                               \
  X(cairo_restore)                                                             \
  X(cairo_save)                                                                \
  X(cairo_scale)                                                               \
  X(cairo_set_source_rgb)                                                      \
  X(cairo_set_source_surface)                                                  \
  X(cairo_surface_destroy)                                                     \
  X(cairo_surface_flush)                                                       \
  X(cairo_surface_get_type)                                                    \
  X(cairo_xlib_surface_create)                                                 \
  X(cairo_xlib_surface_get_drawable)                                           \
  X(cairo_translate)                                                           \
  X(gdk_device_get_position)                                                   \
  X(gdk_device_get_state)                                                      \
  X(gdk_display_get_default)                                                   \
  X(gdk_display_get_default_seat)                                              \
  X(gdk_display_get_monitor_at_point)                                          \
  X(gdk_event_free)                                                            \
  X(gdk_event_new)                                                             \
  X(gdk_event_set_device)                                                      \
  X(gdk_events_pending)                                                        \
  X(gdk_get_default_root_window)                                               \
  X(gdk_monitor_get_geometry)                                                  \
  X(gdk_pixbuf_new_from_data)                                                  \
  X(gdk_seat_get_pointer)                                                      \
  X(gdk_set_program_class)                                                     \
  X(gdk_window_add_filter)                                                     \
  X(gdk_window_get_device_position_double)                                     \
  X(gdk_window_create_similar_surface)                                         \
  X(gdk_window_get_display)                                                    \
  X(gdk_window_get_origin)                                                     \
  X(gdk_window_get_scale_factor)                                               \
  X(gdk_window_get_toplevel)                                                   \
  X(gdk_window_is_viewable)                                                    \
  X(gdk_window_remove_filter)                                                  \
  X(gdk_x11_display_error_trap_pop)                                            \
  X(gdk_x11_display_error_trap_pop_ignored)                                    \
  X(gdk_x11_display_error_trap_push)                                           \
  X(gdk_x11_display_get_xdisplay)                                              \
  X(gdk_x11_get_server_time)                                                   \
  X(gdk_x11_window_get_type)                                                   \
  X(gdk_x11_window_get_xid)                                                    \
  X(gtk_container_add)                                                         \
  X(gtk_css_provider_load_from_data)                                           \
  X(gtk_css_provider_new)                                                      \
  X(gtk_dialog_get_widget_for_response)                                        \
  X(gtk_dialog_run)                                                            \
  X(gtk_drawing_area_new)                                                      \
  X(gtk_file_chooser_add_filter)                                               \
  X(gtk_file_chooser_get_filename)                                             \
  X(gtk_file_chooser_native_new)                                               \
  X(gtk_file_chooser_set_current_name)                                         \
  X(gtk_file_filter_add_pattern)                                               \
  X(gtk_file_filter_new)                                                       \
  X(gtk_file_filter_set_name)                                                  \
  X(gtk_init_check)                                                            \
  X(gtk_menu_item_new_with_label)                                              \
  X(gtk_menu_new)                                                              \
  X(gtk_menu_shell_append)                                                     \
  X(gtk_message_dialog_format_secondary_text)                                  \
  X(gtk_message_dialog_new)                                                    \
  X(gtk_native_dialog_show)                                                    \
  X(gtk_overlay_add_overlay)                                                   \
  X(gtk_overlay_new)                                                           \
  X(gtk_style_context_add_provider)                                            \
  X(gtk_widget_destroy)                                                        \
  X(gtk_widget_event)                                                          \
  X(gtk_widget_get_allocated_height)                                           \
  X(gtk_widget_get_allocated_width)                                            \
  X(gtk_widget_get_scale_factor)                                               \
  X(gtk_widget_get_style_context)                                              \
  X(gtk_widget_get_visible)                                                    \
  X(gtk_widget_get_window)                                                     \
  X(gtk_widget_grab_focus)                                                     \
  X(gtk_widget_hide)                                                           \
  X(gtk_widget_queue_draw)                                                     \
  X(gtk_widget_realize)                                                        \
  X(gtk_widget_set_opacity)                                                    \
  X(gtk_widget_set_sensitive)                                                  \
  X(gtk_widget_set_size_request)                                               \
  X(gtk_widget_show)                                                           \
  X(gtk_widget_show_all)                                                       \
  X(gtk_window_deiconify)                                                      \
  X(gtk_window_fullscreen)                                                     \
  X(gtk_window_get_title)                                                      \
  X(gtk_window_is_active)                                                      \
  X(gtk_window_move)                                                           \
  X(gtk_window_new)                                                            \
  X(gtk_window_present)                                                        \
  X(gtk_window_present_with_time)                                              \
  X(gtk_window_resize)                                                         \
  X(gtk_window_set_decorated)                                                  \
  X(gtk_window_set_default_icon)                                               \
  X(gtk_window_set_default_size)                                               \
  X(gtk_window_set_geometry_hints)                                             \
  X(gtk_window_set_keep_above)                                                 \
  X(gtk_window_set_title)                                                      \
  X(gtk_window_unfullscreen)                                                   \
  X(notify_init)                                                               \
  X(notify_is_initted)                                                         \
  X(notify_notification_add_action)                                            \
  X(notify_notification_close)                                                 \
  X(notify_notification_new)                                                   \
  X(notify_notification_set_hint_string)                                       \
  X(notify_notification_show)                                                  \
  X(notify_uninit)                                                             \
  X(webkit_feature_get_identifier)                                             \
  X(webkit_feature_list_get)                                                   \
  X(webkit_feature_list_get_length)                                            \
  X(webkit_feature_list_unref)                                                 \
  X(webkit_navigation_action_get_request)                                      \
  X(webkit_navigation_policy_decision_get_navigation_action)                   \
  X(webkit_policy_decision_ignore)                                             \
  X(webkit_script_message_reply_return_error_message)                          \
  X(webkit_script_message_reply_return_value)                                  \
  X(webkit_script_message_reply_ref)                                           \
  X(webkit_script_message_reply_unref)                                         \
  X(webkit_settings_get_all_features)                                          \
  X(webkit_settings_set_enable_developer_extras)                               \
  X(webkit_settings_set_feature_enabled)                                       \
  X(webkit_settings_set_hardware_acceleration_policy)                          \
  X(webkit_uri_request_get_uri)                                                \
  X(webkit_user_content_manager_add_script)                                    \
  X(webkit_user_content_manager_new)                                           \
  X(webkit_user_content_manager_register_script_message_handler_with_reply)    \
  X(webkit_user_script_new)                                                    \
  X(webkit_user_script_unref)                                                  \
  X(webkit_web_context_new_with_website_data_manager)                          \
  X(webkit_web_view_evaluate_javascript)                                       \
  X(webkit_web_view_evaluate_javascript_finish)                                \
  X(webkit_web_view_get_settings)                                              \
  X(webkit_web_view_get_type)                                                  \
  X(webkit_web_view_get_uri)                                                   \
  X(webkit_web_view_load_uri)                                                  \
  X(webkit_web_view_set_background_color)                                      \
  X(webkit_website_data_manager_get_type)                                      \
  X(jsc_value_get_context)                                                     \
  X(jsc_value_is_object)                                                       \
  X(jsc_value_is_string)                                                       \
  X(jsc_value_is_undefined)                                                    \
  X(jsc_value_new_from_json)                                                   \
  X(jsc_value_new_null)                                                        \
  X(jsc_value_object_get_property)                                             \
  X(jsc_value_to_json)                                                         \
  X(jsc_value_to_string)

// The functions the shell calls, typed by the libraries' own declarations.
struct DesktopLibs {
// For gtk_widget_show this yields a member of type void (*)(GtkWidget*) with the same name,
// starting as null. The leading "::" picks the global C function; without it the name would refer
// to one thing in the type and to another once the member is declared, which C++ does not allow in
// a class. The types come from the headers at build time, whereas the loader finds functions by
// name alone, so nothing at run time compares a signature with the library that was opened. The
// headers must therefore describe the same library interface that the loader names.
#define TESSIVAR_DESKTOP_MEMBER(name) decltype(&::name) name = nullptr;
  // Because the members carry the names of the C functions, a call reads like the ordinary one
  // with desktop() in front, as in desktop().gtk_widget_show(widget). Leaving out that prefix
  // still compiles, since the headers declare the function, but it makes a direct reference that
  // the linker must satisfy, which is the dependency this table avoids. Plain Xlib functions such
  // as XGrabKey are called directly by the shell's key handling and have no entry here. The loader
  // returns the table's address only after every lookup has succeeded, so a caller that got it
  // need not test members for null.
  TESSIVAR_DESKTOP_FUNCTIONS(TESSIVAR_DESKTOP_MEMBER)
#undef TESSIVAR_DESKTOP_MEMBER
  // Deprecated in GTK 3, and still the one place that sees a key GTK is about to drop.
  using KeySnooper = gint (*)(GtkWidget* grab_widget, GdkEventKey* event, gpointer data);
  // Its type is written by hand instead of being taken from the header, so the deprecated
  // declaration is never named. It therefore stands outside the list, and the loader resolves it
  // with a line of its own; adding it to the list as well would declare the member twice. The
  // loader casts to whatever type stands here, so a mistake in it would go unnoticed until the
  // call. A snooper that returns nonzero stops GTK from handling the key any further. The table
  // holds no function to remove a snooper, so data must stay valid for as long as keys can arrive.
  guint (*gtk_key_snooper_install)(KeySnooper snooper, gpointer data) = nullptr;
};

// Opens the libraries once (they stay loaded); later calls return the same table or the same
// error.
std::expected<const DesktopLibs*, std::string> load_desktop_libs();

// The table, once load_desktop_libs() has succeeded.
inline const DesktopLibs& desktop() { return *load_desktop_libs().value(); }

// The toolkits' cast macros call type functions that are only loaded at run time; these plain
// casts stand in for them (every object cast here was made as that type).
template <typename T>
T* as(void* object) {
  // Nothing is checked, neither when compiling nor when running: a wrong T gives a pointer that
  // misreads the object, where the toolkits' macros would log a warning. T has to be named by the
  // caller, since it cannot be deduced from a void pointer. It may be the object's own type or one
  // of its ancestors, because a GObject instance begins with its parent's structure and so shares
  // its address; as<GtkWindow>(widget) suits a GtkWidget* that came from gtk_window_new. Null
  // stays null. A pointer to const does not convert to void*, so it is rejected at compile time.
  return static_cast<T*>(object);
}

}  // namespace tessivar::shell
