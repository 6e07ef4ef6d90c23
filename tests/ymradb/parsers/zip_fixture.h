/*
 * Turns name and content pairs into the bytes of a finished zip archive, by having libzip write
 * into a growable memory buffer and then reading that buffer back.
 */
#pragma once
// Builds zip archives in memory with libzip's writer, for the package parsers' tests.
#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ymradb::parsers::testing {

inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip writer");
  // zip_close gives up the archive's reference to the buffer; this extra one keeps it alive for
  // reading, until zip_source_free.
  zip_source_keep(buffer);
  for (const auto& [name, content] : entries) {
    // The 0 leaves ownership with the caller, so entries must outlive zip_close, which reads the
    // contents.
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip close");
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

}  // namespace ymradb::parsers::testing
