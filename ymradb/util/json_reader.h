#pragma once
// Strict JSON reader with the exact refusal texts that callers (stored documents, HTTP request
// bodies) must reproduce: "expected value at line 1 column 1", "missing field `x` at line 1
// column 2", "invalid type: string \"x\", expected u32 at line 1 column 12", ...
//
// Two layers:
//  - Document::parse reads the text into a tree of Nodes that remember where each value begins
//    and ends. On a syntax error it keeps what was read before the fault (the containers around
//    the fault are marked incomplete) and the error.
//  - Cursor walks that tree and decodes typed values. Checks happen in document order, and a
//    cursor that reaches the unread part of the tree reports the syntax error, so a streaming
//    decoder's first error is reproduced: a wrong type before a syntax fault wins, and vice versa.
//
// Positions follow the usual rules of such readers: line counted from 1, column = byte offset in
// the line of the last byte read (0 at the start of a line); "peek" faults point at the offending
// byte; a type fault on a scalar points at its last byte, on an array or object at the byte
// before its bracket.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ymradb::json {

// Syntax and Eof are faults of the text ("not JSON"); Data means well-formed JSON of the wrong shape.
enum class Category { Syntax, Eof, Data };

struct Error {
  Category category = Category::Data;
  std::string message;     // the fault without its position
  std::size_t line = 0;    // 0: the fault carries no position
  std::size_t column = 0;
  std::string path;        // key path of the fault below the top level ("items[0].name"), or ""

  // "message at line L column C", or the bare message when there is no position.
  std::string to_string() const;
  bool is_syntax() const { return category != Category::Data; }
};

template <class T>
using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
// Non-negative integers that fit 64 bits, negative ones that fit 64 bits, everything else.
enum class NumberKind : std::uint8_t { Unsigned, Signed, Float };

struct Member;

struct Node {
  Kind kind = Kind::Null;
  bool complete = true;   // false: the text ends in a syntax fault inside this container
  bool fault_in_child = false;  // incomplete, and the fault lies in a value that was never kept
  bool boolean = false;
  NumberKind number_kind = NumberKind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // String: its value. A string without escapes is a view of the document's text; one with
  // escapes views its unescaped copy, which the document holds. Valid while the document lives.
  std::string_view text;
  std::vector<Node> items;       // Array
  std::vector<Member> members;   // Object, in document order, repeated keys kept
  std::size_t begin = 0;         // byte offset of the first byte
  std::size_t end = 0;           // byte offset just past the last byte

  // Last member with this key (a repeated key's last value wins, as in generic JSON values).
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string key;
  std::size_t key_end = 0;       // offset just past the key's closing quote
  std::size_t after_key = 0;     // offset of the first non-blank byte after the key's closing quote
  bool has_value = false;        // false: the text ended in a fault before the value
  Node value;
};

struct ParseOptions {
  // Refuse an object that holds a key twice ("duplicate field `k`", a Data error at the key).
  bool reject_duplicate_keys = false;
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

class Cursor;

class Document {
 public:
  // Never fails by itself: read error() to learn whether the text was well-formed.
  static Document parse(std::string_view text, const ParseOptions& options = {});
  // The same without a copy of the text, which must outlive the document (a request body read in
  // place: a data URL of many megabytes is then held once, not three times).
  static Document parse_borrowed(std::string_view text, const ParseOptions& options = {});

  // The tree views the text: a copy would view the original's.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  // The top-level value; null when the text ended in a fault before any value began.
  const Node* root() const { return root_ ? &*root_ : nullptr; }
  Cursor cursor() const;

  std::string_view text() const { return text_; }
  // Whether text() is the caller's (parse_borrowed), which outlives the document.
  bool borrows_text() const { return owned_ == nullptr; }
  Position position_of(std::size_t offset) const;
  Error error_at(std::size_t offset, Category category, std::string message) const;

 private:
  friend class Parser;
  friend Result<nlohmann::ordered_json> parse_value(std::string_view, const ParseOptions&);
  Document() = default;
  void read(const ParseOptions& options);

  std::optional<Node> root_;
  std::optional<Error> error_;
  std::string_view text_;               // owned_ or the caller's text
  std::unique_ptr<std::string> owned_;  // on the heap: its bytes stay put when the document moves
  std::deque<std::string> unescaped_;   // strings that held escapes (a deque never moves its items)
  std::vector<std::size_t> newlines_;
};

// Generic JSON value of a well-formed text (objects keep their first-seen key order; a repeated
// key keeps its last value unless options refuse it).
Result<nlohmann::ordered_json> parse_value(std::string_view text, const ParseOptions& options = {});
nlohmann::ordered_json to_json(const Node& node);
// The same value with every object's keys sorted (for documents stored with sorted keys).
nlohmann::json to_sorted_json(const Node& node);

// ---- texts of data faults ------------------------------------------------------------------------

std::string missing_field_text(std::string_view field);
std::string duplicate_field_text(std::string_view field);
std::string invalid_type_text(std::string_view unexpected, std::string_view expected);
std::string invalid_value_text(std::string_view unexpected, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> expected);
std::string unknown_field_text(std::string_view field, std::span<const std::string_view> expected);
// How a fault names a value: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Node& node);
// Shortest round-trip text of a double ("1.5", "1.0", "1e20", "1e-7").
std::string format_float(double value);
// Debug-quoted text: "a\"b\n" -> "\"a\\\"b\\n\"".
std::string debug_quote(std::string_view text);
// Appends `text` as a JSON string literal the way compact writers emit it: quote, backslash and
// the five short escapes, other control characters as \u00XX, everything else unchanged.
void append_json_string(std::string& out, std::string_view text);

// Compact JSON text: keys in ascending byte order whatever order the value keeps, floats in
// shortest round-trip form (non-finite ones as null). With `signed_exponent` an exponent always
// carries its sign (1e+16).
struct CompactOptions {
  bool signed_exponent = false;
};
void write_compact(std::string& out, const nlohmann::json& value, CompactOptions options = {});
void write_compact(std::string& out, const nlohmann::ordered_json& value, CompactOptions options = {});

// ---- typed decoding ------------------------------------------------------------------------------

// A position inside a parsed Document: the value, the document (for positions and the syntax
// fault) and the key path that led here. Cheap to copy; the Document must outlive it.
class Cursor {
 public:
  Cursor(const Document& doc, const Node* node, std::string path = {});

  // Null when the top-level value never began (the text ended in a fault first).
  const Node* node() const { return node_; }
  const Document& document() const { return *doc_; }
  const std::string& path() const { return path_; }
  bool is_null() const { return node_ && node_->kind == Kind::Null; }

  Cursor element(std::size_t index, const Node& item) const;
  Cursor member(const Member& m) const;

  // Faults positioned as a streaming reader places them.
  Error invalid_type(std::string_view expected) const;
  Error invalid_value(std::string_view unexpected, std::string_view expected) const;
  Error custom(std::string message) const;     // positioned just after the value
  Error syntax_error() const;                  // the document's syntax fault

  Result<bool> boolean() const;
  Result<std::string> string(std::string_view expected = "a string") const;
  Result<std::uint8_t> u8() const;
  Result<std::uint16_t> u16() const;
  Result<std::uint32_t> u32() const;
  Result<std::uint64_t> u64() const;
  Result<std::int32_t> i32() const;
  Result<std::int64_t> i64() const;
  Result<double> f64() const;
  // A 128-bit UUID in any standard textual form (hyphenated, simple, braced, urn:uuid:).
  Result<std::array<std::uint8_t, 16>> uuid() const;
  // One of the names (a unit variant given as a string).
  Result<std::string> variant(std::span<const std::string_view> names) const;
  // The whole value as generic JSON.
  Result<nlohmann::ordered_json> value() const;

  // null -> nullopt; anything else through `read`.
  template <class F>
  auto optional(F&& read) const -> Result<std::optional<typename std::invoke_result_t<F, const Cursor&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Cursor&>::value_type;
    if (!node_) return std::unexpected(syntax_error());
    if (node_->kind == Kind::Null) return std::optional<T>{};
    auto r = read(*this);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
  }

  // Every element in order through `read`.
  template <class F>
  auto sequence(F&& read, std::string_view expected = "a sequence") const
      -> Result<std::vector<typename std::invoke_result_t<F, const Cursor&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Cursor&>::value_type;
    std::vector<T> out;
    auto st = for_each_element(expected, [&](const Cursor& c) -> std::optional<Error> {
      auto r = read(c);
      if (!r) return std::move(r.error());
      out.push_back(std::move(*r));
      return std::nullopt;
    });
    if (st) return std::unexpected(std::move(*st));
    return out;
  }

  // Object with text keys (a repeated key keeps its last value).
  template <class F>
  auto map(F&& read, std::string_view expected = "a map") const
      -> Result<std::map<std::string, typename std::invoke_result_t<F, const Cursor&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Cursor&>::value_type;
    std::map<std::string, T> out;
    auto st = for_each_member(expected, [&](const std::string& key, const Cursor& c) -> std::optional<Error> {
      auto r = read(c);
      if (!r) return std::move(r.error());
      out.insert_or_assign(key, std::move(*r));
      return std::nullopt;
    });
    if (st) return std::unexpected(std::move(*st));
    return out;
  }

  // Low-level walks (stop at the first fault, including the document's syntax fault).
  std::optional<Error> for_each_element(std::string_view expected, const std::function<std::optional<Error>(const Cursor&)>& fn) const;
  std::optional<Error> for_each_member(std::string_view expected,
                                       const std::function<std::optional<Error>(const std::string&, const Cursor&)>& fn) const;

 private:
  template <class Int>
  Result<Int> integer(std::string_view name) const;
  std::optional<Error> check_complete() const;

  const Document* doc_;
  const Node* node_;
  std::string path_;
};

// ---- records -------------------------------------------------------------------------------------

// Whether a record field may be left out.
enum class Presence {
  Required,   // absent in an object: "missing field `x`"; an array must hold it
  Optional,   // absent in an object is fine (null reads as absent too); an array must hold it
  Defaulted,  // absent in an object, or missing at the end of an array, is fine
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
  // Reads the field's value into the caller's record; returns the fault, if any.
  std::function<std::optional<Error>(const Cursor&)> read;
};

// Reads a record given as an object (members matched by name, unknown keys ignored, a field given
// twice refused) or as an array of its field values in declaration order. `name` is the record's
// type name as faults show it ("struct User", "struct User with 7 elements").
std::optional<Error> read_record(const Cursor& cursor, std::string_view name, std::span<const Field> fields);

// Parses `text` and decodes its top-level value with `read`; afterwards refuses anything but
// blanks after the value. The first fault in reading order wins.
template <class F>
auto decode(std::string_view text, F&& read) -> std::invoke_result_t<F, const Cursor&> {
  Document doc = Document::parse_borrowed(text);
  auto r = read(doc.cursor());
  if (!r) return r;
  if (!doc.ok()) return std::unexpected(*doc.error());
  return r;
}

}  // namespace ymradb::json
