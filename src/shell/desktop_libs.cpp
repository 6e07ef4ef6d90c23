#include "src/shell/desktop_libs.h"

#include <dlfcn.h>

#include <array>

namespace tessivar::shell {

std::expected<const DesktopLibs*, std::string> load_desktop_libs() {
  static const auto loaded = []() -> std::expected<const DesktopLibs*, std::string> {
    // Never closed: the types they register with GObject live as long as the process. Each
    // library brings its own dependencies (GDK, GdkPixbuf and cairo with GTK, JavaScriptCore with
    // WebKit), whose functions a lookup through it finds too.
    constexpr std::array kLibraries{"libgtk-3.so.0", "libayatana-appindicator3.so.1", "libnotify.so.4",
                                    "libwebkit2gtk-4.1.so.0"};
    std::array<void*, kLibraries.size()> handles{};
    for (std::size_t i = 0; i < kLibraries.size(); ++i) {
      handles[i] = ::dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
      if (handles[i] == nullptr) return std::unexpected("cannot load " + std::string(::dlerror()));
    }
    auto find = [&handles](const char* name) -> void* {
      for (void* handle : handles) {
        if (void* f = ::dlsym(handle, name)) return f;
      }
      return nullptr;
    };
    static DesktopLibs libs;
#define TESSIVAR_DESKTOP_RESOLVE(name)                                      \
  libs.name = reinterpret_cast<decltype(libs.name)>(find(#name));           \
  if (libs.name == nullptr) return std::unexpected(std::string("cannot load ") + #name);
    TESSIVAR_DESKTOP_FUNCTIONS(TESSIVAR_DESKTOP_RESOLVE)
    TESSIVAR_DESKTOP_RESOLVE(gtk_key_snooper_install)
#undef TESSIVAR_DESKTOP_RESOLVE
    return &libs;
  }();
  return loaded;
}

}  // namespace tessivar::shell
