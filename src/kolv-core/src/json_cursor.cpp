/*
 * Reads JSON text byte by byte through a cursor that skips white space and scans strings, numbers
 * and literals. walk builds a value, or only checks it, without recursion. It keeps open
 * containers on an explicit stack, asks next_item what follows each bracket or item, and asks
 * begin_item where the next element goes, while enter and leave bound the nesting depth. Each
 * error carries a message, a 1-based line and a column taken from the cursor, so each failing step
 * first moves the cursor to the byte it blames. describe_value and invalid_type phrase type
 * mismatches for values already built and for values still in the text.
 */
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "decimal.hpp"
#include "kolv/core/json_reader.hpp"
#include "kolv/core/utf8.hpp"

namespace kolv::core {

namespace {

// Only the four JSON white-space bytes count; form feed and vertical tab are not skipped and fail
// as unexpected characters.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Takes an int so that peek's -1 end marker can be passed in directly.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for any byte that is not a hex digit, which callers treat as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The debug form of a text inside messages: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
        } else {
          // Bytes at 0x80 and above pass through unchanged, because the unsigned cast makes them
          // large rather than negative.
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// A double as messages show it: 1.5, 100.0, 0.0001, 1e20, 1.8446744073709552e19.
std::string describe_double(double d) {
  // Only NaN compares unequal to itself, which separates it from the two infinities.
  if (!std::isfinite(d)) return d != d ? "NaN" : d > 0 ? "inf" : "-inf";
  // Doubles stay plain while the point's place is in (-5, 16]. 0.00001 has place -4 and prints
  // plain, 1e-6 has place -5 and prints as 1e-6, and 1e16 has place 17 and prints as 1e16.
  return detail::shortest_layout(detail::shortest_decimal(d), detail::kDoubleLayout);
}

}  // namespace

std::string JsonError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Advances pos_ itself past white space, so a later error points at the next significant byte.
// Returns that byte as 0..255, or -1 at the end.
int JsonCursor::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_]);
}

JsonError JsonCursor::error(std::string message) const {
  const std::string_view read = text_.substr(0, std::min(pos_, text_.size()));
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, read.size() - line_start};
}

// Steps over the offending byte first, so the column names that byte 1-based: a bad byte at offset
// 0 reports column 1.
JsonError JsonCursor::error_at_next(std::string message) {
  if (pos_ < text_.size()) ++pos_;
  return error(std::move(message));
}

// Jumps to the end so that an unfinished value is reported at the last byte of the last line.
JsonError JsonCursor::eof_error(std::string message) {
  pos_ = text_.size();
  return error(std::move(message));
}

// Consumes the bracket before counting, so a depth error points at the bracket that went too deep.
// depth_ is restored on failure, and next_item's call to leave undoes the count on a close.
ReadResult<void> JsonCursor::enter() {
  ++pos_;
  if (++depth_ > kMaxDepth) {
    --depth_;
    return std::unexpected(error("recursion limit exceeded"));
  }
  return {};
}

// A surrogate must pair up: a leading one followed by "\u" and a trailing one. A trailing
// surrogate on its own counts as a lone half of a pair too.
ReadResult<void> JsonCursor::scan_unicode_escape(std::string& out) {
  // The cursor stands after "\u".
  auto read_hex4 = [this]() -> ReadResult<std::uint32_t> {
    // Fewer than four bytes left counts as end of input, whatever those bytes are.
    if (pos_ + 4 > text_.size()) return std::unexpected(eof_error("EOF while parsing a string"));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(text_[pos_]);
      // error_at_next puts the column on the first non-hex digit.
      if (h < 0) return std::unexpected(error_at_next("invalid escape"));
      ++pos_;
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
  };
  auto first = read_hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint32_t cp = *first;
  // The cursor is not moved here, so the column is that of the escape's last hex digit.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (pos_ >= text_.size()) return std::unexpected(eof_error("EOF while parsing a string"));
      if (text_[pos_] != expected) {
        return std::unexpected(error_at_next("unexpected end of hex escape"));
      }
      ++pos_;
    }
    auto second = read_hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Expects pos_ on the opening quote. Returns the decoded text with pos_ just past the closing
// quote.
ReadResult<std::string> JsonCursor::scan_string() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    std::size_t run = pos_;
    // Copies runs of plain ASCII in one append. The scan stops at a quote, a backslash, a control
    // byte or any byte of 0x80 and above, and each of these is handled below.
    while (run < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return std::unexpected(eof_error("EOF while parsing a string"));
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return out;
    }
    if (b < 0x20) {
      return std::unexpected(
          error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (b >= 0x80) {
      // Non-ASCII bytes are checked one sequence at a time and copied as they are. An overlong or
      // surrogate encoding fails with the column on its first byte.
      const auto cp = decode_utf8(text_.substr(pos_));
      if (!cp) return std::unexpected(error_at_next("invalid unicode code point"));
      out.append(text_.substr(pos_, cp->length));
      pos_ += cp->length;
      continue;
    }
    // Backslash.
    ++pos_;
    // A backslash as the last byte is reported as end of input, not as an invalid escape.
    if (pos_ >= text_.size()) return std::unexpected(eof_error("EOF while parsing a string"));
    const char e = text_[pos_];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        ++pos_;
        if (auto r = scan_unicode_escape(out); !r) return std::unexpected(std::move(r.error()));
        // continue skips the ++pos_ below, because scan_unicode_escape has already moved past its
        // hex digits.
        continue;
      }
      default:
        // Any other escaped byte, such as \x or \', fails with the column on that byte.
        return std::unexpected(error_at_next("invalid escape"));
    }
    ++pos_;
  }
}

// Follows the JSON number grammar from pos_ and then converts. An integral literal is tried as
// uint64 or int64 first; anything else becomes a double, including integers too wide for 64 bits.
ReadResult<JsonNumber> JsonCursor::scan_number() {
  const std::size_t start = pos_;
  auto digit_here = [this] { return pos_ < text_.size() && is_digit(text_[pos_]); };
  // A digit must follow: at the end that is an unfinished value, otherwise a bad number.
  auto need_digit = [&]() -> ReadResult<void> {
    if (pos_ >= text_.size()) return std::unexpected(eof_error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at_next("invalid number"));
    return {};
  };
  // Callers reach this only with pos_ on '-' or a digit.
  const bool negative = text_[pos_] == '-';
  if (negative) {
    ++pos_;
    // A lone '-' at the end is an invalid number, not an EOF, with the column on the minus sign.
    if (pos_ >= text_.size()) return std::unexpected(error("invalid number"));
  }
  if (auto r = need_digit(); !r) return std::unexpected(std::move(r.error()));
  const std::size_t int_start = pos_;
  // "0" and "0.5" pass, while "01" fails at its second digit.
  if (text_[pos_] == '0') {
    ++pos_;
    // No leading zeros.
    if (digit_here()) return std::unexpected(error_at_next("invalid number"));
  } else {
    while (digit_here()) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool integral = true;
  std::size_t frac_start = pos_, frac_end = pos_;
  long long exponent = 0;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (auto r = need_digit(); !r) return std::unexpected(std::move(r.error()));
    frac_start = pos_;
    while (digit_here()) ++pos_;
    frac_end = pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (auto r = need_digit(); !r) return std::unexpected(std::move(r.error()));
    while (digit_here()) {
      // Digits stop accumulating from 100000 on, so a huge exponent cannot overflow long long. The
      // value only feeds the overflow and underflow test below.
      if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  const std::string_view literal = text_.substr(start, pos_ - start);
  JsonNumber n;
  if (integral) {
    if (!negative) {
      // A literal past 2^64-1, such as 18446744073709551616, fails here and is read below as the
      // double 1.8446744073709552e19.
      auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n.u);
      if (ec == std::errc{}) {
        n.kind = JsonNumber::Kind::Unsigned;
        return n;
      }
    } else {
      auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n.i);
      // -0 is not a negative integer: it reads as the double -0.0.
      if (ec == std::errc{} && n.i < 0) {
        n.kind = JsonNumber::Kind::Negative;
        return n;
      }
    }
    // Integers beyond 64 bits are kept as doubles.
  }
  n.kind = JsonNumber::Kind::Double;
  auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n.d);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the first significant digit.
    const std::string_view int_digits = text_.substr(int_start, int_end - int_start);
    long long magnitude;
    if (int_digits != "0") {
      // "12e400" has magnitude 2 + 400 = 402, an overflow. "0.0001e-400" has -3 - 400 = -403, an
      // underflow. The minus sign is outside int_start..int_end, so it does not count.
      magnitude = static_cast<long long>(int_digits.size()) + exponent;
    } else {
      const std::string_view frac = text_.substr(frac_start, frac_end - frac_start);
      const std::size_t zeros = frac.find_first_not_of('0');
      magnitude =
          -static_cast<long long>(zeros == std::string_view::npos ? frac.size() : zeros) + exponent;
    }
    // Overflow fails with the column at the literal's last byte. Underflow becomes a zero that
    // keeps the literal's sign.
    if (magnitude > 0) return std::unexpected(error("number out of range"));
    n.d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{}) {
    return std::unexpected(error("invalid number"));
  }
  return n;
}

// Matches the rest of the word byte by byte: "tru" at the end is an EOF error and "trux" fails at
// the x. Letters after a full word, as in "truex", are left for the caller's next step.
ReadResult<void> JsonCursor::scan_literal(std::string_view word) {
  ++pos_;  // first letter, already checked by the caller
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ >= text_.size()) return std::unexpected(eof_error("EOF while parsing a value"));
    if (text_[pos_] != word[i]) return std::unexpected(error_at_next("expected ident"));
    ++pos_;
  }
  return {};
}

// Reports a missing colon after a key as EOF when the text ends, and otherwise at the byte found.
ReadResult<void> JsonCursor::expect_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return std::unexpected(eof_error("EOF while parsing an object"));
  return std::unexpected(error_at_next("expected `:`"));
}

ReadResult<Json> JsonCursor::read_value() {
  Json out;
  if (auto r = walk(&out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Runs the same syntax and depth checks as read_value with a null slot, so nothing is built. The
// duplicate-key check needs a container, so it runs only while building.
ReadResult<void> JsonCursor::skip_value() {
  return walk(nullptr);
}

// Decides the next step in the innermost open container. Right after the opening bracket
// (After::Open), either an item or the close may follow. After an item, a comma and another item
// must follow, or the close. A close consumes the bracket and calls leave, which undoes enter's
// depth count.
ReadResult<JsonCursor::Next> JsonCursor::next_item(char close, After after) {
  const bool is_object = close == '}';
  const int c = peek();
  if (c == close) {
    ++pos_;
    leave();
    return Next::Close;
  }
  if (c == -1) {
    return std::unexpected(
        eof_error(is_object ? "EOF while parsing an object" : "EOF while parsing a list"));
  }
  if (after == After::Open) return Next::Item;
  if (c != ',') {
    return std::unexpected(
        error_at_next(is_object ? "expected `,` or `}`" : "expected `,` or `]`"));
  }
  ++pos_;
  const int following = peek();
  // "[1,]" and "{"a":1,}" fail here, with the column on the closing bracket.
  if (following == close) return std::unexpected(error_at_next("trailing comma"));
  // An array's element reader names a missing value itself; an object's key is read here.
  if (is_object && following == -1) return std::unexpected(eof_error("EOF while parsing a value"));
  return Next::Item;
}

// Returns where the next element goes: a new array slot, or the object member for the key just
// read. It returns null when skipping.
ReadResult<Json*> JsonCursor::begin_item(Json* container, bool is_object) {
  if (!is_object) return container ? &container->emplace_back() : nullptr;
  if (peek() != '"') return std::unexpected(error_at_next("key must be a string"));
  auto key = scan_string();
  if (!key) return std::unexpected(std::move(key.error()));
  // Reported with the cursor just past the key's closing quote.
  if (container && container->contains(*key)) {
    return std::unexpected(error(fmt::format("duplicate key `{}`", *key)));
  }
  if (auto r = expect_colon(); !r) return std::unexpected(std::move(r.error()));
  // operator[] creates the member as null; walk then fills it through the returned pointer.
  return container ? &(*container)[*key] : nullptr;
}

// Reads one value that is not a container, storing it only when a slot is given. Bytes other than
// a quote, the three literal letters, '-' or a digit fail as "expected value" at that byte.
ReadResult<void> JsonCursor::scan_scalar(Json* slot) {
  const int c = peek();
  switch (c) {
    case -1:
      return std::unexpected(eof_error("EOF while parsing a value"));
    case '"': {
      auto s = scan_string();
      if (!s) return std::unexpected(std::move(s.error()));
      if (slot) *slot = std::move(*s);
      return {};
    }
    case 't':
    case 'f':
    case 'n': {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (auto r = scan_literal(word); !r) return r;
      if (slot) *slot = c == 'n' ? Json(nullptr) : Json(c == 't');
      return {};
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return std::unexpected(error_at_next("expected value"));
  auto n = scan_number();
  if (!n) return std::unexpected(std::move(n.error()));
  if (!slot) return {};
  // The number's kind selects the stored Json type: unsigned, signed or floating.
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      *slot = n->u;
      break;
    case JsonNumber::Kind::Negative:
      *slot = n->i;
      break;
    case JsonNumber::Kind::Double:
      *slot = n->d;
      break;
  }
  return {};
}

// One value, iteratively: `stack` holds the open containers (their Json when building), and
// `slot` is where the value due next goes (null when skipping).
ReadResult<void> JsonCursor::walk(Json* out) {
  // close is the bracket that ends the container; value is its Json, or null when skipping.
  struct Open {
    char close;
    Json* value;
  };
  std::vector<Open> stack;
  Json* slot = out;
  for (;;) {
    ReadResult<Next> next = Next::Close;
    const int c = peek();
    if (c == '{' || c == '[') {
      if (auto r = enter(); !r) return r;
      if (slot) *slot = c == '{' ? Json::object() : Json::array();
      // Pointers on the stack stay valid because a parent gains no new element until its open
      // child has been closed and popped.
      stack.push_back({c == '{' ? '}' : ']', slot});
      next = next_item(stack.back().close, After::Open);
    } else {
      if (auto r = scan_scalar(slot); !r) return r;
      // A scalar at the top level ends the walk at once.
      if (stack.empty()) return {};
      next = next_item(stack.back().close, After::Item);
    }
    // `next` is the step just taken in the innermost open container.
    for (;;) {
      if (!next) return std::unexpected(std::move(next.error()));
      if (*next == Next::Item) break;
      // Each Close has already consumed its bracket. Popping and asking the parent for its next
      // step repeats until an item is due or the outermost container closes, so "[[1]]" closes
      // twice in this loop.
      stack.pop_back();
      if (stack.empty()) return {};
      next = next_item(stack.back().close, After::Item);
    }
    // The innermost container decides whether a key is read; for an array the slot comes straight
    // from emplace_back.
    auto item = begin_item(stack.back().value, stack.back().close == '}');
    if (!item) return std::unexpected(std::move(item.error()));
    slot = *item;
  }
}

// Produces names such as "integer `42`", "integer `-3`" and "floating point `1.5`".
std::string JsonCursor::describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::Negative:
      return fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::Double:
      return fmt::format("floating point `{}`", describe_double(n.d));
  }
  return {};
}

std::string JsonCursor::describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return describe_number({JsonNumber::Kind::Unsigned, value.get<std::uint64_t>(), 0, 0.0});
    case Json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // A non-negative signed value is named as Unsigned, so 5 reads the same whichever Json
      // number type holds it.
      if (i >= 0)
        return describe_number({JsonNumber::Kind::Unsigned, static_cast<std::uint64_t>(i), 0, 0.0});
      return describe_number({JsonNumber::Kind::Negative, 0, i, 0.0});
    }
    case Json::value_t::number_float:
      return describe_number({JsonNumber::Kind::Double, 0, 0, value.get<double>()});
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Reads the value at the cursor only to name it in "invalid type: X, expected Y". Containers are
// named from their bracket without being read. A malformed value returns its own syntax error
// instead.
JsonError JsonCursor::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1:
      return eof_error("EOF while parsing a value");
    case 'n':
      if (auto r = scan_literal("null"); !r) return r.error();
      found = "null";
      break;
    case 't':
    case 'f': {
      const bool value = c == 't';
      if (auto r = scan_literal(value ? "true" : "false"); !r) return r.error();
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      auto s = scan_string();
      if (!s) return s.error();
      found = "string " + debug_quoted(*s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return error_at_next("expected value");
      auto n = scan_number();
      if (!n) return n.error();
      found = describe_number(*n);
    }
  }
  // For a scalar the column is its last byte. A bracket is only peeked, so for a container the
  // column stops just before it.
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Called after the top-level value. Trailing white space is accepted; any other byte fails as
// trailing characters at its own column.
ReadResult<void> JsonCursor::finish() {
  if (peek() != -1) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

}  // namespace kolv::core
