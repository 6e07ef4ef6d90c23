#pragma once
// Field readers for ymradb::json::read_record: the typed request records of the API and the stored
// records of the application read their members through these.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/util/json_reader.h"

namespace tessivar::json {

// Field readers for read_record.
using ymradb::json::Cursor;
using ymradb::json::Error;
using ymradb::json::Field;
using ymradb::json::Presence;

inline ymradb::json::Field string_field(std::string_view name, std::string& out) {
  return {name, Presence::Required, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.string();
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

// A text of a request body that may be megabytes long (a data URL): a view into the body when the
// text holds no escapes, so it is not copied; its unescaped copy otherwise. The record that holds
// one must not outlive the body it was read from.
class BodyText {
 public:
  BodyText() = default;
  BodyText(const char* text) : view_(text) {}
  BodyText(std::string_view text) : view_(text) {}  // the caller keeps the bytes alive
  BodyText(std::string text) : held_(std::move(text)), holds_(true) {}

  std::string_view view() const { return holds_ ? std::string_view(held_) : view_; }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  friend bool operator==(const BodyText& a, std::string_view b) { return a.view() == b; }

 private:
  std::string_view view_;
  std::string held_;
  bool holds_ = false;
};

// A string value as a BodyText: a view of the document's text when it is one and the document
// borrows that text (the body, read in place), else a copy.
inline std::expected<BodyText, Error> body_text(const Cursor& c) {
  if (!c.node() || c.node()->kind != ymradb::json::Kind::String) {
    auto r = c.string();  // the fault as string() words it
    if (!r) return std::unexpected(std::move(r.error()));
    return BodyText(std::move(*r));
  }
  const std::string_view text = c.node()->text, whole = c.document().text();
  if (c.document().borrows_text() && text.data() >= whole.data() && text.data() + text.size() <= whole.data() + whole.size())
    return BodyText(text);
  return BodyText(std::string(text));
}

inline ymradb::json::Field body_text_field(std::string_view name, BodyText& out) {
  return {name, Presence::Required, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = body_text(c);
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

inline ymradb::json::Field optional_body_text_field(std::string_view name, std::optional<BodyText>& out) {
  return {name, Presence::Optional, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.optional([](const Cursor& x) { return body_text(x); });
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

inline ymradb::json::Field optional_string_field(std::string_view name, std::optional<std::string>& out) {
  return {name, Presence::Optional, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.optional([](const Cursor& x) { return x.string(); });
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

inline ymradb::json::Field bool_field(std::string_view name, Presence presence, bool& out) {
  return {name, presence, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.boolean();
            if (!r) return r.error();
            out = *r;
            return std::nullopt;
          }};
}

inline ymradb::json::Field string_list_field(std::string_view name, std::vector<std::string>& out) {
  return {name, Presence::Required, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.sequence([](const Cursor& item) { return item.string(); });
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

// Any JSON value, as a generic value (keys sorted).
inline ymradb::json::Field value_field(std::string_view name, Presence presence, nlohmann::json& out) {
  return {name, presence, [&out](const Cursor& c) -> std::optional<Error> {
            if (auto r = c.value(); !r) return r.error();
            out = ymradb::json::to_sorted_json(*c.node());
            return std::nullopt;
          }};
}

using ymradb::json::debug_quote;

}  // namespace tessivar::json
