#include "src/shell/gtk_shell.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Project headers first: Xlib (through gdkx.h) defines macros such as Status and None.
#include "src/shell/commands.h"
#include "src/shell/workers.h"
#include "ymradb/util/log.h"

#include "src/app/capture.h"
#include "src/shell/context.h"
#include "src/shell/global_keys.h"
#include "src/shell/icon.h"

#include "src/shell/desktop_libs.h"

namespace tessivar::shell {

namespace {

std::shared_ptr<spdlog::logger> shell_log() {
  static auto l = ymradb::log::get("tessivar");
  return l;
}

constexpr const char* kContextMenuBlocker =
    "window.addEventListener('contextmenu', function(e){e.preventDefault();}, {capture:true});";

// "http://127.0.0.1:9500" -> true for that origin and the paths below it.
bool same_origin(const std::string& base_url, const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u == base_url || (u.starts_with(base_url) && (u[base_url.size()] == '/' || u[base_url.size()] == '?' ||
                                                       u[base_url.size()] == '#'));
}

std::string js_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

// WebKit's memory pressure monitor wakes a thread of this process every one to five seconds to
// read /proc/meminfo, and has each web process read its /proc/self/smaps every 30 s: with the
// windows hidden, that is nearly all the program does. The two pages are our own and small, so
// it is turned off, unless the user has set the variable. WebKit reads it once, when the web
// context is made; it is set here, before the server's threads exist (adding a variable may move
// the environment), and taken away once the context is made, so the programs this one starts
// (a browser, a delivery command) keep their own monitor.
constexpr const char* kMemoryMonitorOff = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";

// Where GL is software (no GPU render node, as on many virtual machines and remote desktops),
// WebKit's GPU painting compiles every new kind of Skia draw into a shader through llvmpipe: the
// client window's first paint spent about half a second of CPU on that, and its web process held
// some 55 MB more. There the web processes paint on the CPU, and still composite with GL, unless
// the user has set the variable. It stays set, so a web process started again later paints the
// same way (a program started from here runs on the same GPU-less machine).
constexpr const char* kSkiaCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The pages' script heaps are a few MB. JavaScriptCore marks them with a helper thread per core,
// and the helpers spun waiting for work on heaps that small: the collections of the client's
// first seconds were the largest part of its CPU. The web processes mark on one thread unless
// the user has set the variable; it stays set, as the one above.
constexpr const char* kGcMarkers = "JSC_numberOfGCMarkers";

// Where GL is software, the only GL drawing left in the web processes is the client's eye, a
// square of some 50 pixels. llvmpipe split each of its draws among a thread per core and woke
// them all, about 90 futex calls a frame, a fifth of the web process's CPU in a blink. There it
// draws on the page's own thread, unless the user has set the variable; it stays set, as above.
constexpr const char* kLlvmpipeThreads = "LP_NUM_THREADS";
// glibc raises its threshold for serving an allocation with its own mapping to the largest block
// freed so far: after the first screen-sized canvas was let go, every later one came from the heap
// and the threads' arenas, which kept the freed megabytes for good (the overlay's web process grew
// by some 50 MB of heap in its first captures). A fixed threshold keeps blocks of 4 MiB and more
// in mappings of their own, given back when freed. The web processes take it from the environment,
// unless the user has set glibc's tunables; it stays set, as the ones above.
constexpr const char* kGlibcTunables = "GLIBC_TUNABLES";
constexpr int kMmapThreshold = 4 << 20;

// Sets one of WebKit's named features on a view's settings; nothing when this WebKit has none by
// that name.
void set_feature(WebKitWebView* view, std::string_view identifier, bool enabled) {
  WebKitFeatureList* features = desktop().webkit_settings_get_all_features();
  for (gsize i = 0; i < desktop().webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = desktop().webkit_feature_list_get(features, i);
    if (identifier != desktop().webkit_feature_get_identifier(feature)) continue;
    desktop().webkit_settings_set_feature_enabled(desktop().webkit_web_view_get_settings(view), feature, enabled);
    break;
  }
  desktop().webkit_feature_list_unref(features);
}

bool software_gl() {
  if (const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE"); forced != nullptr && *forced != '\0' &&
                                                                 std::string_view(forced) != "0")
    return true;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return false;
  return true;
}

}  // namespace

struct GtkShell::Impl {
  struct Window {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string label;
    unsigned held_buttons = 0;  // bit b-1: button b went down in the view and has not come up
    std::chrono::steady_clock::time_point cursor_moved;  // a cursor call last found a new answer
    std::string uri;                                     // the page it loads at start
    std::chrono::steady_clock::time_point reloaded;      // after its web process ended, last
    bool load_wanted = false;  // its page is to be loaded, in turn (see load_pages)
    bool navigating = false;   // a load asked of it has not begun in the web process yet
    Impl* owner = nullptr;
    // The latest keys the view was given (which it hands to its page), to know one of them when
    // the view gives it back to the window.
    struct Key {
      GdkEventType type;
      guint32 time;
      guint16 keycode;
      bool operator==(const Key&) const = default;
    };
    std::deque<Key> keys_given;
    bool keys_given_back = false;  // a key is being given back to the view here
  };

  GtkShell* owner = nullptr;
  ShellContext shell_context;
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  bool memory_monitor_variable_set = false;  // by this program, to be taken away again
  bool software_gl = false;                   // no GPU render node: GL is emulated on the CPU
  std::map<std::string, Window, std::less<>> windows;
  std::string base_url;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  // The overlay's native picture of the capture. A new capture is made the X window's background
  // before the window maps, so the server itself paints it the moment the window appears, and it
  // is painted beneath the page and over it until the page has the capture in its own canvas and
  // has drawn a frame since. The web view's own picture is never trusted before that: after a
  // hide it still holds its last frame (the previous capture, or nothing at all) and may draw it
  // once more, whatever the page has done since.
  struct Backdrop {
    GtkWidget* area = nullptr;  // beneath the page
    std::shared_ptr<const CaptureBackdrop> frame;
    cairo_surface_t* surface = nullptr;  // the frame, in the X server when it could be put there
    bool drawn = false;                  // the frame's timing line is written
    bool covered = false;                // the frame is painted over the page
    bool uncover_on_view_draw = false;   // the page has the capture: uncover at its next frame
    std::uint64_t generation = 0;        // one per backdrop set
    std::uint64_t armed = 0;             // the generation whose capture hook the page has run
    bool foreign = false;                // the surface is the capturer's own pixmap, not a copy
  } backdrop;

  AppIndicator* indicator = nullptr;
  GDBusConnection* bus = nullptr;  // the session bus the tray answers on
  std::function<void(const Hotkey&)> hotkey_handler;
  std::function<void(std::string_view)> hidden_handler;
  GtkShell::PageCommandHandler page_command_handler;
  std::map<std::string, GtkWidget*, std::less<>> tray_items;
  GlobalKeys global_keys{[this](const Hotkey& pressed) {
    if (hotkey_handler) hotkey_handler(pressed);
  }};
  UrlLauncher url_launcher = launch_with_xdg_open;

  void enqueue(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(fn));
    if (drain_scheduled) return;
    drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }

  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(self->queue_mutex);
      tasks.swap(self->queue);
      self->drain_scheduled = false;
    }
    for (auto& t : tasks) t();
    return G_SOURCE_REMOVE;
  }

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }

  void apply(Window& w, const WindowOp& op) {
    using K = WindowOp::Kind;
    const int scale = std::max(1, desktop().gtk_widget_get_scale_factor(as<GtkWidget>(w.window)));
    switch (op.kind) {
      case K::Unminimize: desktop().gtk_window_deiconify(w.window); break;
      case K::Show: desktop().gtk_widget_show(as<GtkWidget>(w.window)); break;
      case K::Hide:
        hide(w);
        if (hidden_handler) hidden_handler(w.label);
        if (&w == overlay_window()) drop_backdrop();
        break;
      case K::Focus: focus(w); break;
      case K::AlwaysOnTop: desktop().gtk_window_set_keep_above(w.window, op.flag); break;
      case K::Fullscreen:
        if (op.flag)
          desktop().gtk_window_fullscreen(w.window);
        else
          desktop().gtk_window_unfullscreen(w.window);
        break;
      case K::Position: desktop().gtk_window_move(w.window, op.x / scale, op.y / scale); break;
      case K::Size:
        desktop().gtk_window_resize(w.window, std::max(1, static_cast<int>(op.width) / scale),
                          std::max(1, static_cast<int>(op.height) / scale));
        break;
      case K::Eval:
        if (&w == overlay_window() && backdrop.covered && op.script == kCaptureReadyScript) {
          // A frame the page reports after this hook has run is one of this capture.
          auto* armed = new std::pair<Impl*, std::uint64_t>(this, backdrop.generation);
          desktop().webkit_web_view_evaluate_javascript(w.view, op.script.c_str(), static_cast<gssize>(op.script.size()),
                                                        nullptr, nullptr, nullptr, &Impl::on_capture_hook_ran, armed);
          break;
        }
        desktop().webkit_web_view_evaluate_javascript(w.view, op.script.c_str(), static_cast<gssize>(op.script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        break;
      case K::Backdrop: set_backdrop(op.backdrop); break;
    }
  }

  Window* overlay_window() { return find(kOverlay); }

  static void on_capture_hook_ran(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::pair<Impl*, std::uint64_t>> armed(static_cast<std::pair<Impl*, std::uint64_t>*>(data));
    GError* error = nullptr;
    if (JSCValue* value = desktop().webkit_web_view_evaluate_javascript_finish(as<WebKitWebView>(view), result, &error))
      g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    auto& b = armed->first->backdrop;
    if (b.generation == armed->second) b.armed = armed->second;
  }

  // X errors of requests made while it lives are the caller's to expect, not the toolkit's (which
  // would end the program): requests that name a pixmap of another connection, which may be gone.
  class ForeignTrap {
   public:
    explicit ForeignTrap(GdkDisplay* display) : display_(display) {
      if (display_ != nullptr) desktop().gdk_x11_display_error_trap_push(display_);
    }
    ~ForeignTrap() {
      if (display_ != nullptr) desktop().gdk_x11_display_error_trap_pop_ignored(display_);
    }
    ForeignTrap(const ForeignTrap&) = delete;
    ForeignTrap& operator=(const ForeignTrap&) = delete;

   private:
    GdkDisplay* display_;
  };

  GdkDisplay* foreign_display() const {
    return backdrop.foreign ? desktop().gdk_display_get_default() : nullptr;
  }

  void release_backdrop_frame() {
    auto& b = backdrop;
    if (b.surface != nullptr) {
      ForeignTrap trap(foreign_display());
      desktop().cairo_surface_destroy(b.surface);
    }
    b.surface = nullptr;
    b.foreign = false;
    b.frame.reset();
  }

  struct FrameSurface {
    cairo_surface_t* surface = nullptr;
    bool foreign = false;
  };

  // The frame as a surface of the window's kind (a pixmap in the X server, painted from there
  // with no more copies through the socket), or a plain image surface where that cannot be made.
  // A frame the server holds already is shown from there as it is: a copy would cost the server
  // a pass over every pixel before the window may map. Where the window cannot take it as it is
  // (another depth, a scaled window) it is copied. Null when the server's copy is gone.
  static FrameSurface frame_surface(GtkWidget* window, const CaptureBackdrop& frame) {
    const int w = static_cast<int>(frame.width);
    const int h = static_cast<int>(frame.height);
    GdkWindow* gdk = desktop().gtk_widget_get_window(window);
    const bool x11 = gdk != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(gdk, desktop().gdk_x11_window_get_type());
    // A window scaled by the toolkit takes surfaces in its own units, not the capture's pixels.
    const bool unscaled = x11 && desktop().gdk_window_get_scale_factor(gdk) == 1;
    if (frame.server_copy != 0) {
      if (!x11) return {};
      GdkDisplay* display = desktop().gdk_window_get_display(gdk);
      ::Display* dpy = desktop().gdk_x11_display_get_xdisplay(display);
      const auto pixmap = static_cast<::Drawable>(frame.server_copy);
      desktop().gdk_x11_display_error_trap_push(display);
      ::Window root = 0;
      int x = 0, y = 0;
      unsigned pw = 0, ph = 0, border = 0, pixmap_depth = 0, window_depth = 0;
      const bool there = XGetGeometry(dpy, pixmap, &root, &x, &y, &pw, &ph, &border, &pixmap_depth) != 0;
      XGetGeometry(dpy, desktop().gdk_x11_window_get_xid(gdk), &root, &x, &y, &pw, &ph, &border, &window_depth);
      cairo_surface_t* source =
          desktop().cairo_xlib_surface_create(dpy, pixmap, DefaultVisual(dpy, DefaultScreen(dpy)), w, h);
      if (!there || desktop().gdk_x11_display_error_trap_pop(display) != 0) {
        shell_log()->warn("the server's copy of capture {} was gone before the overlay took it", frame.capture_id);
        ForeignTrap trap(display);
        desktop().cairo_surface_destroy(source);
        return {};
      }
      if (unscaled && pixmap_depth == window_depth) return {source, true};
      cairo_surface_t* target = unscaled ? desktop().gdk_window_create_similar_surface(gdk, CAIRO_CONTENT_COLOR, w, h)
                                         : desktop().cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
      ForeignTrap trap(display);
      copy_surface(source, target);
      desktop().cairo_surface_destroy(source);  // the pixmap it shows stays its owner's
      return {target, false};
    }
    cairo_surface_t* source = desktop().cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(frame.pixels.data())), CAIRO_FORMAT_RGB24, w, h,
        w * 4);
    cairo_surface_t* target = unscaled ? desktop().gdk_window_create_similar_surface(gdk, CAIRO_CONTENT_COLOR, w, h)
                                       : desktop().cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    copy_surface(source, target);
    desktop().cairo_surface_destroy(source);  // the pixels stay their owner's
    return {target, false};
  }

  static void copy_surface(cairo_surface_t* source, cairo_surface_t* target) {
    cairo_t* cr = desktop().cairo_create(target);
    desktop().cairo_set_source_surface(cr, source, 0, 0);
    desktop().cairo_paint(cr);
    desktop().cairo_destroy(cr);
    desktop().cairo_surface_flush(target);  // sent now, before the window that shows it maps
  }

  // The X window's background: what the server paints where the window shows before the program
  // has drawn it (on map, above all). The capture when it is in the server; otherwise none, which
  // leaves the screen as it is there. The server keeps a background pixmap for as long as the
  // window uses it, whoever frees it meanwhile.
  void set_window_background(Window& w) {
    GdkWindow* gdk = desktop().gtk_widget_get_window(as<GtkWidget>(w.window));
    if (gdk == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(gdk, desktop().gdk_x11_window_get_type())) return;
    ::Pixmap pixmap = 0;  // None
    const auto& b = backdrop;
    if (b.surface != nullptr && desktop().cairo_surface_get_type(b.surface) == CAIRO_SURFACE_TYPE_XLIB)
      pixmap = desktop().cairo_xlib_surface_get_drawable(b.surface);
    ::Display* dpy = desktop().gdk_x11_display_get_xdisplay(desktop().gdk_window_get_display(gdk));
    ForeignTrap trap(foreign_display());
    XSetWindowBackgroundPixmap(dpy, desktop().gdk_x11_window_get_xid(gdk), pixmap);
  }

  void set_backdrop(std::shared_ptr<const CaptureBackdrop> frame) {
    auto& b = backdrop;
    Window* w = overlay_window();
    if (b.area == nullptr || w == nullptr) return;
    release_backdrop_frame();
    ++b.generation;
    b.drawn = false;
    b.uncover_on_view_draw = false;
    GtkWidget* window = as<GtkWidget>(w->window);
    if (frame && (!frame->pixels.empty() || frame->server_copy != 0)) {
      desktop().gtk_widget_realize(window);  // realized at start: nothing to do here
      b.frame = std::move(frame);
      auto made = frame_surface(window, *b.frame);
      b.surface = made.surface;
      b.foreign = made.foreign;
    }
    set_window_background(*w);
    b.covered = b.surface != nullptr;
    desktop().gtk_widget_queue_draw(window);
    if (!b.covered) return;
    // A page that never reports (it failed to load, say) is shown all the same after a while.
    schedule_uncover(kPageReportWait);
  }

  static constexpr guint kPageReportWait = 5000;  // ms
  // How long a page that has the capture may take to draw a frame before it is shown anyway.
  static constexpr guint kPageFrameWait = 100;  // ms

  void schedule_uncover(guint ms) {
    auto* late = new std::pair<Impl*, std::uint64_t>(this, backdrop.generation);
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &Impl::on_uncover_due, late,
                       [](gpointer p) { delete static_cast<std::pair<Impl*, std::uint64_t>*>(p); });
  }

  static gboolean on_uncover_due(gpointer data) {
    auto* late = static_cast<std::pair<Impl*, std::uint64_t>*>(data);
    Impl* self = late->first;
    const auto& b = self->backdrop;
    if (b.generation == late->second && b.covered) {
      if (!b.uncover_on_view_draw)
        shell_log()->warn("overlay page reported no frame of the capture within {} ms; showing it as it is", kPageReportWait);
      self->uncover();
    }
    return G_SOURCE_REMOVE;
  }

  // The page is seen from here on. The capture stays beneath it while the overlay is up: a frame
  // of the page still without its canvas (WebKit may draw one more) shows the capture through.
  void uncover() {
    auto& b = backdrop;
    if (!b.covered) return;
    b.covered = false;
    b.uncover_on_view_draw = false;
    if (b.frame) shell_log()->info("capture timing: overlay page shown {} ms", since(b.frame->requested));
    if (Window* w = overlay_window()) desktop().gtk_widget_queue_draw(as<GtkWidget>(w->window));
  }

  // Once the overlay is off the screen its picture of the capture goes (the next capture brings
  // its own).
  void drop_backdrop() {
    auto& b = backdrop;
    b.covered = false;
    b.uncover_on_view_draw = false;
    if (b.surface == nullptr && !b.frame) return;
    release_backdrop_frame();
    desktop().gtk_widget_queue_draw(b.area);
  }

  static long long since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  }

  // The page reports a frame of the capture whose hook it has run: with `background`, the capture
  // is in its own canvas. The web view draws what it last had from the page, which may still
  // be older than the report: the page is uncovered at the view's next frame (or shortly after,
  // should it draw none).
  void page_painted(bool background) {
    auto& b = backdrop;
    if (overlay_window() == nullptr || b.armed != b.generation) return;  // a report of an earlier capture
    if (b.frame) shell_log()->info("capture timing: overlay page painted (background={}) {} ms", background, since(b.frame->requested));
    if (!background || !b.covered || b.uncover_on_view_draw) return;
    b.uncover_on_view_draw = true;
    schedule_uncover(kPageFrameWait);
  }

  static gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->backdrop.uncover_on_view_draw) self->uncover();  // this very frame shows the page
    return FALSE;
  }

  // The capture fitted into the window as the page fits it (scaled to fit, centred, on the page's
  // background colour).
  void paint_frame(GtkWidget* widget, cairo_t* cr) {
    auto& b = backdrop;
    const double W = desktop().gtk_widget_get_allocated_width(widget);
    const double H = desktop().gtk_widget_get_allocated_height(widget);
    desktop().cairo_set_source_rgb(cr, 0x0d / 255.0, 0x11 / 255.0, 0x17 / 255.0);
    desktop().cairo_paint(cr);
    if (b.surface == nullptr || W <= 0 || H <= 0) return;
    const double iw = b.frame->width;
    const double ih = b.frame->height;
    const double scale = std::min(W / iw, H / ih);
    ForeignTrap trap(foreign_display());
    desktop().cairo_save(cr);
    desktop().cairo_translate(cr, (W - iw * scale) / 2, (H - ih * scale) / 2);
    desktop().cairo_scale(cr, scale, scale);
    desktop().cairo_set_source_surface(cr, b.surface, 0, 0);
    desktop().cairo_paint(cr);
    desktop().cairo_restore(cr);
    if (!b.drawn) {
      b.drawn = true;
      shell_log()->info("capture timing: overlay drawn {} ms (id={})", since(b.frame->requested), b.frame->capture_id);
    }
  }

  static gboolean on_backdrop_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    static_cast<Impl*>(data)->paint_frame(widget, cr);
    return FALSE;
  }

  // Runs after the window and everything in it is drawn: the cover over the page.
  static gboolean on_cover_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->backdrop.covered) self->paint_frame(widget, cr);
    return FALSE;
  }

  // Presenting a window maps it: a hidden one stays hidden (a focus request that comes after the
  // window was taken away again, by a later shortcut press, say).
  static void focus(Window& w) {
    if (!desktop().gtk_widget_get_visible(as<GtkWidget>(w.window))) return;
    GdkWindow* gdk = desktop().gtk_widget_get_window(as<GtkWidget>(w.window));
    if (gdk != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(gdk, desktop().gdk_x11_window_get_type()))
      desktop().gtk_window_present_with_time(w.window, desktop().gdk_x11_get_server_time(gdk));
    else
      desktop().gtk_window_present(w.window);
  }

  // A window hidden while a button is held never sees that button come up: X gives the release
  // to the window below. The page would then take the button as still down, and the next press
  // on the shown window would not be a press to it (no pointerdown). The view gets the release
  // here instead, where the pointer is.
  static void release_held_buttons(Window& w) {
    if (w.held_buttons == 0) return;
    GtkWidget* view = as<GtkWidget>(w.view);
    GdkWindow* gdk = desktop().gtk_widget_get_window(view);
    if (gdk == nullptr) {
      w.held_buttons = 0;
      return;
    }
    GdkDevice* pointer =
        desktop().gdk_seat_get_pointer(desktop().gdk_display_get_default_seat(desktop().gdk_window_get_display(gdk)));
    double x = 0, y = 0;
    GdkModifierType mask{};
    if (pointer != nullptr) desktop().gdk_window_get_device_position_double(gdk, pointer, &x, &y, &mask);
    int ox = 0, oy = 0;
    desktop().gdk_window_get_origin(gdk, &ox, &oy);
    const unsigned held = w.held_buttons;
    for (guint button = 1; button <= 5; ++button) {
      if ((held & (1u << (button - 1))) == 0) continue;
      GdkEvent* ev = desktop().gdk_event_new(GDK_BUTTON_RELEASE);
      ev->button.window = static_cast<GdkWindow*>(g_object_ref(gdk));
      ev->button.send_event = TRUE;
      ev->button.time = GDK_CURRENT_TIME;
      ev->button.x = x;
      ev->button.y = y;
      ev->button.x_root = ox + x;
      ev->button.y_root = oy + y;
      ev->button.button = button;
      ev->button.state = static_cast<GdkModifierType>(mask | (GDK_BUTTON1_MASK << (button - 1)));
      if (pointer != nullptr) desktop().gdk_event_set_device(ev, pointer);
      desktop().gtk_widget_event(view, ev);
      desktop().gdk_event_free(ev);
    }
    w.held_buttons = 0;
  }

  static void hide(Window& w) {
    release_held_buttons(w);
    desktop().gtk_widget_hide(as<GtkWidget>(w.window));
  }

  static gboolean on_view_button(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The overlay's page hears of each press and release before the view queues it: its keys
    // wait for them (WebKit sends a key at once, while mouse events wait on a busy page).
    if (w->label == kOverlay && e->button >= 1 && e->button <= 3 &&
        (e->type == GDK_BUTTON_PRESS || e->type == GDK_BUTTON_RELEASE))
      desktop().webkit_web_view_evaluate_javascript(w->view, kButtonGivenScript.data(),
                                                    static_cast<gssize>(kButtonGivenScript.size()), nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
    if (e->button >= 1 && e->button <= 5) {
      const unsigned bit = 1u << (e->button - 1);
      if (e->type == GDK_BUTTON_PRESS) w->held_buttons |= bit;
      if (e->type == GDK_BUTTON_RELEASE) w->held_buttons &= ~bit;
    }
    return FALSE;
  }

  static constexpr std::size_t kKeysKept = 16;

  static gboolean on_view_key(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->keys_given_back) return FALSE;
    w->keys_given.push_back({e->type, e->time, e->hardware_keycode});
    if (w->keys_given.size() > kKeysKept) w->keys_given.pop_front();
    return FALSE;
  }

  // The view hands each key to its page and, when the page leaves it, gives it back to the window
  // and takes the view's next key for that one. A key given back once the window is hidden is
  // dropped by GTK before it reaches the view: the view would then take the first key of the
  // window shown again for it, and the page would never see that key. It is given to the view
  // here instead, which then goes back to handing its keys to the page.
  static gint on_key_snoop(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (e->window == nullptr || desktop().gdk_window_is_viewable(e->window)) return FALSE;
    GdkWindow* top = desktop().gdk_window_get_toplevel(e->window);
    for (auto& [label, w] : self->windows) {
      if (w.view == nullptr || desktop().gtk_widget_get_window(as<GtkWidget>(w.window)) != top) continue;
      const Window::Key key{e->type, e->time, e->hardware_keycode};
      const auto given = std::ranges::find(w.keys_given, key);
      if (given == w.keys_given.end()) return FALSE;  // one the page never had: dropped as GTK does
      w.keys_given.erase(given);
      w.keys_given_back = true;
      gboolean handled = FALSE;
      g_signal_emit_by_name(w.view, e->type == GDK_KEY_PRESS ? "key-press-event" : "key-release-event", e, &handled);
      w.keys_given_back = false;
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    hide(*w);  // a close request only hides: the page stays alive
    if (auto& told = w->owner->hidden_handler) told(w->label);
    return TRUE;
  }

  // The two pages share a web process, and its loads of pages of one site must not begin
  // together. WebKit lets a page's navigation go ahead once the network process has been told
  // the page's site may use its cookies, but it tells it only for the first page of a site in a
  // process and lets the second go at once, before that word has arrived: a busy network process
  // then takes the second page's request first and has the web process ended as a rogue. It
  // ends with a reason WebKit reports to no one, and neither page loads. So the overlay's page
  // is loaded first and the client's once the overlay's navigation has begun, which WebKit
  // allows only after the network process answered.
  void load_pages() {
    Window* overlay = overlay_window();
    if (overlay != nullptr && overlay->load_wanted) {
      overlay->load_wanted = false;
      overlay->navigating = true;
      desktop().webkit_web_view_load_uri(overlay->view, overlay->uri.c_str());
    }
    if (overlay != nullptr && overlay->navigating) return;
    for (auto& [label, w] : windows) {
      if (&w == overlay || !w.load_wanted) continue;
      w.load_wanted = false;
      desktop().webkit_web_view_load_uri(w.view, w.uri.c_str());
    }
  }

  // The overlay's navigation began (or ended already, or failed): the client's page may load.
  static void on_overlay_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (Window* overlay = self->overlay_window(); overlay != nullptr && overlay->navigating) {
      overlay->navigating = false;
      self->load_pages();
    }
  }
  static gboolean on_overlay_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar*, GError*, gpointer data) {
    on_overlay_load_changed(view, event, data);
    return FALSE;
  }

  // Both pages live in one web process: when it ends (a crash, out of memory) they are loaded
  // again, in a new one. Not when it ends again within a short while, which a page that crashes
  // it at once would repeat forever.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // The navigation under way, if any, went with the process.
    if (Window* overlay = w->owner->overlay_window()) overlay->navigating = false;
    const auto now = std::chrono::steady_clock::now();
    if (w->reloaded != std::chrono::steady_clock::time_point{} && now - w->reloaded < std::chrono::seconds(30)) {
      shell_log()->error("the {} page's web process ended again; the page is not loaded again", w->label);
      return;
    }
    w->reloaded = now;
    shell_log()->warn("the {} page's web process ended ({}); loading the page again", w->label,
                      reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    w->load_wanted = true;
    // Every page of the process hears of its end before the loop goes on: they load in turn after.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer impl) {
          static_cast<Impl*>(impl)->load_pages();
          return G_SOURCE_REMOVE;
        },
        w->owner, nullptr);
  }

  static gboolean on_overlay_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->backdrop.frame) shell_log()->info("capture timing: overlay mapped {} ms", since(self->backdrop.frame->requested));
    return FALSE;
  }

  static gboolean on_overlay_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    shell_log()->info("overlay native focus event");
    const std::string script(kNativeFocusScript);
    desktop().webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return FALSE;
  }

  // Pages of the shell stay on the local server: anything else is refused here (external links
  // go through the open_external_url command), so the launch secret never meets a foreign page.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action = desktop().webkit_navigation_policy_decision_get_navigation_action(as<WebKitNavigationPolicyDecision>(decision));
    WebKitURIRequest* request = desktop().webkit_navigation_action_get_request(action);
    const char* uri = desktop().webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin(self->base_url, uri)) return FALSE;
    desktop().webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  struct MessageContext {
    Impl* impl;
    Window* window;
  };

  // Where the pointer is for a command of `window`'s page.
  static std::expected<PointerSample, std::string> sample_pointer(Window* window) {
    PointerSample s;
    GdkWindow* client = desktop().gtk_widget_get_window(as<GtkWidget>(window->view));
    if (client == nullptr) return std::unexpected(std::string("the window has no client area"));
    GdkDevice* pointer = desktop().gdk_seat_get_pointer(desktop().gdk_display_get_default_seat(desktop().gdk_window_get_display(client)));
    if (pointer == nullptr) {
      s.cursor_read = false;
      return s;
    }
    // The position and the buttons from one query: read apart, a press and a move between the
    // two reads gave a press where the pointer had been before it moved. Asked of the client area
    // itself, the X server gives the position within it, with no second query for its origin.
    double cx = 0, cy = 0;
    GdkModifierType mask{};
    desktop().gdk_window_get_device_position_double(client, pointer, &cx, &cy, &mask);
    s.scale = std::max(1, desktop().gdk_window_get_scale_factor(client));
    s.x = cx * s.scale;
    s.y = cy * s.scale;
    s.focused = desktop().gtk_window_is_active(window->window) != FALSE;
    s.primary_down = (mask & GDK_BUTTON1_MASK) != 0;
    // The query was a round trip, so a press the server gave this program is read by now; one
    // not yet handed to the view is still among the pending events. A press that went to
    // another program brings none.
    s.primary_in_view = (window->held_buttons & 1u) != 0 || (s.primary_down && desktop().gdk_events_pending());
    return s;
  }

  // get_cursor_position calls held while their answer stays the one their page has.
  struct HeldCursorCall {
    Window* window;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string args;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<HeldCursorCall> held_cursor_calls;
  guint held_cursor_timer = 0;
  int held_cursor_interval = 0;  // ms, of the timer in force

  static void answer(WebKitScriptMessageReply* reply, JSCContext* context,
                     const std::expected<std::string, std::string>& result) {
    if (!result) {
      desktop().webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      return;
    }
    JSCValue* value = desktop().jsc_value_new_from_json(context, result->c_str());
    desktop().webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  static gboolean on_held_cursor_check(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(self->held_cursor_calls, [&](HeldCursorCall& call) {
      auto result = *run_page_command("get_cursor_position", call.args, [&] { return sample_pointer(call.window); },
                                      self->url_launcher);
      const bool unchanged = result && cursor_answer_unchanged(call.args, *result);
      if (unchanged && now - call.since < std::chrono::milliseconds(kCursorHoldLimitMs)) return false;
      if (!unchanged) call.window->cursor_moved = now;
      answer(call.reply, call.context, result);
      desktop().webkit_script_message_reply_unref(call.reply);
      g_object_unref(call.context);
      return true;
    });
    const int pace = self->held_cursor_pace(now);
    if (pace == self->held_cursor_interval) return G_SOURCE_CONTINUE;
    self->held_cursor_timer = 0;  // this source ends here
    self->start_held_cursor_checks(pace);
    return G_SOURCE_REMOVE;
  }

  // How often the held calls want the cursor looked at, in ms; 0 when none is held.
  int held_cursor_pace(std::chrono::steady_clock::time_point now) const {
    int pace = 0;
    for (const auto& call : held_cursor_calls) {
      if (now - call.window->cursor_moved < std::chrono::milliseconds(kCursorHoldRestAfterMs)) return kCursorHoldCheckMs;
      pace = kCursorHoldRestCheckMs;
    }
    return pace;
  }

  void start_held_cursor_checks(int pace) {
    held_cursor_interval = pace;
    if (pace != 0) held_cursor_timer = g_timeout_add(static_cast<guint>(pace), &Impl::on_held_cursor_check, this);
  }

  void hold_cursor_call(Window* window, WebKitScriptMessageReply* reply, JSCContext* context, std::string args) {
    const auto now = std::chrono::steady_clock::now();
    held_cursor_calls.push_back({window, desktop().webkit_script_message_reply_ref(reply),
                                 static_cast<JSCContext*>(g_object_ref(context)), std::move(args), now});
    const int pace = held_cursor_pace(now);
    if (pace == held_cursor_interval) return;
    if (held_cursor_timer != 0) g_source_remove(held_cursor_timer);
    held_cursor_timer = 0;
    start_held_cursor_checks(pace);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    if (!same_origin(ctx->impl->base_url, desktop().webkit_web_view_get_uri(ctx->window->view))) {
      desktop().webkit_script_message_reply_return_error_message(reply, "command bridge is not available to this page");
      return TRUE;
    }
    std::string command;
    std::string args = "null";
    if (desktop().jsc_value_is_object(value)) {
      JSCValue* c = desktop().jsc_value_object_get_property(value, "cmd");
      if (desktop().jsc_value_is_string(c)) {
        char* s = desktop().jsc_value_to_string(c);
        command = s;
        g_free(s);
      }
      g_object_unref(c);
      JSCValue* a = desktop().jsc_value_object_get_property(value, "args");
      if (!desktop().jsc_value_is_undefined(a)) {
        if (char* json = desktop().jsc_value_to_json(a, 0)) {
          args = json;
          g_free(json);
        }
      }
      g_object_unref(a);
    }
    Window* window = ctx->window;
    auto sample = [window] { return sample_pointer(window); };
    if (command == "overlay_painted" && window->label == kOverlay) {
      auto parsed = nlohmann::json::parse(args, nullptr, false);
      const bool background = parsed.is_object() && parsed.value("background", false) == true;
      ctx->impl->page_painted(background);
      JSCValue* null_answer = desktop().jsc_value_new_null(desktop().jsc_value_get_context(value));
      desktop().webkit_script_message_reply_return_value(reply, null_answer);
      g_object_unref(null_answer);
      return TRUE;
    }
    const bool local = true;  // checked above: only the server's own pages get this far
    const char* title = desktop().gtk_window_get_title(window->window);
    auto handled = run_shell_command(ctx->impl->shell_context.grants, command, window->label, local,
                                     title != nullptr ? title : "");
    if (!handled && ctx->impl->page_command_handler) handled = ctx->impl->page_command_handler(window->label, command);
    if (!handled) handled = run_page_command(command, args, sample, ctx->impl->url_launcher);
    std::expected<std::string, std::string> result =
        handled ? std::move(*handled) : std::unexpected("command " + command + " not found");
    if (command == "get_cursor_position" && result) {
      if (cursor_answer_unchanged(args, *result)) {
        ctx->impl->hold_cursor_call(window, reply, desktop().jsc_value_get_context(value), std::move(args));
        return TRUE;
      }
      window->cursor_moved = std::chrono::steady_clock::now();
    }
    answer(reply, desktop().jsc_value_get_context(value), result);
    return TRUE;
  }

  // Made as large as the screen under the pointer, which the first capture will cover. Made at
  // the toolkit's 200 × 200 and grown only as it first mapped, the view took its new size after
  // the presses that came with the map: they went by its old area to the window, and the page
  // (laid out at 200 × 200 until then) never had a drag begun as the capture appeared.
  static void realize_screen_sized(GtkWindow* window) {
    GdkDisplay* display = desktop().gdk_display_get_default();
    GdkDevice* pointer = desktop().gdk_seat_get_pointer(desktop().gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    if (pointer != nullptr) desktop().gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkRectangle area{};
    if (GdkMonitor* monitor = desktop().gdk_display_get_monitor_at_point(display, x, y))
      desktop().gdk_monitor_get_geometry(monitor, &area);
    GtkWidget* widget = as<GtkWidget>(window);
    if (area.width <= 0 || area.height <= 0) {
      desktop().gtk_widget_realize(widget);
      return;
    }
    desktop().gtk_window_move(window, area.x, area.y);
    desktop().gtk_window_set_default_size(window, area.width, area.height);
    // The size a realized window is made at comes from what it asks for, not its default size.
    desktop().gtk_widget_set_size_request(widget, area.width, area.height);
    desktop().gtk_widget_realize(widget);
    desktop().gtk_widget_set_size_request(widget, -1, -1);  // a smaller screen later may still shrink it
  }

  std::vector<std::unique_ptr<MessageContext>> message_contexts;

  Window& build_window(std::string label, const std::string& uri, const WindowSetup& setup) {
    Window& w = windows[label];
    w.label = label;
    w.owner = this;
    WebKitUserContentManager* ucm = desktop().webkit_user_content_manager_new();
    auto add_script = [&](const std::string& source) {
      WebKitUserScript* script = desktop().webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      desktop().webkit_user_content_manager_add_script(ucm, script);
      desktop().webkit_user_script_unref(script);
    };
    add_script(kContextMenuBlocker);
    add_script("if (location.origin === " + js_string(base_url) + ") {" +
               bridge_script(setup.launch_secret_hex, label == kOverlay) + "}");
    desktop().webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tessivar", nullptr);
    message_contexts.push_back(std::make_unique<MessageContext>(MessageContext{this, &w}));
    g_signal_connect(ucm, "script-message-with-reply-received::tessivar", G_CALLBACK(on_script_message),
                     message_contexts.back().get());

    // The client's page shares the overlay's web process: one script engine, one allocator and
    // one set of threads to start and keep instead of two.
    Window* overlay = label == kOverlay ? nullptr : overlay_window();
    if (overlay != nullptr && overlay->view != nullptr)
      w.view = as<WebKitWebView>(g_object_new(desktop().webkit_web_view_get_type(), "related-view", overlay->view,
                                              "user-content-manager", ucm, nullptr));
    else
      w.view = as<WebKitWebView>(g_object_new(desktop().webkit_web_view_get_type(), "web-context", context,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    if (setup.dev_mode) desktop().webkit_settings_set_enable_developer_extras(desktop().webkit_web_view_get_settings(w.view), TRUE);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), this);

    w.window = as<GtkWindow>(desktop().gtk_window_new(GTK_WINDOW_TOPLEVEL));
    desktop().gtk_window_set_title(w.window, shell_context.product_name.c_str());
    if (label == kOverlay) {
      // The page over the native picture of the capture.
      GtkWidget* stack = desktop().gtk_overlay_new();
      backdrop.area = desktop().gtk_drawing_area_new();
      g_signal_connect(backdrop.area, "draw", G_CALLBACK(on_backdrop_draw), this);
      g_signal_connect(w.view, "draw", G_CALLBACK(on_view_draw), this);
      g_signal_connect_after(w.window, "draw", G_CALLBACK(on_cover_draw), this);
      desktop().gtk_container_add(as<GtkContainer>(stack), backdrop.area);
      desktop().gtk_overlay_add_overlay(as<GtkOverlay>(stack), as<GtkWidget>(w.view));
      desktop().gtk_container_add(as<GtkContainer>(w.window), stack);
      desktop().gtk_widget_show(backdrop.area);
      desktop().gtk_widget_show(stack);
      // The overlay's page is drawn without accelerated compositing. Where the GPU is emulated
      // (llvmpipe, on many virtual machines and remote desktops) compositing kept some 300 MB of
      // the page's layers for every web process that had shown a capture, and that grew with each
      // one; drawn directly the page takes a tenth of that and shows its frames as fast. Without
      // compositing WebKit draws no transparent page: the page paints the capture itself, and
      // the shell's own picture of it covers the page until it has.
      desktop().webkit_settings_set_hardware_acceleration_policy(desktop().webkit_web_view_get_settings(w.view),
                                                                 WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    } else {
      desktop().gtk_container_add(as<GtkContainer>(w.window), as<GtkWidget>(w.view));
      // The client's page is drawn once it has loaded, not also as an empty page while its
      // scripts start: that frame filled and blended a freshly mapped buffer of its own, about
      // a quarter of the window's CPU in its first seconds. Until the page draws, the window
      // shows the page's background colour (the view's without compositing, the window's with
      // it) rather than white or the theme's grey.
      set_feature(w.view, "SuppressesIncrementalRendering", true);
      // Where GL is emulated the page is drawn without accelerated compositing, as the overlay's
      // is: composited, every frame of the eye's blink had the whole window composited again
      // through the emulated GL (three quarters of the web process's CPU in the first seconds of
      // an opened window); drawn directly, a frame repaints the eye's own square.
      if (software_gl)
        desktop().webkit_settings_set_hardware_acceleration_policy(desktop().webkit_web_view_get_settings(w.view),
                                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      const GdkRGBA page_background{0x0d / 255.0, 0x11 / 255.0, 0x17 / 255.0, 1.0};  // --bg-primary
      desktop().webkit_web_view_set_background_color(w.view, &page_background);
      GtkCssProvider* css = desktop().gtk_css_provider_new();
      desktop().gtk_css_provider_load_from_data(css, "window { background-color: #0d1117; }", -1, nullptr);
      desktop().gtk_style_context_add_provider(desktop().gtk_widget_get_style_context(as<GtkWidget>(w.window)),
                                               as<GtkStyleProvider>(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    desktop().gtk_widget_show(as<GtkWidget>(w.view));
    desktop().gtk_widget_grab_focus(as<GtkWidget>(w.view));
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_view_button), &w);
    g_signal_connect(w.view, "button-release-event", G_CALLBACK(on_view_button), &w);
    g_signal_connect(w.view, "key-press-event", G_CALLBACK(on_view_key), &w);
    g_signal_connect(w.view, "key-release-event", G_CALLBACK(on_view_key), &w);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    if (label == kOverlay) {
      g_signal_connect(w.view, "load-changed", G_CALLBACK(on_overlay_load_changed), this);
      g_signal_connect(w.view, "load-failed", G_CALLBACK(on_overlay_load_failed), this);
    }
    w.uri = uri;
    w.load_wanted = true;
    return w;
  }
};

std::string GtkShell::bridge_script(const std::string& launch_secret_hex, bool paints_capture) {
  return "(function(){"
         "var post = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessivar;"
         "if (!post) return;"
         "var bridge = Object.freeze({"
         "launchSecret: " + js_string(launch_secret_hex) + ","
         "paintsCapture: " + (paints_capture ? "true" : "false") + ","
         "invoke: function(cmd, args){ return post.postMessage({cmd: String(cmd), args: args === undefined ? null : args}); }"
         "});"
         "Object.defineProperty(window, 'tessivarShell', {value: bridge, writable: false, configurable: false});"
         "Object.defineProperty(window, '__tessivarLaunchSecret', {value: bridge.launchSecret, writable: false, configurable: false});"
         "})();";
}

GtkShell::GtkShell() : main_thread_(std::this_thread::get_id()), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
}

GtkShell::~GtkShell() = default;

std::expected<std::shared_ptr<GtkShell>, std::string> GtkShell::create(ShellContext context) {
  // The identity names the program to the window manager (WM_CLASS), to the desktop entry
  // (StartupWMClass) and to notifications.
  if (auto libs = load_desktop_libs(); !libs) return std::unexpected(libs.error());
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  if (!desktop().gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(display == nullptr || *display == '\0'
                               ? std::string("cannot open X display (DISPLAY not set)")
                               : "cannot open X display " + std::string(display));
  }
  desktop().gdk_set_program_class(context.identifier.c_str());  // after the initialisation, which sets its own
  std::shared_ptr<GtkShell> shell(new GtkShell());
  shell->impl_->shell_context = std::move(context);
  if (std::getenv(kMemoryMonitorOff) == nullptr)
    shell->impl_->memory_monitor_variable_set = ::setenv(kMemoryMonitorOff, "1", 1) == 0;
  shell->impl_->software_gl = software_gl();
  if (std::getenv(kSkiaCpuRendering) == nullptr && shell->impl_->software_gl) ::setenv(kSkiaCpuRendering, "1", 1);
  if (std::getenv(kLlvmpipeThreads) == nullptr && shell->impl_->software_gl) ::setenv(kLlvmpipeThreads, "0", 1);
  if (std::getenv(kGcMarkers) == nullptr) ::setenv(kGcMarkers, "1", 1);
  if (std::getenv(kGlibcTunables) == nullptr)
    ::setenv(kGlibcTunables, ("glibc.malloc.mmap_threshold=" + std::to_string(kMmapThreshold)).c_str(), 1);
  // The default window icon; the pixel buffer lives as long as the shell.
  const auto& icon = shell->impl_->shell_context.default_icon;
  GdkPixbuf* pixbuf = desktop().gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
  desktop().gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  shell->impl_->loop = g_main_loop_new(nullptr, FALSE);
  return shell;
}

std::expected<void, std::string> GtkShell::build_windows(const WindowSetup& setup) {
  auto& impl = *impl_;
  impl.base_url = setup.base_url;
  const auto web_dir = setup.data_dir / "webview";
  // What webkit_website_data_manager_new does with these options; its variadic form cannot be
  // called through a loaded pointer.
  auto* data = static_cast<WebKitWebsiteDataManager*>(
      g_object_new(desktop().webkit_website_data_manager_get_type(), "base-data-directory", (web_dir / "data").c_str(),
                   "base-cache-directory", (web_dir / "cache").c_str(), nullptr));
  impl.context = desktop().webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (impl.memory_monitor_variable_set) ::unsetenv(kMemoryMonitorOff);

  desktop().gtk_key_snooper_install(&Impl::on_key_snoop, &impl);
  auto& overlay = impl.build_window(std::string(kOverlay), setup.base_url + "/overlay", setup);
  desktop().gtk_window_set_decorated(overlay.window, FALSE);
  desktop().gtk_window_set_keep_above(overlay.window, TRUE);
  g_signal_connect(overlay.window, "focus-in-event", G_CALLBACK(Impl::on_overlay_focus_in), &overlay);
  g_signal_connect(overlay.window, "map-event", G_CALLBACK(Impl::on_overlay_map), &impl);
  // The X window made now rather than on the first capture, where it cost a noticeable part of
  // the wait; it stays unmapped until then.
  impl.realize_screen_sized(overlay.window);
  overlay_built_ = true;

  auto& main = impl.build_window(std::string(kMain), setup.base_url + "/client", setup);
  desktop().gtk_window_set_default_size(main.window, 1200, 850);
  GdkGeometry hints{};
  hints.min_width = 900;
  hints.min_height = 650;
  desktop().gtk_window_set_geometry_hints(main.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (setup.show_main_window) desktop().gtk_widget_show(as<GtkWidget>(main.window));
  main_built_ = true;
  impl.load_pages();
  return {};
}

void GtkShell::set_hotkey_handler(std::function<void(const Hotkey&)> handler) { impl_->hotkey_handler = std::move(handler); }
void GtkShell::set_hidden_handler(std::function<void(std::string_view)> handler) { impl_->hidden_handler = std::move(handler); }
void GtkShell::set_page_command_handler(PageCommandHandler handler) { impl_->page_command_handler = std::move(handler); }

void GtkShell::run() { g_main_loop_run(impl_->loop); }
void GtkShell::quit() {
  g_main_loop_quit(impl_->loop);
  // The process ends right after: answers still queued on the session bus (the panel's call that
  // clicked "Quit") go out first. Bounded, so a stalled bus cannot hold the way out.
  if (GDBusConnection* bus = impl_->bus) {
    auto done = std::make_shared<std::promise<void>>();
    auto flushed = done->get_future();
    std::thread([bus = static_cast<GDBusConnection*>(g_object_ref(bus)), done] {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      done->set_value();
    }).detach();
    flushed.wait_for(std::chrono::seconds(1));
  }
}

bool GtkShell::has_window(std::string_view label) {
  if (label == kOverlay) return overlay_built_;
  if (label == kMain) return main_built_;
  return false;
}

void GtkShell::post(std::string_view label, WindowOp op) {
  impl_->enqueue([impl = impl_.get(), label = std::string(label), op = std::move(op)] {
    if (op.wanted && !op.wanted()) return;
    if (auto* w = impl->find(label)) impl->apply(*w, op);
  });
}

template <class T>
T GtkShell::call_on_main(std::function<T()> fn) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  impl_->enqueue([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  return future.get();
}

std::optional<bool> GtkShell::is_visible(std::string_view label) {
  return call_on_main<std::optional<bool>>([impl = impl_.get(), label = std::string(label)]() -> std::optional<bool> {
    auto* w = impl->find(label);
    if (w == nullptr) return std::nullopt;
    return desktop().gtk_widget_get_visible(as<GtkWidget>(w->window)) != FALSE;
  });
}

void GtkShell::run_on_main(std::function<void()> fn) { impl_->enqueue(std::move(fn)); }

std::expected<void, std::string> GtkShell::register_hotkey(const Hotkey& hotkey) {
  using R = std::expected<void, std::string>;
  return call_on_main<R>([impl = impl_.get(), hotkey]() -> R { return impl->global_keys.grab(hotkey); });
}

std::expected<void, std::string> GtkShell::unregister_hotkey(const Hotkey& hotkey) {
  using R = std::expected<void, std::string>;
  return call_on_main<R>([impl = impl_.get(), hotkey]() -> R { return impl->global_keys.ungrab(hotkey); });
}

namespace {

struct NotificationWait {
  std::promise<std::expected<std::string, std::string>> outcome;
  bool done = false;
  void finish(std::expected<std::string, std::string> v) {
    if (done) return;
    done = true;
    outcome.set_value(std::move(v));
  }
};

void on_notification_action(NotifyNotification* n, char* action, gpointer data) {
  static_cast<NotificationWait*>(data)->finish(std::string(action));
  desktop().notify_notification_close(n, nullptr);
}

void on_notification_closed(NotifyNotification* n, gpointer data) {
  auto* wait = static_cast<NotificationWait*>(data);
  wait->finish(std::string("__closed"));
  delete wait;
  g_object_unref(n);
}

struct DialogWait {
  std::promise<std::optional<std::string>> path;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<DialogWait*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = desktop().gtk_file_chooser_get_filename(as<GtkFileChooser>(dialog))) {
      chosen = file;
      g_free(file);
    }
  }
  wait->path.set_value(std::move(chosen));
  delete wait;
  g_object_unref(dialog);
}

}  // namespace

std::expected<std::string, std::string> GtkShell::notify(const Notification& n) {
  auto* wait = new NotificationWait();
  auto future = wait->outcome.get_future();
  impl_->enqueue([wait, n] {
    struct Failure {
      std::string cause;
      bool daemon_gone = false;  // the daemon the library's bus proxy names is no longer there
    };
    // Nothing once shown; the failure otherwise, with the notification already released.
    const auto show = [&]() -> std::optional<Failure> {
      if (!desktop().notify_is_initted()) desktop().notify_init(n.app_name.c_str());
      NotifyNotification* note = desktop().notify_notification_new(n.title.c_str(), n.body.c_str(), n.icon.c_str());
      if (n.app_id) desktop().notify_notification_set_hint_string(note, "desktop-entry", n.app_id->c_str());
      if (!n.action.empty())
        desktop().notify_notification_add_action(note, n.action.c_str(), n.action_label.c_str(),
                                                 on_notification_action, wait, nullptr);
      g_signal_connect(note, "closed", G_CALLBACK(on_notification_closed), wait);
      GError* error = nullptr;
      if (desktop().notify_notification_show(note, &error)) return std::nullopt;
      Failure failure{error != nullptr ? error->message : "unknown error"};
      failure.daemon_gone = error != nullptr && error->domain == G_DBUS_ERROR &&
                            (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NO_REPLY);
      if (error != nullptr) g_error_free(error);
      g_signal_handlers_disconnect_by_data(note, wait);
      g_object_unref(note);
      return failure;
    };
    auto failed = show();
    if (failed && failed->daemon_gone) {
      // The library's bus proxy learns of a daemon that took the place of the one gone only
      // later; a new proxy asks the bus for the present one.
      desktop().notify_uninit();
      failed = show();
    }
    if (failed) {
      wait->finish(std::unexpected(std::move(failed->cause)));
      delete wait;
    }
  });
  return future.get();
}

namespace {

std::optional<std::string> run_file_dialog(GtkShell& shell, GtkFileChooserAction action, const std::string& title,
                                           const std::string& default_name) {
  auto* wait = new DialogWait();
  auto future = wait->path.get_future();
  shell.run_on_main([wait, action, title, default_name] {
    GtkFileChooserNative* dialog = desktop().gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      desktop().gtk_file_chooser_set_current_name(as<GtkFileChooser>(dialog), default_name.c_str());
      GtkFileFilter* png = desktop().gtk_file_filter_new();
      desktop().gtk_file_filter_set_name(png, "PNG image");
      desktop().gtk_file_filter_add_pattern(png, "*.png");
      desktop().gtk_file_chooser_add_filter(as<GtkFileChooser>(dialog), png);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), wait);
    desktop().gtk_native_dialog_show(as<GtkNativeDialog>(dialog));
  });
  return future.get();
}

}  // namespace

std::optional<std::string> GtkShell::pick_folder(const std::string& title) {
  return run_file_dialog(*this, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {});
}

std::optional<std::string> GtkShell::save_file(const std::string& title, const std::string& default_name) {
  return run_file_dialog(*this, GTK_FILE_CHOOSER_ACTION_SAVE, title, default_name);
}

namespace {

struct TrayState {
  GtkShell::Impl* impl;
  std::function<void(const std::string&)> on_item;
  std::function<void()> on_secondary;
};

void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<std::pair<TrayState*, std::string>*>(data);
  item->first->on_item(item->second);
}

// Runs on GDBus's own thread for every message of the session bus connection, before the
// indicator's handlers see it. A secondary activation of the status item is answered here and
// handed to the main loop; everything else passes through.
GDBusMessage* on_bus_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0)
    return message;
  const char* member = g_dbus_message_get_member(message);
  if (g_strcmp0(member, "SecondaryActivate") != 0 && g_strcmp0(member, "XAyatanaSecondaryActivate") != 0)
    return message;
  if ((g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  auto* state = static_cast<TrayState*>(data);
  state->impl->enqueue(state->on_secondary);
  g_object_unref(message);  // dropped: the filter owns it
  return nullptr;
}

}  // namespace

std::expected<void, std::string> GtkShell::build_tray(const std::filesystem::path& icon_dir,
                                                      std::function<void(const std::string&)> on_item,
                                                      std::function<void()> on_secondary) {
  const auto& context = impl_->shell_context;
  // The indicator takes its icon by name from a folder: write the picture there.
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  auto png = app::encode_png(context.default_icon, kIconSize, kIconSize);
  if (!png) return std::unexpected("failed to encode the tray icon: " + png.error());
  {
    std::ofstream out(icon_dir / "tessivar.png", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!out) return std::unexpected("failed to write the tray icon to " + icon_dir.string());
  }
  // The session bus is connected before the indicator is made. The indicator gets the bus
  // asynchronously and also watches for the panel's watcher; if the watcher's appearance is
  // reported first (a loaded machine), it builds its proxy on a bus it does not have yet and never
  // registers. With the bus already connected its own request completes at the first iteration.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  AppIndicator* indicator = desktop().app_indicator_new_with_path("tessivar", "tessivar", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_dir.c_str());
  if (indicator == nullptr) {
    if (bus != nullptr) g_object_unref(bus);
    return std::unexpected(std::string("failed to build the tray icon"));
  }
  desktop().app_indicator_set_title(indicator, context.product_name.c_str());
  GtkWidget* menu = desktop().gtk_menu_new();
  auto* state = new TrayState{impl_.get(), std::move(on_item), std::move(on_secondary)};  // lives as long as the tray
  for (auto [id, label] : kTrayItems) {
    GtkWidget* item = desktop().gtk_menu_item_new_with_label(std::string(label).c_str());
    using Item = std::pair<TrayState*, std::string>;
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), new Item(state, std::string(id)));
    desktop().gtk_menu_shell_append(as<GtkMenuShell>(menu), item);
    impl_->tray_items.emplace(id, item);
  }
  // Nothing to restore until an overlay is closed with its mark-up.
  desktop().gtk_widget_set_sensitive(impl_->tray_items.at("restore"), FALSE);
  desktop().gtk_widget_show_all(menu);
  desktop().app_indicator_set_menu(indicator, as<GtkMenu>(menu));
  // The indicator reports no double click. The nearest is the status item's secondary activation
  // (a middle click on the icon), which the indicator would only turn into a click on a menu
  // item; it is taken off the session bus before the indicator sees it.
  if (bus != nullptr) g_dbus_connection_add_filter(bus, on_bus_message, state, nullptr);  // the reference lives as long as the tray
  desktop().app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->indicator = indicator;
  impl_->bus = bus;
  return {};
}

void GtkShell::enable_tray_item(std::string_view id, bool enabled) {
  impl_->enqueue([impl = impl_.get(), id = std::string(id), enabled] {
    if (auto it = impl->tray_items.find(id); it != impl->tray_items.end())
      desktop().gtk_widget_set_sensitive(it->second, enabled ? TRUE : FALSE);
  });
}

std::expected<bool, std::string> GtkShell::autostart_enabled() { return autostart_.enabled(); }
std::expected<void, std::string> GtkShell::set_autostart(bool enabled) { return autostart_.set(enabled); }

}  // namespace tessivar::shell
