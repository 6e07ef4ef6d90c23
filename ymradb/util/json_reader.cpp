/*
 * Turns JSON text into a tree of nodes with byte offsets, reads typed values out of that tree, and
 * writes JSON and error texts back out. Document holds the text, its newline offsets, the
 * unescaped strings and the first fault, and Parser fills these in one pass from front to back.
 * When the text breaks inside a container, the part read so far stays in the tree marked
 * incomplete, so Cursor and read_record can report a wrong type before a later syntax fault. Node
 * texts are views into the document's text or its unescaped copies, so nodes and cursors must not
 * outlive the Document.
 */
#include "ymradb/util/json_reader.h"

#include "ymradb/util/memory.h"
#include "ymradb/util/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ymradb::json {

namespace {

// The parser counts down from this value before it enters a container and refuses when the count
// reaches zero. 127 nested arrays or objects are therefore accepted and the 128th opening bracket
// fails, which bounds the recursion of value(), array() and object().
constexpr int kRecursionLimit = 128;

#if defined(__x86_64__)
// skip_plain's first part, 32 bytes at a time while whole blocks remain: where its scan should go
// on (the first byte needing attention, or the rest after the last whole block).
__attribute__((target("avx2"))) std::size_t skip_plain_wide(std::string_view s, std::size_t i, bool& non_ascii) {
  // AVX2 has no unsigned byte comparison, so control characters are found with a minimum:
  // min(byte, 0x1F) equals the byte exactly when the byte is 0x1F or less.
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), control = _mm256_set1_epi8(0x1F);
  // The subtraction is unsigned, so i must not exceed the size on entry. A rest shorter than 32
  // bytes is left to the caller's narrower loops, because the load reads a whole block.
  for (; s.size() - i >= 32; i += 32) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, quote), _mm256_cmpeq_epi8(w, backslash)),
                                        _mm256_cmpeq_epi8(_mm256_min_epu8(w, control), w));
    // The mask takes the top bit of each byte, which is set exactly for bytes outside ASCII.
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(w));
    if (const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)); mask != 0) {
      const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
      // Only bytes before the hit count as skipped. With first = 5 the mask is 0x1F, which keeps
      // bits 0 to 4, so a non-ASCII byte after the closing quote does not cause a needless UTF-8
      // check.
      non_ascii |= (high & ((std::uint32_t{1} << first) - 1)) != 0;
      return i + first;
    }
    non_ascii |= high != 0;
  }
  return i;
}
#endif

bool is_blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

using util::valid_utf8;

// Writes one to four bytes by range. U+20AC falls in the three-byte case and becomes E2 82 AC.
// There is no check for surrogates here; unicode_escape refuses lone ones and joins pairs before
// it calls this.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(unsigned char c) { return util::hex_value(static_cast<char>(c)); }

// Locale-independent strtod (the decimal point must be '.' whatever the process locale is).
double c_strtod(const std::string& s, bool& overflow) {
  // Created once on first use and kept for the life of the process, since making a locale for each
  // number would be costly.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  errno = 0;
  double v = strtod_l(s.c_str(), nullptr, c_locale);
  // Infinity is the sole sign of a number that is too large. A result too small for a double comes
  // back as zero or a subnormal and is accepted.
  overflow = std::isinf(v);
  return v;
}

// Paths grow from an empty root: key a gives "a", key b below it gives "a.b", and append_index
// turns that into "a.b[0]". The empty case keeps a leading dot out. Keys are copied as they are,
// even when they contain dots.
std::string append_key(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

std::string append_index(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

}  // namespace

// ---- Error ---------------------------------------------------------------------------------------

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Searches from the back, so the last of several equal keys wins, as it does in to_json. A member
// whose value could not be read is passed over, and an earlier one with the same key may then be
// found.
const Node* Node::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->has_value && it->key == key) return &it->value;
  return nullptr;
}

// ---- Parser --------------------------------------------------------------------------------------

class Parser {
 public:
  // The view is taken from doc.text_ here, so the document's text has to be set before the parser
  // is built.
  Parser(Document& doc, const ParseOptions& options) : doc_(doc), s_(doc.text_), options_(options) {}

  // A partly read root is still handed to the document. Trailing characters leave the root
  // complete and are recorded only as the document's error, so a caller that needs the whole text
  // to be valid must look at that error and not just at the node.
  void run() {
    Node root;
    Outcome r = value(root);
    if (r != Outcome::Dropped) doc_.root_ = std::move(root);
    if (r != Outcome::Ok) return;
    if (peek_blank() >= 0) fail_peek(Category::Syntax, "trailing characters");
  }

 private:
  // Dropped means there is no usable value and the parent has to note the gap. Partial means a
  // container was opened and then broke inside; it is kept with complete = false. In both cases
  // the error is already recorded and parsing stops.
  enum class Outcome { Ok, Dropped, Partial };

  // A fault at the byte just read (offset i_), or at the byte about to be read.
  void fail_here(Category c, const char* msg) { doc_.error_ = doc_.error_at(i_, c, msg); }
  // Offsets handed to error_at count the bytes up to and including the faulty one, hence i_ + 1.
  // For the text "x" this gives offset 1 and so column 1. At the end of the text the minimum keeps
  // the offset at the text's length.
  void fail_peek(Category c, const char* msg) { doc_.error_ = doc_.error_at(std::min(s_.size(), i_ + 1), c, msg); }

  // Returns the next non-blank byte as 0 to 255 without consuming it, or -1 at the end. The
  // unsigned cast keeps a byte 0xFF from looking like the end.
  int peek_blank() {
    while (i_ < s_.size() && is_blank(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
  }

  // Dispatches on the first non-blank byte and fills the node in place. The opening byte is
  // consumed here for all kinds except unsigned numbers, whose first digit number() reads itself.
  Outcome value(Node& n) {
    int c = peek_blank();
    if (c < 0) {
      fail_peek(Category::Eof, "EOF while parsing a value");
      return Outcome::Dropped;
    }
    // Set after the blanks and before the first byte is consumed. number() depends on it to
    // include a minus sign in the text it converts.
    n.begin = i_;
    switch (c) {
      case 'n':
        ++i_;
        if (!ident("ull")) return Outcome::Dropped;
        n.kind = Kind::Null;
        break;
      case 't':
      case 'f':
        ++i_;
        if (!ident(c == 't' ? "rue" : "alse")) return Outcome::Dropped;
        n.kind = Kind::Bool;
        n.boolean = c == 't';
        break;
      case '-':
        ++i_;
        if (!number(n, false)) return Outcome::Dropped;
        break;
      case '"':
        ++i_;
        if (!string_value(n.text)) return Outcome::Dropped;
        n.kind = Kind::String;
        break;
      case '[':
      case '{': {
        // Checked before the bracket is consumed, so the fault points at the bracket that goes too
        // deep. The count is restored after the container closes; on this failing path that does
        // not matter, because parsing ends.
        if (--depth_ == 0) {
          fail_peek(Category::Syntax, "recursion limit exceeded");
          return Outcome::Dropped;
        }
        ++i_;
        n.kind = c == '[' ? Kind::Array : Kind::Object;
        bool ok = c == '[' ? array(n) : object(n);
        ++depth_;
        // The array or object keeps the children it already has, and its end is set to where
        // reading stopped.
        if (!ok) {
          n.complete = false;
          n.end = i_;
          return Outcome::Partial;
        }
        break;
      }
      default:
        if (is_digit(static_cast<unsigned char>(c))) {
          if (!number(n, true)) return Outcome::Dropped;
          break;
        }
        fail_peek(Category::Syntax, "expected value");
        return Outcome::Dropped;
    }
    n.end = i_;
    return Outcome::Ok;
  }

  // Matches the rest of null, true or false after the first letter. It does not look at what
  // follows, so in "nullx" the x is reported by the enclosing container or by run().
  bool ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ >= s_.size()) {
        fail_here(Category::Eof, "EOF while parsing a value");
        return false;
      }
      if (s_[i_++] != *p) {
        fail_here(Category::Syntax, "expected ident");
        return false;
      }
    }
    return true;
  }

  bool at_digit() const { return i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_])); }

  // Grammar checks in the order a byte-at-a-time reader makes them; the value comes from the
  // scanned text, correctly rounded.
  bool number(Node& n, bool positive) {
    // Starts at n.begin rather than i_, because a minus sign has already been consumed and must be
    // part of the converted text.
    std::size_t start = n.begin;
    if (i_ >= s_.size()) {
      fail_here(Category::Eof, "EOF while parsing a value");
      return false;
    }
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    std::uint64_t sig = 0;
    bool overflowed = false;
    bool nonzero = false;
    // A leading zero has to stand alone before the point or exponent, so "01" is refused at column
    // 2 while "0.1" and "0" pass.
    if (c == '0') {
      if (at_digit()) {
        fail_peek(Category::Syntax, "invalid number");
        return false;
      }
    } else if (c >= '1' && c <= '9') {
      sig = c - '0';
      nonzero = true;
      while (at_digit()) {
        std::uint64_t d = static_cast<unsigned char>(s_[i_]) - '0';
        // Tests whether sig * 10 + d would pass the 64-bit maximum without computing it. For
        // 18446744073709551615 the last step compares 1844674407370955161 with an equal bound and
        // fits; with a final 6 the bound is one lower and the number overflows.
        if (!overflowed && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflowed = true;
        if (!overflowed) sig = sig * 10 + d;
        ++i_;
      }
    } else {
      fail_here(Category::Syntax, "invalid number");
      return false;
    }
    // An integer too long for 64 bits is not an error. Its remaining digits were consumed without
    // being added, and the value is later converted from the text as a double.
    bool is_float = overflowed;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      std::size_t digits = 0;
      while (at_digit()) {
        // Records whether the digits before the exponent hold anything but zeros. This is needed
        // later to tell 0e99999999999, which is zero, from 1e99999999999, which is out of range.
        if (s_[i_] != '0') nonzero = true;
        ++i_;
        ++digits;
      }
      if (digits == 0) {
        if (i_ < s_.size())
          fail_peek(Category::Syntax, "invalid number");
        else
          fail_peek(Category::Eof, "EOF while parsing a value");
        return false;
      }
      is_float = true;
    }
    bool zero_by_exponent = false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      bool positive_exp = true;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        positive_exp = s_[i_] == '+';
        ++i_;
      }
      if (i_ >= s_.size()) {
        fail_here(Category::Eof, "EOF while parsing a value");
        return false;
      }
      unsigned char e = static_cast<unsigned char>(s_[i_++]);
      if (!is_digit(e)) {
        fail_here(Category::Syntax, "invalid number");
        return false;
      }
      // Held in 64 bits so that exp * 10 + d cannot overflow while exp itself stays within the
      // 32-bit maximum tested below.
      std::int64_t exp = e - '0';
      while (at_digit()) {
        int d = static_cast<unsigned char>(s_[i_]) - '0';
        ++i_;
        if (exp * 10 + d > std::numeric_limits<std::int32_t>::max()) {
          // An exponent beyond 32 bits: infinity is refused, zero is zero.
          if (nonzero && positive_exp) {
            fail_here(Category::Syntax, "number out of range");
            return false;
          }
          while (at_digit()) ++i_;
          // Reached when the digits are all zero or the exponent is hugely negative, so
          // 1e-99999999999 reads as 0.0. The rest of the exponent was skipped, and the conversion
          // below is bypassed.
          zero_by_exponent = true;
          break;
        }
        exp = exp * 10 + d;
      }
      is_float = true;
    }
    // Plain integers keep their exact value: non-negative ones as Unsigned, negative ones as
    // Signed. The typed integer reads rely on Signed meaning below zero.
    if (!is_float) {
      if (positive) {
        n.number_kind = NumberKind::Unsigned;
        n.u = sig;
      } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
        // Negative zero has no integer form and becomes the double -0.0. Integers below -2^63 do
        // not fit a signed 64-bit value and are rounded to a double.
        n.number_kind = NumberKind::Float;
        n.f = -static_cast<double>(sig);
      } else {
        n.number_kind = NumberKind::Signed;
        // The magnitude 2^63 belongs to -9223372036854775808, which is valid, but 2^63 itself does
        // not fit a signed 64-bit integer, so it cannot be converted first and negated afterwards.
        n.i = sig == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(sig);
      }
    } else if (zero_by_exponent) {
      n.number_kind = NumberKind::Float;
      n.f = positive ? 0.0 : -0.0;
    } else {
      bool overflow = false;
      double v = 0;
      auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, v);
      // from_chars reports both too large and too small values as out of range without storing a
      // result. The fallback tells them apart: 1e400 becomes infinity and is refused, 1e-400
      // becomes zero and is kept. It needs a terminated string, hence the copy.
      if (ec != std::errc() || end != s_.data() + i_) v = c_strtod(std::string(s_.substr(start, i_ - start)), overflow);
      if (overflow) {
        fail_here(Category::Syntax, "number out of range");
        return false;
      }
      n.number_kind = NumberKind::Float;
      n.f = v;
    }
    n.kind = Kind::Number;
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (s_.size() < i_ + 4) {
      i_ = s_.size();
      fail_here(Category::Eof, "EOF while parsing a string");
      return false;
    }
    std::uint32_t v = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(s_[i_ + k]));
      if (h < 0) bad = true;
      v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (bad) {
      fail_here(Category::Syntax, "invalid escape");
      return false;
    }
    out = v;
    return true;
  }

  bool unicode_escape(std::string& out) {
    std::uint32_t n;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) {
      fail_here(Category::Syntax, "lone leading surrogate in hex escape");
      return false;
    }
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out, n);
      return true;
    }
    for (char want : {'\\', 'u'}) {
      if (i_ >= s_.size()) {
        fail_here(Category::Eof, "EOF while parsing a string");
        return false;
      }
      if (s_[i_++] != want) {
        fail_here(Category::Syntax, "unexpected end of hex escape");
        return false;
      }
    }
    std::uint32_t n2;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      fail_here(Category::Syntax, "lone leading surrogate in hex escape");
      return false;
    }
    push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Skips the bytes that need no attention in a string (not '"', '\\' or a control
  // character), 32 or eight at a time; notes whether any of them was outside ASCII.
  void skip_plain(bool& non_ascii) {
#if defined(__x86_64__)
    // The processor is asked once, at run time, because the program may run on x86-64 machines
    // without AVX2. The wide scan stops at a hit or with under 32 bytes left, and the loops below
    // carry on from there.
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) i_ = skip_plain_wide(s_, i_, non_ascii);
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    // i_ does not pass the size, so the unsigned subtraction is sound. memcpy is used because the
    // address may not be aligned for a 64-bit read.
    while (s_.size() - i_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + i_, 8);
      const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      // Bytes that are zero in q or b, or below 0x20 in w (exact for the first such byte).
      const std::uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
      if (hit) {
        // The lowest set bit belongs to the first byte in memory only on a little-endian machine,
        // which this step assumes. Dividing the bit index by 8 gives the byte index.
        const unsigned first = static_cast<unsigned>(__builtin_ctzll(hit)) / 8;
        // Keeps the bytes before the hit. With first = 3 the shift is 40 and the mask covers the
        // low three bytes. A hit in byte 0 is handled apart, since a shift by 64 would be
        // undefined.
        std::uint64_t before = first == 0 ? 0 : (w & (~std::uint64_t{0} >> (64 - 8 * first)));
        non_ascii |= (before & highs) != 0;
        i_ += first;
        return;
      }
      non_ascii |= (w & highs) != 0;
      i_ += 8;
    }
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++i_;
    }
  }

  // A string value: the text itself when it holds no escape, else its unescaped copy kept by the
  // document. Faults are those of string().
  bool string_value(std::string_view& out) {
    const std::size_t start = i_;
    bool non_ascii = false;
    skip_plain(non_ascii);
    // The common case: the first byte needing attention is the closing quote, so the value is a
    // view into the text and nothing is copied.
    if (i_ < s_.size() && s_[i_] == '"') {
      out = s_.substr(start, i_ - start);
      ++i_;
      // JSON text has to be UTF-8, but the check is skipped for pure ASCII strings, which cannot
      // fail it. The closing quote is already consumed, so the fault points at it.
      if (non_ascii && !valid_utf8(out)) {
        fail_here(Category::Syntax, "invalid unicode code point");
        return false;
      }
      return true;
    }
    // An escape, a control character or the end of the text was met. string() starts again from
    // the first byte so that it builds the full copy and reports faults in its own order.
    i_ = start;
    // The view stored in the node points into this element, so unescaped_ has to keep its elements
    // at fixed addresses while more strings are added and when the Document is moved.
    std::string& copy = doc_.unescaped_.emplace_back();
    if (!string(copy)) return false;
    out = copy;
    return true;
  }

  // After the opening quote; leaves i_ after the closing quote.
  bool string(std::string& out) {
    // Marks the start of the current run of plain bytes. Runs are appended in one piece when an
    // escape or the closing quote ends them, and start moves past each escape.
    std::size_t start = i_;
    bool non_ascii = false;
    for (;;) {
      skip_plain(non_ascii);
      if (i_ == s_.size()) {
        fail_here(Category::Eof, "EOF while parsing a string");
        return false;
      }
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.data() + start, i_ - start);
        ++i_;
        // Escapes only ever add whole UTF-8 sequences: text without raw bytes outside ASCII
        // needs no check.
        if (non_ascii && !valid_utf8(out)) {
          fail_here(Category::Syntax, "invalid unicode code point");
          return false;
        }
        return true;
      }
      if (c == '\\') {
        out.append(s_.data() + start, i_ - start);
        ++i_;
        if (i_ >= s_.size()) {
          fail_here(Category::Eof, "EOF while parsing a string");
          return false;
        }
        char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u':
            if (!unicode_escape(out)) return false;
            break;
          default:
            fail_here(Category::Syntax, "invalid escape");
            return false;
        }
        start = i_;
        continue;
      }
      // The control character is counted as read first, so the fault points at it and not at the
      // byte before. A raw line break in a string is therefore reported at column 0 of the next
      // line.
      ++i_;
      fail_here(Category::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
  }

  // Called after the opening bracket. It returns false on a fault with the error recorded, leaving
  // the items read so far in the node.
  bool array(Node& n) {
    bool first = true;
    for (;;) {
      int c = peek_blank();
      if (c < 0) {
        fail_peek(Category::Eof, "EOF while parsing a list");
        return false;
      }
      if (c == ']') break;
      if (first) {
        first = false;
      } else if (c == ',') {
        ++i_;
        // Looks past the comma before value() is called, so that "[1,]" is described as a trailing
        // comma and not as a missing value.
        int d = peek_blank();
        if (d == ']') {
          fail_peek(Category::Syntax, "trailing comma");
          return false;
        }
        if (d < 0) {
          fail_peek(Category::Eof, "EOF while parsing a value");
          return false;
        }
      } else {
        fail_peek(Category::Syntax, "expected `,` or `]`");
        return false;
      }
      // The item is parsed in its final place. The reference stays good because items of this node
      // are not added until the nested call returns.
      Outcome r = value(n.items.emplace_back());
      if (r == Outcome::Dropped) {
        // An item without a value is removed again. fault_in_child then tells Cursor::syntax_error
        // that the fault belongs to the element with index items.size().
        n.items.pop_back();
        n.fault_in_child = true;
        return false;
      }
      if (r == Outcome::Partial) return false;
    }
    ++i_;
    return true;
  }

  // Called after the opening brace. Unlike array(), it keeps a member whose value failed, because
  // the key is needed to name the fault's path.
  bool object(Node& n) {
    bool first = true;
    std::unordered_set<std::string> seen;
    for (;;) {
      int c = peek_blank();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++i_;
        // After a comma, c becomes the byte that should open the next key. A closing brace here is
        // a trailing comma, which the loop's own test for '}' would otherwise accept.
        c = peek_blank();
      } else if (c >= 0) {
        if (!first) {
          fail_peek(Category::Syntax, "expected `,` or `}`");
          return false;
        }
        first = false;
      } else {
        fail_peek(Category::Eof, "EOF while parsing an object");
        return false;
      }
      if (c != '"') {
        if (c == '}')
          fail_peek(Category::Syntax, "trailing comma");
        else if (c < 0)
          fail_peek(Category::Eof, "EOF while parsing a value");
        else
          fail_peek(Category::Syntax, "key must be a string");
        return false;
      }
      ++i_;
      Member& mm = n.members.emplace_back();
      if (!string(mm.key)) {
        // A key that cannot be read leaves no member and does not set fault_in_child, so the
        // reported path ends at the object itself.
        n.members.pop_back();
        return false;
      }
      mm.key_end = i_;
      int colon = peek_blank();
      // The offset of the first non-blank byte after the key, normally the colon. Duplicate faults
      // are placed here, both below and in read_record.
      mm.after_key = i_;
      // Checked before the colon, so a repeated key is reported even when the colon after it is
      // missing. The member stays in the tree without a value.
      if (options_.reject_duplicate_keys && !seen.insert(mm.key).second) {
        doc_.error_ = doc_.error_at(mm.after_key, Category::Data, duplicate_field_text(mm.key));
        return false;
      }
      if (colon < 0) {
        fail_peek(Category::Eof, "EOF while parsing an object");
        return false;
      }
      if (colon != ':') {
        fail_peek(Category::Syntax, "expected `:`");
        return false;
      }
      ++i_;
      Outcome r = value(mm.value);
      if (r == Outcome::Dropped) {
        n.fault_in_child = true;
        return false;
      }
      // Set for a partly read value too, so that syntax_error can follow it further down the tree.
      mm.has_value = true;
      if (r == Outcome::Partial) return false;
    }
    ++i_;
    return true;
  }

  Document& doc_;
  std::string_view s_;
  const ParseOptions& options_;
  // Offset of the next byte to read. Faults for a byte already read use it directly, and faults
  // for a byte only looked at use i_ + 1.
  std::size_t i_ = 0;
  int depth_ = kRecursionLimit;
};

// ---- Document ------------------------------------------------------------------------------------

Document Document::parse(std::string_view text, const ParseOptions& options) {
  Document doc;
  // The copy lives on the heap because moving the Document must not move the characters. A short
  // std::string held directly keeps them inside itself, and the views in the nodes would dangle
  // after a move.
  doc.owned_ = std::make_unique<std::string>(text);
  doc.text_ = *doc.owned_;
  doc.read(options);
  return doc;
}

// Takes no copy: the caller's text has to stay alive and unchanged as long as the Document, its
// nodes and its cursors are used.
Document Document::parse_borrowed(std::string_view text, const ParseOptions& options) {
  Document doc;
  doc.text_ = text;
  doc.read(options);
  return doc;
}

// The newline offsets are collected before parsing because error_at needs them as soon as a fault
// is recorded. They come out in ascending order, which the binary search in position_of requires.
void Document::read(const ParseOptions& options) {
  for (const char* p = text_.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', text_.data() + text_.size() - p))); ++p)
    newlines_.push_back(static_cast<std::size_t>(p - text_.data()));
  Parser(*this, options).run();
}

Position Document::position_of(std::size_t offset) const {
  auto k = static_cast<std::size_t>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) - newlines_.begin());
  std::size_t line_start = k == 0 ? 0 : newlines_[k - 1] + 1;
  return Position{k + 1, offset - line_start};
}

Error Document::error_at(std::size_t offset, Category category, std::string message) const {
  // Clamping lets callers pass an offset one past the end without a position outside the text.
  Position p = position_of(std::min(offset, text_.size()));
  return Error{category, std::move(message), p.line, p.column, {}};
}

Cursor Document::cursor() const { return Cursor(*this, root()); }

namespace {

// Builds a JSON value of either nlohmann type by recursion, leaving the tree untouched. The depth
// is bounded by the parser's nesting limit.
template <class J>
J to_json_as(const Node& node) {
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolean;
    case Kind::Number:
      switch (node.number_kind) {
        case NumberKind::Unsigned: return node.u;
        case NumberKind::Signed: return node.i;
        case NumberKind::Float: return node.f;
      }
      return nullptr;
    case Kind::String: return std::string(node.text);
    case Kind::Array: {
      auto a = J::array();
      for (const auto& item : node.items) a.push_back(to_json_as<J>(item));
      return a;
    }
    case Kind::Object: {
      auto o = J::object();
      // Members without a value are left out. Assigning by key means that a repeated key ends up
      // with its last value.
      for (const auto& m : node.members)
        if (m.has_value) o[m.key] = to_json_as<J>(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

// The ordered form keeps members in the order of the text, while the sorted form orders them by
// key.
nlohmann::ordered_json to_json(const Node& node) { return to_json_as<nlohmann::ordered_json>(node); }
nlohmann::json to_sorted_json(const Node& node) { return to_json_as<nlohmann::json>(node); }

namespace {
// The same conversion, moving members out of a tree that is not needed afterwards.
nlohmann::ordered_json take_json(Node& node) {
  switch (node.kind) {
    // The node holds just a view of its text, so there is no string to move and a copy is made.
    case Kind::String: return std::string(node.text);
    case Kind::Array: {
      auto a = nlohmann::ordered_json::array();
      a.get_ref<nlohmann::ordered_json::array_t&>().reserve(node.items.size());
      for (auto& item : node.items) a.push_back(take_json(item));
      return a;
    }
    case Kind::Object: {
      auto o = nlohmann::ordered_json::object();
      for (auto& m : node.members)
        if (m.has_value) o[std::move(m.key)] = take_json(m.value);
      return o;
    }
    default: return to_json(node);
  }
}
}  // namespace

Result<nlohmann::ordered_json> parse_value(std::string_view text, const ParseOptions& options) {
  // Borrowing is enough because the result holds its own strings. The text has to live only
  // through this call, and the document is discarded at the end.
  Document doc = Document::parse_borrowed(text, options);
  if (!doc.ok()) return std::unexpected(*doc.error());
  // Reached only without a fault, which means a root was read completely, so its members can be
  // moved out.
  return take_json(*doc.root_);
}

// ---- texts ---------------------------------------------------------------------------------------

std::string missing_field_text(std::string_view field) { return "missing field `" + std::string(field) + "`"; }
std::string duplicate_field_text(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }
std::string invalid_type_text(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_value_text(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

namespace {
// Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` for more. Both callers
// handle the empty list themselves with a different sentence.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += ", ";
    out += "`" + std::string(names[k]) + "`";
  }
  return out;
}
}  // namespace

std::string unknown_variant_text(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown variant `" + std::string(variant) + "`, there are no variants";
  return "unknown variant `" + std::string(variant) + "`, expected " + one_of(expected);
}
std::string unknown_field_text(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field `" + std::string(field) + "`, there are no fields";
  return "unknown field `" + std::string(field) + "`, expected " + one_of(expected);
}

// Appends a quoted JSON string. Bytes from 0x80 up pass through unchanged, so the output is UTF-8
// only if the text is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {

template <class Json>
void write_compact_value(std::string& out, const Json& v, CompactOptions options) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case T::number_float: {
      double d = v.template get<double>();
      // JSON has no notation for infinity or NaN, so both are written as null.
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      std::string f = format_float(d);
      // format_float writes positive exponents without a sign. With this option "1e20" becomes
      // "1e+20", while "1e-7" is left as it is.
      if (auto e = f.find('e'); options.signed_exponent && e != std::string::npos && f[e + 1] != '-') f.insert(e + 1, "+");
      out += f;
      break;
    }
    case T::string: append_json_string(out, v.template get_ref<const std::string&>()); break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_compact_value(out, e, options);
      }
      out += ']';
      break;
    }
    case T::object: {
      // Pointers are sorted instead of the members themselves, which avoids copying whole
      // subtrees. They stay valid because v is not changed here.
      std::vector<std::pair<const std::string*, const Json*>> members;
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // Keys are ordered by byte value, so the ordered and the sorted JSON types give the same
      // text for the same members whatever their insertion order.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, e] : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, *k);
        out += ':';
        write_compact_value(out, *e, options);
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

void write_compact(std::string& out, const nlohmann::json& value, CompactOptions options) {
  write_compact_value(out, value, options);
}
void write_compact(std::string& out, const nlohmann::ordered_json& value, CompactOptions options) {
  write_compact_value(out, value, options);
}

// Writes the shortest digits that read back as the same double, with a point or an exponent in the
// result for finite values, so a whole number such as 5 appears as "5.0".
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci: [-]d[.ddd]e[+-]XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  // The digits are gathered without their point and placed again by the exponent. 1234.5 arrives
  // as 1.2345e+03 and gives the digits 12345, exp10 = 3 and kk = 4.
  std::string digits = sci.substr(0, epos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp10 = std::stoi(sci.substr(epos + 1));
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // value = 0.digits * 10^kk
  std::string out = neg ? "-" : "";
  // A whole number with at most 16 digits is filled up with zeros: 1e15 has kk = 16 and gets 15
  // zeros and ".0". 1e16 has kk = 17 and falls through to "1e16".
  if (kk >= length && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(kk - length), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    // A single digit takes no point, giving 1e-6. With more digits the branch below puts the point
    // after the first, as in 1.5e-7.
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

namespace {
// Characters shown escaped inside a debug-quoted text: controls and the common invisible or
// combining code points.
bool escape_code_point(std::uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         cp == 0xFEFF;
}
}  // namespace

// Walks the text by code point, so that invisible characters can be judged whole. It relies on the
// text being UTF-8, where the lead byte tells the length.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t k = 0;
  while (k < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC0) {
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      // The mask strips the length bits from the lead byte. For E2 the length is 3, the mask is
      // 0x3F >> 2 = 0x0F and the value starts as 2. The loop then adds six bits from each
      // following byte and stops at the end of the text.
      cp = c & (0x3F >> (len - 1));
      for (std::size_t j = 1; j < len && k + j < text.size(); ++j)
        cp = (cp << 6) | (static_cast<unsigned char>(text[k + j]) & 0x3F);
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (escape_code_point(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out.append(text.substr(k, len));
        }
    }
    k += len;
  }
  out += '"';
  return out;
}

// Names what was found, for the "invalid type" and "invalid value" texts. Scalars show their
// value, while arrays and objects are only named, which keeps the message short.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      switch (node.number_kind) {
        case NumberKind::Unsigned: return "integer `" + std::to_string(node.u) + "`";
        case NumberKind::Signed: return "integer `" + std::to_string(node.i) + "`";
        case NumberKind::Float: return "floating point `" + format_float(node.f) + "`";
      }
      break;
    case Kind::String: return "string " + debug_quote(node.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "unknown";
}

// ---- Cursor --------------------------------------------------------------------------------------

Cursor::Cursor(const Document& doc, const Node* node, std::string path)
    : doc_(&doc), node_(node), path_(std::move(path)) {}

// The new cursor keeps a pointer to the item, so the item has to be a node of this cursor's
// document.
Cursor Cursor::element(std::size_t index, const Node& item) const {
  return Cursor(*doc_, &item, append_index(path_, index));
}

Cursor Cursor::member(const Member& m) const { return Cursor(*doc_, &m.value, append_key(path_, m.key)); }

// Gives the document's recorded fault with a path worked out from the tree. For {"a":[1,x the walk
// enters the incomplete array under a, finds that an element was dropped after one item, and
// yields the path a[1].
Error Cursor::syntax_error() const {
  Error e = doc_->error().value_or(Error{Category::Syntax, "expected value", 1, 0, {}});
  // The path of the fault: follow the unfinished containers down to where reading stopped.
  std::string path = path_;
  const Node* n = node_;
  while (n && !n->complete) {
    if (n->kind == Kind::Array) {
      if (n->fault_in_child) {
        // The failed element was removed from the array, so its index equals the number of items
        // left.
        path = append_index(path, n->items.size());
        break;
      }
      if (!n->items.empty() && !n->items.back().complete) {
        path = append_index(path, n->items.size() - 1);
        n = &n->items.back();
        continue;
      }
      break;
    }
    if (n->kind == Kind::Object && !n->members.empty()) {
      const Member& last = n->members.back();
      // A member whose value failed is still the last one, so its key names the fault. This test
      // comes before the descent because such a member has no value to enter.
      if (n->fault_in_child) {
        path = append_key(path, last.key);
        break;
      }
      if (last.has_value && !last.value.complete) {
        path = append_key(path, last.key);
        n = &last.value;
        continue;
      }
    }
    // The fault lies in the container's own punctuation or in a key, so the path ends at the
    // container.
    break;
  }
  e.path = path;
  return e;
}

// The container reads call this last, after the children were handled, so a type mismatch in the
// readable part is reported ahead of a syntax fault further on.
std::optional<Error> Cursor::check_complete() const {
  if (!node_ || !node_->complete) return syntax_error();
  return std::nullopt;
}

Error Cursor::invalid_type(std::string_view expected) const {
  if (!node_) return syntax_error();
  bool container = node_->kind == Kind::Array || node_->kind == Kind::Object;
  // A container is refused at its opening bracket, a scalar after its last byte. In {"a":[1]} a
  // wrong type for a is placed at column 5; in {"a":1} it is placed at column 6.
  Error e = doc_->error_at(container ? node_->begin : node_->end, Category::Data,
                           invalid_type_text(describe(*node_), expected));
  e.path = path_;
  return e;
}

Error Cursor::invalid_value(std::string_view unexpected, std::string_view expected) const {
  Error e = doc_->error_at(node_ ? node_->end : 0, Category::Data, invalid_value_text(unexpected, expected));
  e.path = path_;
  return e;
}

Error Cursor::custom(std::string message) const {
  Error e = doc_->error_at(node_ ? node_->end : 0, Category::Data, std::move(message));
  e.path = path_;
  return e;
}

Result<bool> Cursor::boolean() const {
  if (!node_) return std::unexpected(syntax_error());
  if (node_->kind != Kind::Bool) return std::unexpected(invalid_type("a boolean"));
  return node_->boolean;
}

Result<std::string> Cursor::string(std::string_view expected) const {
  if (!node_) return std::unexpected(syntax_error());
  if (node_->kind != Kind::String) return std::unexpected(invalid_type(expected));
  // A data URL of megabytes is copied into fresh memory: huge pages fault once per 2 MiB.
  std::string out;
  out.reserve(node_->text.size());
  // The advice has to come between reserving and copying, because it helps only pages not yet
  // touched. The assignment fits the reserved capacity and so keeps the same buffer.
  util::advise_huge_pages(out.data(), out.capacity());
  out.assign(node_->text);
  return out;
}

template <class Int>
Result<Int> Cursor::integer(std::string_view name) const {
  if (!node_) return std::unexpected(syntax_error());
  // A number written with a point or exponent is refused even when it is whole, such as 1.0. So
  // are -0 and integers too long for 64 bits, which the parser stores as Float.
  if (node_->kind != Kind::Number || node_->number_kind == NumberKind::Float)
    return std::unexpected(invalid_type(name));
  if (node_->number_kind == NumberKind::Unsigned) {
    // Compared in the widest unsigned type, so nothing is cut off before the test. For u8, 300 is
    // above 255 and is reported as an invalid value, not as an invalid type.
    if (node_->u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(invalid_value(describe(*node_), name));
    return static_cast<Int>(node_->u);
  }
  if constexpr (std::is_unsigned_v<Int>) {
    // The parser uses Signed for negative numbers alone, so no unsigned type can hold the value.
    return std::unexpected(invalid_value(describe(*node_), name));
  } else {
    if (node_->i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
      return std::unexpected(invalid_value(describe(*node_), name));
    return static_cast<Int>(node_->i);
  }
}

Result<std::uint8_t> Cursor::u8() const { return integer<std::uint8_t>("u8"); }
Result<std::uint16_t> Cursor::u16() const { return integer<std::uint16_t>("u16"); }
Result<std::uint32_t> Cursor::u32() const { return integer<std::uint32_t>("u32"); }
Result<std::uint64_t> Cursor::u64() const { return integer<std::uint64_t>("u64"); }
Result<std::int32_t> Cursor::i32() const { return integer<std::int32_t>("i32"); }
Result<std::int64_t> Cursor::i64() const { return integer<std::int64_t>("i64"); }

Result<double> Cursor::f64() const {
  if (!node_) return std::unexpected(syntax_error());
  if (node_->kind != Kind::Number) return std::unexpected(invalid_type("f64"));
  switch (node_->number_kind) {
    // Integers of more than 53 significant bits may be rounded by this conversion.
    case NumberKind::Unsigned: return static_cast<double>(node_->u);
    case NumberKind::Signed: return static_cast<double>(node_->i);
    case NumberKind::Float: return node_->f;
  }
  return 0.0;
}

namespace {

// Reads the digits in pairs, so the length has to be even and out needs room for half as many
// bytes. On a bad digit it returns false with the earlier bytes already written.
bool parse_hex_bytes(std::string_view hex, std::uint8_t* out) {
  for (std::size_t k = 0; k < hex.size(); k += 2) {
    int hi = hex_value(static_cast<unsigned char>(hex[k]));
    int lo = hex_value(static_cast<unsigned char>(hex[k + 1]));
    if (hi < 0 || lo < 0) return false;
    *out++ = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Accepts four forms: 32 plain digits, the 36-character hyphenated form, that form in braces, and
// that form after "urn:uuid:". Upper and lower case digits depend on hex_value.
std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view s) {
  std::array<std::uint8_t, 16> b{};
  if (s.size() == 32) {
    if (parse_hex_bytes(s, b.data())) return b;
    return std::nullopt;
  }
  std::string_view h;
  if (s.size() == 36)
    h = s;
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    h = s.substr(1, 36);
  else if (s.size() == 45 && s.starts_with("urn:uuid:"))
    h = s.substr(9);
  else
    return std::nullopt;
  if (h[8] != '-' || h[13] != '-' || h[18] != '-' || h[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : h)
    if (c != '-') hex.push_back(c);
  // With the four required hyphens removed, 36 characters leave 32. An extra hyphen elsewhere
  // leaves fewer and is refused here, before the pairs are read.
  if (hex.size() != 32 || !parse_hex_bytes(hex, b.data())) return std::nullopt;
  return b;
}

// Why a text is not a UUID, in the usual wording of UUID parsers.
std::string uuid_fault(std::string_view input) {
  if (!valid_utf8(input)) return "non-UTF8 input";
  std::string_view body = input;
  // Added to positions in the body, so that the message counts from the start of the whole input,
  // beginning at 1. In "urn:uuid:x" the x is reported at 10.
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::size_t bounds[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; k < body.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(body[k]);
    if (c >= 0x80) {
      // The whole UTF-8 sequence is quoted, since cutting it would make the message itself
      // invalid. The check at the top ensures that the sequence is complete.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(body.substr(k, len)) + "` at " + std::to_string(k + offset + 1);
    }
    if (c == '-') {
      // Only the first four hyphen positions are stored, which is the size of the array, while the
      // count goes on so that the group count can be reported.
      if (hyphens < 4) bounds[hyphens] = k;
      ++hyphens;
    } else if (hex_value(c) < 0) {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(1, static_cast<char>(c)) + "` at " + std::to_string(k + offset + 1);
    }
  }
  if (hyphens == 0 && simple)
    return "invalid length: expected length 32 for simple format, found " + std::to_string(input.size());
  // Each hyphen separates two groups, so four hyphens make the five groups. From here on all four
  // bounds are filled in.
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
  static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g)
    if (bounds[g] != kStarts[g + 1] - 1)
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(kLengths[g]) +
             ", found " + std::to_string(bounds[g] - kStarts[g]);
  return "invalid group length in group 4: expected 12, found " + std::to_string(input.size() - kStarts[4]);
}

}  // namespace

Result<std::array<std::uint8_t, 16>> Cursor::uuid() const {
  if (!node_) return std::unexpected(syntax_error());
  if (node_->kind != Kind::String) return std::unexpected(invalid_type("a UUID string"));
  if (auto b = parse_uuid_text(node_->text)) return *b;
  // The reason is worked out only after parsing has failed, so valid values do not pay for the
  // second scan.
  return std::unexpected(custom("UUID parsing failed: " + uuid_fault(node_->text)));
}

// Accepts either the name as a string or an object with that name as its one key and null as its
// value. Faults are tested in the order of the text, so an unknown name is reported before
// whatever follows it.
Result<std::string> Cursor::variant(std::span<const std::string_view> names) const {
  if (!node_) return std::unexpected(syntax_error());
  auto known = [&](std::string_view v) { return std::find(names.begin(), names.end(), v) != names.end(); };
  if (node_->kind == Kind::String) {
    if (!known(node_->text)) return std::unexpected(custom(unknown_variant_text(node_->text, names)));
    return std::string(node_->text);
  }
  if (node_->kind == Kind::Object) {
    // {"variant": null}: the tagged form of a variant without data.
    if (node_->members.empty()) {
      if (!node_->complete) return std::unexpected(syntax_error());
      return std::unexpected(doc_->error_at(node_->end, Category::Syntax, "expected value"));
    }
    const Member& m = node_->members.front();
    if (!known(m.key)) {
      // Placed just after the key's closing quote, where the name is known and its value has not
      // been looked at.
      Error e = doc_->error_at(m.key_end, Category::Data, unknown_variant_text(m.key, names));
      e.path = path_;
      return std::unexpected(e);
    }
    if (!m.has_value) return std::unexpected(syntax_error());
    Cursor v = member(m);
    if (m.value.kind != Kind::Null) return std::unexpected(v.invalid_type("unit variant"));
    // A second member or an unfinished object is refused. If the object broke off after this one
    // member, the document's own fault is given; otherwise the error is placed right after the
    // null.
    if (node_->members.size() > 1 || !node_->complete) {
      if (!node_->complete && node_->members.size() == 1) return std::unexpected(syntax_error());
      return std::unexpected(doc_->error_at(m.value.end, Category::Syntax, "expected value"));
    }
    return m.key;
  }
  // Neither a text nor a tagged object: a streaming reader refuses at the first byte.
  return std::unexpected(doc_->error_at(node_->begin + 1, Category::Syntax, "expected value"));
}

Result<nlohmann::ordered_json> Cursor::value() const {
  // to_json leaves out members without a value, so an incomplete tree has to be refused here or
  // data would be lost silently.
  if (auto e = check_complete()) return std::unexpected(std::move(*e));
  return to_json(*node_);
}

std::optional<Error> Cursor::for_each_element(std::string_view expected,
                                              const std::function<std::optional<Error>(const Cursor&)>& fn) const {
  if (!node_) return syntax_error();
  if (node_->kind != Kind::Array) return invalid_type(expected);
  // Elements before a fault are still handed to fn, and its first error ends the walk. An
  // incomplete last element is passed too, so fn can report a mismatch inside it.
  for (std::size_t k = 0; k < node_->items.size(); ++k)
    if (auto e = fn(element(k, node_->items[k]))) return e;
  return check_complete();
}

std::optional<Error> Cursor::for_each_member(
    std::string_view expected, const std::function<std::optional<Error>(const std::string&, const Cursor&)>& fn) const {
  if (!node_) return syntax_error();
  if (node_->kind != Kind::Object) return invalid_type(expected);
  for (const auto& m : node_->members) {
    // A member without a value is where parsing stopped, so the document's fault is the one to
    // report. Repeated keys with values are all passed to fn in the order of the text.
    if (!m.has_value) return syntax_error();
    if (auto e = fn(m.key, member(m))) return e;
  }
  return check_complete();
}

// ---- records -------------------------------------------------------------------------------------

namespace {

// What a streaming reader says when an array holds more than the record's fields: it looks at
// the byte after the last field it read.
std::optional<Error> trailing_in_sequence(const Document& doc, std::size_t after, const std::string& path) {
  // Works on the raw text and not on the nodes, because the position depends on the bytes between
  // the elements.
  std::string_view s = doc.text();
  auto skip = [&](std::size_t k) {
    while (k < s.size() && is_blank(static_cast<unsigned char>(s[k]))) ++k;
    return k;
  };
  std::size_t t = skip(after);
  std::optional<Error> e;
  if (t >= s.size()) {
    e = doc.error_at(s.size(), Category::Eof, "EOF while parsing a list");
  } else if (s[t] == ']') {
    return std::nullopt;
  } else if (s[t] == ',') {
    std::size_t u = skip(t + 1);
    bool comma = u < s.size() && s[u] == ']';
    // For [1,2,3] read into two fields, after is 4, the comma is found there and u is 5. The
    // offset 6 then gives column 6, the position of the 3.
    e = doc.error_at(std::min(s.size(), u + 1), Category::Syntax, comma ? "trailing comma" : "trailing characters");
  } else {
    e = doc.error_at(std::min(s.size(), t + 1), Category::Syntax, "trailing characters");
  }
  e->path = path;
  return e;
}

}  // namespace

// Reads a record from an object by field name or from an array by position. Each field's read
// callback stores its own value, so values read before a fault have already been delivered when
// the error is returned.
std::optional<Error> read_record(const Cursor& cursor, std::string_view name, std::span<const Field> fields) {
  const Node* node = cursor.node();
  if (!node) return cursor.syntax_error();
  const Document& doc = cursor.document();
  if (node->kind == Kind::Array) {
    std::size_t have = node->items.size();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k < have) {
        if (auto e = fields[k].read(cursor.element(k, node->items[k]))) return e;
        continue;
      }
      // If the array broke off, the missing fields are a result of that, and the syntax fault is
      // reported instead of a wrong length.
      if (!node->complete) return cursor.syntax_error();
      // In the array form only Defaulted fields may be absent. In the object form below, only
      // Required ones are missed.
      if (fields[k].presence == Presence::Defaulted) continue;
      std::string expected = std::string(name) + " with " + std::to_string(fields.size()) +
                             (fields.size() == 1 ? " element" : " elements");
      // For a record named point with two fields, [1] gives "invalid length 1, expected point with
      // 2 elements". k is the index of the first field that cannot be filled.
      Error e = doc.error_at(node->end, Category::Data, invalid_length_text(k, expected));
      e.path = cursor.path();
      return e;
    }
    std::size_t n = fields.size();
    if (have > n || (have == n && !node->complete)) {
      // The last element itself is unfinished, so the fault lies inside it and not after it.
      if (have == n && n > 0 && !node->items.back().complete) return cursor.syntax_error();
      // With no fields at all, the scan starts just behind the opening bracket.
      return trailing_in_sequence(doc, n > 0 ? node->items[n - 1].end : node->begin + 1, cursor.path());
    }
    return std::nullopt;
  }
  if (node->kind != Kind::Object) return cursor.invalid_type(name);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : node->members) {
    std::size_t k = 0;
    while (k < fields.size() && fields[k].name != m.key) ++k;
    if (k < fields.size()) {
      // Tested before has_value, because the parser may itself have stopped at this repeated key
      // without reading a value.
      if (seen[k]) {
        Error e = doc.error_at(m.after_key, Category::Data, duplicate_field_text(m.key));
        e.path = cursor.path();
        return e;
      }
      seen[k] = true;
      if (!m.has_value) return cursor.syntax_error();
      if (auto e = fields[k].read(cursor.member(m))) return e;
    } else if (!m.has_value || !m.value.complete) {
      // Unknown fields are ignored, but only if their value was read to its end; a fault inside
      // one still fails the record.
      return cursor.syntax_error();
    }
  }
  // Comes before the search for missing fields, since a text that broke off might have held them
  // further on.
  if (!node->complete) return cursor.syntax_error();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // Fields are examined in their declared order, so the first missing one in that order is
    // named, at the end of the object.
    if (seen[k] || fields[k].presence != Presence::Required) continue;
    Error e = doc.error_at(node->end, Category::Data, missing_field_text(fields[k].name));
    e.path = cursor.path();
    return e;
  }
  return std::nullopt;
}

}  // namespace ymradb::json
