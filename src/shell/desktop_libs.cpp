#include "src/shell/webkit_api.h"

#include <dlfcn.h>

namespace tessivar::shell {

std::expected<const WebKitApi*, std::string> load_webkit() {
  static const std::expected<const WebKitApi*, std::string> loaded = []() -> std::expected<const WebKitApi*, std::string> {
    // Never closed: the types it registers with GObject live as long as the process.
    void* lib = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::unexpected("cannot load WebKitGTK: " + std::string(::dlerror()));
    static WebKitApi api;
    // JavaScriptCore's functions come through the same handle: it is one of WebKit's own libraries.
#define TESSIVAR_WEBKIT_RESOLVE(name)                                                   \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));                 \
  if (api.name == nullptr) return std::unexpected(std::string("cannot load WebKitGTK: no ") + #name);
    TESSIVAR_WEBKIT_FUNCTIONS(TESSIVAR_WEBKIT_RESOLVE)
#undef TESSIVAR_WEBKIT_RESOLVE
    return &api;
  }();
  return loaded;
}

}  // namespace tessivar::shell
