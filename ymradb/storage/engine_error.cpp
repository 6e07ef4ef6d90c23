/*
 * Builds error values from I/O kinds, errno numbers and engine messages, and renders them as a
 * display text or as a debug text that leads with the variant name. An errno passes through
 * kind_of_errno and from_io, which turns an end-of-file kind into UnexpectedEof, before io_error
 * stores kind, text and code. The variants share the same few payload fields, so both renderers
 * switch on kind_ to know which fields hold something. A new variant therefore needs the enum, the
 * name table and the switches changed together.
 */
#include "ymradb/storage/engine_error.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace ymradb::engine {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // can warn when a new kind has no name.
  return "Other";
}

namespace {

// No errno maps to InvalidData, WriteZero or UnexpectedEof; those kinds come in only through
// callers that name them to io_error or from_io.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSPC: return IoErrorKind::StorageFull;
    default: return IoErrorKind::Other;
  }
}

// Puts the text in double quotes and escapes what would break the quoting or the line: a"b becomes
// "a\"b". Bytes without a case of their own, UTF-8 sequences included, are copied as they are.
std::string escape_debug(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Indexed by the numeric value of Kind in debug_string, so the order must follow the enum:
// CorruptEntry is 5 and finds the sixth name. A name left out would shift those behind it.
constexpr std::string_view kNames[] = {
    "IoError",        "InvalidMagic",  "InvalidEntryVersion",    "InvalidEntryType", "InvalidHashAlgorithm",
    "CorruptEntry",   "UnexpectedEof", "NotFound",               "AlreadyExists",    "RangeQueryNotSupported",
    "JsonParseError", "ReservedUserId", "UnsafeQueryField",      "PatchDatabase",    "InvalidInput",
    "CyclicSymlink",  "SymlinkDepthExceeded", "Closed",      "Locked",
};

}  // namespace

EngineError EngineError::io_error(IoErrorKind kind, std::string text, int os_code) {
  EngineError e(Kind::IoError, std::move(text));
  // Only this factory sets these two fields. Elsewhere they keep Other and 0, so the defaulted
  // equality never tells two such errors apart by them.
  e.io_kind_ = kind;
  e.os_code_ = os_code;
  return e;
}

EngineError EngineError::from_io(IoErrorKind kind, std::string text, int os_code) {
  // Text and code are dropped here, so end-of-file errors compare equal wherever they came from,
  // and is_damage() counts them.
  if (kind == IoErrorKind::UnexpectedEof) return unexpected_eof();
  return io_error(kind, std::move(text), os_code);
}

EngineError EngineError::from_errno(int err) {
  return from_io(kind_of_errno(err), fmt::format("{} (os error {})", std::strerror(err), err), err);
}

// Only kind_ is looked at: an early end of file is damage, but an IoError is not, even one whose
// io_kind_ is InvalidData.
bool EngineError::is_damage() const {
  switch (kind_) {
    case Kind::InvalidMagic:
    case Kind::InvalidEntryVersion:
    case Kind::InvalidEntryType:
    case Kind::InvalidHashAlgorithm:
    case Kind::CorruptEntry:
    case Kind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

EngineError EngineError::poisoned_lock() { return io_other("poisoned lock: another task failed inside"); }

EngineError EngineError::corrupt_entry(std::uint64_t offset, std::string reason) {
  EngineError e(Kind::CorruptEntry, std::move(reason));
  // number_ is one slot for several variants; here it holds the offset, which number() returns as
  // well as offset().
  e.number_ = offset;
  return e;
}

std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::IoError: return "IO error: " + text_;
    case Kind::InvalidMagic: return "Invalid magic bytes";
    case Kind::InvalidEntryVersion: return fmt::format("Invalid entry version: {}", number_);
    // Padded to two hex digits: type 10 reads 0x0A here, but InvalidEntryType(10) in debug_string.
    case Kind::InvalidEntryType: return fmt::format("Invalid entry type: 0x{:02X}", number_);
    case Kind::InvalidHashAlgorithm: return fmt::format("Invalid hash algorithm: 0x{:04X}", number_);
    case Kind::CorruptEntry: return fmt::format("Corrupt entry at offset {}: {}", number_, text_);
    case Kind::UnexpectedEof: return "Unexpected end of file";
    case Kind::NotFound: return "Not found: " + text_;
    case Kind::AlreadyExists: return "Already exists: " + text_;
    case Kind::RangeQueryNotSupported:
      return fmt::format("Range query not supported: converter '{}' is not order-preserving", text_);
    case Kind::JsonParseError: return "JSON parse error: " + text_;
    case Kind::ReservedUserId: return "Cannot use the nil UUID (root user ID) for regular users or API keys";
    case Kind::UnsafeQueryField: return fmt::format("Unsafe query field: '{}' is not allowed in group queries", text_);
    case Kind::PatchDatabase: return "Patch database: " + text_;
    case Kind::InvalidInput: return "Invalid input: " + text_;
    case Kind::CyclicSymlink: return "Cyclic symlink: " + text_;
    case Kind::SymlinkDepthExceeded: return "Symlink depth exceeded: " + text_;
    case Kind::Closed: return "Database closed";
    case Kind::Locked: return "IO error: " + text_;
  }
  return {};
}

std::string EngineError::debug_string() const {
  const std::string name(kNames[static_cast<std::size_t>(kind_)]);
  switch (kind_) {
    case Kind::IoError:
      // A nonzero code marks an error that came from the system and selects the Os form; io_other
      // and poisoned_lock leave it 0 and print as Custom.
      if (os_code_ != 0) {
        return fmt::format("{}(Os {{ code: {}, kind: {}, message: {} }})", name, os_code_, io_error_kind_name(io_kind_),
                           escape_debug(text_));
      }
      return fmt::format("{}(Custom {{ kind: {}, error: {} }})", name, io_error_kind_name(io_kind_), escape_debug(text_));
    case Kind::InvalidMagic:
    case Kind::UnexpectedEof:
    case Kind::ReservedUserId:
    case Kind::Closed: return name;
    case Kind::InvalidEntryVersion:
    case Kind::InvalidEntryType:
    case Kind::InvalidHashAlgorithm: return fmt::format("{}({})", name, number_);
    case Kind::CorruptEntry: return fmt::format("{} {{ offset: {}, reason: {} }}", name, number_, escape_debug(text_));
    // The variants left over carry nothing but text. Locked shows its own name here, though its
    // display text reads like an I/O error.
    default: return fmt::format("{}({})", name, escape_debug(text_));
  }
}

}  // namespace ymradb::engine
