#pragma once
// EngineError: the one error type of the database library. Display texts are exact: they reach
// log lines, HTTP answers and plug-in answers unchanged.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ymradb::engine {

// The kind of an operating-system I/O error (the subset the engine tells apart).
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  StorageFull,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    IoError = 0,
    InvalidMagic,
    InvalidEntryVersion,
    InvalidEntryType,
    InvalidHashAlgorithm,
    CorruptEntry,
    UnexpectedEof,
    NotFound,
    AlreadyExists,
    RangeQueryNotSupported,
    JsonParseError,
    ReservedUserId,
    UnsafeQueryField,
    PatchDatabase,
    InvalidInput,
    CyclicSymlink,
    SymlinkDepthExceeded,
    Closed,
    Locked,
  };

  // An I/O error with a kind and its own text. `os_code` is the errno it came from (0: none).
  static EngineError io_error(IoErrorKind kind, std::string text, int os_code = 0);
  // An I/O error of kind "other" carrying a message of the engine's own.
  static EngineError io_other(std::string text) { return io_error(IoErrorKind::Other, std::move(text)); }
  // From an errno value: ENOENT etc. map to their kinds; the text is the system's, as
  // "No such file or directory (os error 2)". An end-of-file kind becomes UnexpectedEof.
  static EngineError from_errno(int err);
  // Converts an I/O error as every file access does: "unexpected end of file" becomes
  // UnexpectedEof, everything else IoError.
  static EngineError from_io(IoErrorKind kind, std::string text, int os_code = 0);
  // The error of a lock found unusable: "IO error: poisoned lock: another task failed inside".
  static EngineError poisoned_lock();

  static EngineError invalid_magic() { return EngineError(Kind::InvalidMagic); }
  static EngineError invalid_entry_version(std::uint8_t v) { return EngineError(Kind::InvalidEntryVersion, v); }
  static EngineError invalid_entry_type(std::uint8_t t) { return EngineError(Kind::InvalidEntryType, t); }
  static EngineError invalid_hash_algorithm(std::uint16_t a) { return EngineError(Kind::InvalidHashAlgorithm, a); }
  static EngineError corrupt_entry(std::uint64_t offset, std::string reason);
  static EngineError unexpected_eof() { return EngineError(Kind::UnexpectedEof); }
  static EngineError not_found(std::string what) { return EngineError(Kind::NotFound, std::move(what)); }
  static EngineError already_exists(std::string what) { return EngineError(Kind::AlreadyExists, std::move(what)); }
  static EngineError range_query_not_supported(std::string converter) {
    return EngineError(Kind::RangeQueryNotSupported, std::move(converter));
  }
  static EngineError json_parse_error(std::string text) { return EngineError(Kind::JsonParseError, std::move(text)); }
  static EngineError reserved_user_id() { return EngineError(Kind::ReservedUserId); }
  static EngineError unsafe_query_field(std::string field) { return EngineError(Kind::UnsafeQueryField, std::move(field)); }
  static EngineError patch_database(std::string text) { return EngineError(Kind::PatchDatabase, std::move(text)); }
  static EngineError invalid_input(std::string text) { return EngineError(Kind::InvalidInput, std::move(text)); }
  static EngineError cyclic_symlink(std::string text) { return EngineError(Kind::CyclicSymlink, std::move(text)); }
  static EngineError symlink_depth_exceeded(std::string text) {
    return EngineError(Kind::SymlinkDepthExceeded, std::move(text));
  }
  // A write after shutdown(): "Database closed".
  static EngineError closed() { return EngineError(Kind::Closed); }
  // Another handle, of this process or another, holds the database. It reads as the I/O error it
  // was before it had a kind of its own ("IO error: " and the text).
  static EngineError locked(std::string text) { return EngineError(Kind::Locked, std::move(text)); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The bytes read are not what was written (a broken format, a failed hash): damage, not a failed
  // access, a lock or a refusal.
  bool is_damage() const;

  // Payload accessors. text(): the I/O error's text, the reason of CorruptEntry, or the text of a
  // text variant. number(): the version, type byte or algorithm code. offset(): CorruptEntry's offset.
  const std::string& text() const { return text_; }
  std::uint64_t number() const { return number_; }
  std::uint64_t offset() const { return number_; }
  IoErrorKind io_kind() const { return io_kind_; }
  int os_code() const { return os_code_; }

  // The display text ("IO error: ...", "Corrupt entry at offset 12: ...").
  std::string to_string() const;
  // The debug form: the variant name, with its payload in parentheses or braces.
  std::string debug_string() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  explicit EngineError(Kind k) : kind_(k) {}
  EngineError(Kind k, std::uint64_t n) : kind_(k), number_(n) {}
  EngineError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}

  Kind kind_;
  IoErrorKind io_kind_ = IoErrorKind::Other;
  int os_code_ = 0;
  std::uint64_t number_ = 0;
  std::string text_;
};

template <class T>
using Result = std::expected<T, EngineError>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected<EngineError>(std::move(e)); }

}  // namespace ymradb::engine
