/*
 * Turns stored documents into typed records and back. A reader fetches the bytes with read_file,
 * decodes the whole document in one go and moves the result out, while a writer builds JSON and
 * hands it to put_json, whose Status it returns unchanged. A document that cannot be read and one
 * that fails to decode both give nullopt; only the second is logged here.
 */
#include "src/app/store_records.h"

#include <type_traits>
#include <utility>

#include "ymradb/util/log.h"

namespace tessivar::store {
namespace {

auto logger() { return ymradb::log::get("tessivar::store"); }

// A document read with the strict reader: the reader's message (with its position) in the warning.
template <typename Decode>
auto read_strict(const Db& db, std::string_view path, Decode decode)
    -> std::optional<typename std::invoke_result_t<Decode, std::string_view>::value_type> {
  auto bytes = read_file(db, path);
  if (!bytes) return std::nullopt;
  // The view borrows the buffer of `bytes` and carries its size, so no terminator is needed, but
  // `bytes` must outlive the decode call.
  auto r = decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!r) {
    logger()->warn("corrupt JSON at {}: {}", path, r.error().to_string());
    return std::nullopt;
  }
  return std::move(*r);
}

template <typename Record, typename ToJson>
nlohmann::ordered_json list_to_json(const std::vector<Record>& list, ToJson to_json) {
  // Starting from array() makes an empty list come out as [] instead of null.
  auto array = nlohmann::ordered_json::array();
  for (const auto& r : list) array.push_back(to_json(r));
  return array;
}

}  // namespace

std::optional<std::vector<delivery::Destination>> read_destinations(const Db& db, std::string_view path) {
  return read_strict(db, path, delivery::decode_destination_list);
}

Status put_destinations(const Db& db, std::string_view path, const std::vector<delivery::Destination>& list) {
  return put_json(db, path, delivery::to_json(list));
}

std::optional<delivery::AutoSendResponse> read_auto_send(const Db& db, std::string_view path) {
  return read_strict(db, path, delivery::decode_auto_send);
}

Status put_auto_send(const Db& db, std::string_view path, const delivery::AutoSendResponse& value) {
  return put_json(db, path, delivery::to_json(value));
}

std::optional<std::vector<processes::ActiveProcessRecord>> read_process_records(const Db& db, std::string_view path) {
  auto bytes = read_file(db, path);
  if (!bytes) return std::nullopt;
  auto list = processes::parse_records(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!list) {
    // The error of parse_records is passed to the log as it is, without to_string(), which is why
    // this reader does not go through read_strict.
    logger()->warn("corrupt JSON at {}: {}", path, list.error());
    return std::nullopt;
  }
  return std::move(*list);
}

Status put_process_records(const Db& db, std::string_view path,
                           const std::vector<processes::ActiveProcessRecord>& list) {
  return put_json(db, path, list_to_json(list, [](const auto& r) { return processes::to_json(r); }));
}

}  // namespace tessivar::store
