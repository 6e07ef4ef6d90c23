/*
 * Opens a zip archive held in memory through libzip and inflates entries into strings. open wraps
 * the libzip archive in a shared Handle, which contains and read then use to look entries up by
 * name. read also keeps a running total in inflated_, so its limits cover both a single entry and
 * successive reads. The caller's bytes must outlive the archive.
 */
#include "ymradb/parsers/zip_reader.h"

#include <zip.h>

#include <fmt/format.h>

namespace ymradb::parsers {

struct ZipArchive::Handle {
  zip_t* archive = nullptr;
  ~Handle() {
    // Closes without writing anything back and releases the source the archive took over.
    if (archive) zip_discard(archive);
  }
};

std::expected<ZipArchive, std::string> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The source does not own the bytes; the archive is only read while they are alive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(msg));
  }
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!archive) {
    // A failed open leaves the source with the caller; a successful one passes it to the archive.
    zip_source_free(src);
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(msg));
  }
  zip_error_fini(&error);
  auto h = std::make_shared<Handle>();
  h->archive = archive;
  return ZipArchive(std::move(h));
}

bool ZipArchive::contains(std::string_view name) const {
  return zip_name_locate(h_->archive, std::string(name).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

std::expected<std::string, ZipError> ZipArchive::read(std::string_view name) {
  const std::string n(name);
  const zip_int64_t index = zip_name_locate(h_->archive, n.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::unexpected(ZipError{ZipError::Kind::NotFound, zip_strerror(h_->archive)});
  // inflated_ never exceeds kMaxTotalBytes, so the subtraction cannot wrap. If the limits were 50
  // per entry and 100 in total, 70 already used would leave 30.
  const std::uint64_t budget = std::min(kMaxEntryBytes, kMaxTotalBytes - inflated_);
  auto too_large = [&] {
    return std::unexpected(ZipError{
        ZipError::Kind::TooLarge,
        fmt::format("entry '{}' inflates past {} bytes (limits: {} bytes per entry, {} per archive)", n, budget,
                    kMaxEntryBytes, kMaxTotalBytes)});
  };
  zip_stat_t st;
  // An early refusal that saves inflating; without a usable declared size the loop below still
  // enforces the budget.
  if (zip_stat_index(h_->archive, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > budget)
    return too_large();
  zip_file_t* f = zip_fopen_index(h_->archive, static_cast<zip_uint64_t>(index), 0);
  if (!f) return std::unexpected(ZipError{ZipError::Kind::Unreadable, zip_strerror(h_->archive)});
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t got = zip_fread(f, buf, sizeof buf);
    if (got < 0) {
      // The message belongs to `f`, so it is taken before the close.
      ZipError e{ZipError::Kind::Unreadable, zip_file_strerror(f)};
      zip_fclose(f);
      return std::unexpected(std::move(e));
    }
    if (got == 0) break;
    // The declared size may lie: count what actually comes out.
    if (out.size() + static_cast<std::uint64_t>(got) > budget) {
      zip_fclose(f);
      return too_large();
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  if (zip_fclose(f) != 0) return std::unexpected(ZipError{ZipError::Kind::Unreadable, zip_strerror(h_->archive)});
  inflated_ += out.size();
  return out;
}

}  // namespace ymradb::parsers
