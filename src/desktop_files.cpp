// Writes the program's launcher entry and icon for installation:
//   tessivar-desktop-files <share folder> <installed executable>
// gives <share>/applications/com.ymra.tessivar.desktop and
// <share>/icons/hicolor/256x256/apps/com.ymra.tessivar.png, from the same identity and icon the
// running program uses.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/app/capture.h"
#include "src/shell/context.h"
#include "src/shell/icon.h"

namespace {

bool write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::error_code ec;
  // The error code is not examined: if the folder can't be made, opening the file fails and the
  // stream test below reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes buffered bytes, so a late failure such as a full disk still shows in the test
  // that follows.
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <share folder> <installed executable>\n", argv[0]);
    // Exit status 2 means wrong usage; 1 means that encoding or writing failed.
    return 2;
  }
  using namespace tessivar;
  const std::filesystem::path share = argv[1];
  const std::string id(shell::kIdentifier);
  const auto entry = shell::desktop_entry(argv[2], /*autostart=*/false);
  auto png = app::encode_png(shell::app_icon_rgba(), shell::kIconSize, shell::kIconSize);
  if (!png) {
    std::fprintf(stderr, "cannot encode the icon: %s\n", png.error().c_str());
    return 1;
  }
  // The && stops at the first failure: without a launcher entry the icon is not attempted, while
  // an entry already written stays if the icon fails.
  const bool ok = write_file(share / "applications" / (id + ".desktop"), entry.data(), entry.size()) &&
                  write_file(share / "icons" / "hicolor" / "256x256" / "apps" / (id + ".png"), png->data(), png->size());
  return ok ? 0 : 1;
}
