#include "common/json/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "common/text/utf8.hpp"

namespace json {
namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- positions and errors -------------------------------------------------

// Positions are asked for after every value, so the line count is carried
// forward from the last answer instead of rescanning from the start (which
// made large documents quadratic).
Position Reader::position_of(std::size_t index) const {
  index = std::min(index, text_.size());
  if (index < scanned_) {
    scanned_ = 0;
    scanned_line_ = 1;
    scanned_line_start_ = 0;
  }
  for (std::size_t i = scanned_; i < index;) {
    const void* nl = std::memchr(text_.data() + i, '\n', index - i);
    if (!nl) break;
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
    ++scanned_line_;
    scanned_line_start_ = i;
  }
  scanned_ = index;
  return Position{scanned_line_, index - scanned_line_start_};
}

Error Reader::error(std::string message) const { return Error{std::move(message), position_of(index_)}; }

Error Reader::peek_error(std::string message) const {
  return Error{std::move(message), position_of(std::min(index_ + 1, text_.size()))};
}

// An error raised by a visitor carries no position yet; it gets the one the
// reader has reached when the error comes back out of the container.
Error Reader::fix(Error e) const {
  if (!e.position) e.position = position_of(index_);
  return e;
}

std::optional<unsigned char> Reader::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

std::optional<unsigned char> Reader::peek_ws() {
  while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
  return peek();
}

Result<bool> Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return peek_error("recursion limit exceeded");
  }
  return true;
}

// ---- scalars ---------------------------------------------------------------

Result<bool> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    char c = text_[index_++];
    if (c != expected) return error("expected ident");
  }
  return true;
}

Result<Value> Reader::parse_number(bool positive) {
  // The leading '-' (if any) has been eaten.
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return error("EOF while parsing a value");
  unsigned char first = static_cast<unsigned char>(text_[index_++]);
  bool is_float = false;
  bool overflow = false;
  std::uint64_t significand = 0;
  if (first == '0') {
    if (auto p = peek(); p && is_digit(*p)) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      ++index_;
      unsigned digit = *p - '0';
      if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
    }
  } else {
    return error("invalid number");
  }
  if (auto p = peek(); p && *p == '.') {
    ++index_;
    is_float = true;
    bool any = false;
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      ++index_;
      any = true;
    }
    if (!any) {
      if (peek()) return peek_error("invalid number");
      return peek_error("EOF while parsing a value");
    }
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    ++index_;
    is_float = true;
    if (auto q = peek(); q && (*q == '+' || *q == '-')) ++index_;
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    unsigned char d = static_cast<unsigned char>(text_[index_++]);
    if (!is_digit(d)) return error("invalid number");
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      ++index_;
    }
  }

  Value v;
  if (!is_float && !overflow) {
    if (positive) {
      v.kind = Kind::UInt;
      v.uint = significand;
    } else if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      v.kind = Kind::NegInt;
      v.sint = significand == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(significand);
    } else {
      // "-0" and negatives below the 64-bit range are numbers, not integers.
      v.kind = Kind::Float;
      v.number = -static_cast<double>(significand);
      if (significand != 0) {
        std::string digits(text_.substr(start, index_ - start));
        v.number = std::strtod(digits.c_str(), nullptr);
      }
    }
  } else {
    std::string digits(text_.substr(start, index_ - start));
    errno = 0;
    double d = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(d)) return error("number out of range");
    v.kind = Kind::Float;
    v.number = d;
  }
  v.end = position_of(index_);
  return v;
}

Result<unsigned> Reader::decode_hex4() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error("EOF while parsing a string");
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(text_[index_++]));
    if (h < 0) return error("invalid escape");
    n = (n << 4) | static_cast<unsigned>(h);
  }
  return n;
}

Result<bool> Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return error("EOF while parsing a string");
  char c = text_[index_++];
  switch (c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      auto n1 = decode_hex4();
      if (!n1) return std::move(n1).error();
      if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
      if (*n1 >= 0xD800 && *n1 <= 0xDBFF) {
        if (index_ >= text_.size()) return error("EOF while parsing a string");
        if (text_[index_] != '\\') {
          ++index_;
          return error("unexpected end of hex escape");
        }
        ++index_;
        if (index_ >= text_.size()) return error("EOF while parsing a string");
        if (text_[index_] != 'u') {
          ++index_;
          return error("unexpected end of hex escape");
        }
        ++index_;
        auto n2 = decode_hex4();
        if (!n2) return std::move(n2).error();
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
        char32_t cp = ((static_cast<char32_t>(*n1) - 0xD800) << 10 | (*n2 - 0xDC00)) + 0x10000;
        utf8::append(out, cp);
      } else {
        utf8::append(out, *n1);
      }
      break;
    }
    default: return error("invalid escape");
  }
  return true;
}

std::size_t plain_string_run(std::string_view text, std::size_t from, bool& beyond_ascii) {
  std::size_t k = from;
  beyond_ascii = false;
#ifdef __SSE2__
  // Sixteen bytes at a time (signed compares: a byte beyond ASCII is below
  // zero, a control byte from zero to 0x1F).
  for (; k + 16 <= text.size(); k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k));
    const __m128i control = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
    const __m128i stop = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop))) {
      const int at = __builtin_ctz(mask);
      beyond_ascii = beyond_ascii || (high & ((1u << at) - 1)) != 0;
      return k + static_cast<std::size_t>(at);
    }
    beyond_ascii = beyond_ascii || high != 0;
  }
#endif
  for (; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    beyond_ascii = beyond_ascii || c >= 0x80;
  }
  return k;
}

Result<std::string> Reader::parse_string() {
  std::string out;
  while (true) {
    std::size_t run = index_;
    bool beyond_ascii = false;
    index_ = plain_string_run(text_, run, beyond_ascii);
    // Raw bytes must be UTF-8; a caller that has already checked the whole
    // text pays only this scan.
    std::string_view raw = text_.substr(run, index_ - run);
    if (beyond_ascii && !utf8::valid(raw)) {
      index_ = run + utf8::valid_prefix(raw);
      return error("invalid unicode code point");
    }
    out.append(raw);
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[index_++]);
    if (c == '"') return out;
    if (c == '\\') {
      auto r = parse_escape(out);
      if (!r) return std::move(r).error();
      continue;
    }
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// ---- containers --------------------------------------------------------------

// Steps over the comma between members of a list or an object; true while
// another member follows (the reader then stands at it).
Result<bool> Reader::next_member(bool& first, char close, std::string_view eof_text, std::string_view expected_text) {
  auto p = peek_ws();
  if (!p) return peek_error(std::string(eof_text));
  if (*p == close) return false;
  if (*p == ',' && !first) {
    ++index_;
    p = peek_ws();
  } else if (first) {
    first = false;
  } else {
    return peek_error(std::string(expected_text));
  }
  if (!p) return peek_error("EOF while parsing a value");
  if (*p == close) return peek_error("trailing comma");
  return true;
}

Result<bool> Reader::next_element(bool& first) {
  return next_member(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

// Reads a list's elements up to its closing bracket (left for end_seq); the
// error that stopped it, if one did.
std::optional<Error> Reader::read_elements(bool& first, std::vector<Value>& into) {
  while (true) {
    auto more = next_element(first);
    if (!more) return std::move(more).error();
    if (!*more) return std::nullopt;
    auto item = parse_value();
    if (!item) return std::move(item).error();
    into.push_back(std::move(*item));
  }
}

Result<bool> Reader::end_seq() {
  auto p = peek_ws();
  if (!p) return peek_error("EOF while parsing a list");
  if (*p == ']') {
    ++index_;
    return true;
  }
  if (*p == ',') {
    ++index_;
    auto q = peek_ws();
    if (q && *q == ']') return peek_error("trailing comma");
  }
  return peek_error("trailing characters");
}

Result<bool> Reader::next_key(bool& first, std::string& key, Position& key_end) {
  auto more = next_member(first, '}', "EOF while parsing an object", "expected `,` or `}`");
  if (!more || !*more) return more;
  if (peek() != '"') return peek_error("key must be a string");
  ++index_;
  auto s = parse_string();
  if (!s) return std::move(s).error();
  key = std::move(*s);
  key_end = position_of(index_);
  return true;
}

Result<bool> Reader::object_colon() {
  auto p = peek_ws();
  if (!p) return peek_error("EOF while parsing an object");
  if (*p != ':') return peek_error("expected `:`");
  ++index_;
  return true;
}

Result<bool> Reader::end_map() {
  auto p = peek_ws();
  if (!p) return peek_error("EOF while parsing an object");
  if (*p == '}') {
    ++index_;
    return true;
  }
  if (*p == ',') return peek_error("trailing comma");
  return peek_error("trailing characters");
}

Result<Value> Reader::parse_array() {
  // '[' is at the reader.
  if (auto r = enter(); !r) return std::move(r).error();
  ++index_;
  Value v;
  v.kind = Kind::Array;
  std::optional<Error> failure;
  bool first = true;
  failure = read_elements(first, v.items);
  leave();
  auto closed = end_seq();
  if (failure) return fix(std::move(*failure));
  if (!closed) return fix(std::move(closed).error());
  v.end = position_of(index_);
  return v;
}

Result<Value> Reader::parse_object() {
  if (auto r = enter(); !r) return std::move(r).error();
  ++index_;
  Value v;
  v.kind = Kind::Object;
  std::optional<Error> failure;
  bool first = true;
  while (true) {
    Member m;
    auto more = next_key(first, m.key, m.key_end);
    if (!more) {
      failure = std::move(more).error();
      break;
    }
    if (!*more) break;
    if (auto c = object_colon(); !c) {
      failure = std::move(c).error();
      break;
    }
    auto item = parse_value();
    if (!item) {
      failure = std::move(item).error();
      break;
    }
    m.value = std::move(*item);
    v.members.push_back(std::move(m));
  }
  leave();
  auto closed = end_map();
  if (failure) return fix(std::move(*failure));
  if (!closed) return fix(std::move(closed).error());
  v.end = position_of(index_);
  return v;
}

Result<Value> Reader::parse_value() {
  auto p = peek_ws();
  if (!p) return peek_error("EOF while parsing a value");
  if (!is_digit(*p) && std::string_view("nft-\"[{").find(static_cast<char>(*p)) == std::string_view::npos)
    return peek_error("expected value");
  // Counted before the value is built, so a refused text never holds more
  // than the bound.
  if (values_left_ == 0) return peek_error(fmt::format("{} (at most {})", kTooManyValues, max_values_));
  --values_left_;
  Value v;
  switch (*p) {
    case 'n':
      ++index_;
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      v.kind = Kind::Null;
      break;
    case 't':
      ++index_;
      if (auto r = parse_ident("rue"); !r) return std::move(r).error();
      v = Value::make_bool(true);
      break;
    case 'f':
      ++index_;
      if (auto r = parse_ident("alse"); !r) return std::move(r).error();
      v = Value::make_bool(false);
      break;
    case '-': ++index_; return parse_number(false);
    case '"': {
      ++index_;
      auto s = parse_string();
      if (!s) return std::move(s).error();
      v = Value::make_string(std::move(*s));
      break;
    }
    case '[': return parse_array();
    case '{': return parse_object();
    default: return parse_number(true);  // a digit
  }
  v.end = position_of(index_);
  return v;
}

// A value of the wrong type where a string was expected: scalars are read
// (the position is after them), containers are only peeked at.
Error Reader::invalid_type_here(std::string_view expecting) {
  auto p = peek();
  Value found;
  switch (p.value_or(0)) {
    case '[': found.kind = Kind::Array; break;
    case '{': found.kind = Kind::Object; break;
    case 'n':
    case 't':
    case 'f':
    case '-':
    case '"':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto v = parse_value();
      if (!v) return std::move(v).error();
      found = std::move(*v);
      break;
    }
    default: return peek_error("expected value");
  }
  return fix(invalid_type(found, expecting));
}

Result<std::size_t> Reader::read_variant_identifier(const std::vector<std::string_view>& variants,
                                                    std::string_view expecting) {
  auto p = peek_ws();
  if (!p) return peek_error("EOF while parsing a value");
  if (*p != '"') return invalid_type_here(expecting);
  ++index_;
  auto s = parse_string();
  if (!s) return std::move(s).error();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == *s) return i;
  }
  return fix(unknown_variant(*s, variants));
}

Result<bool> Reader::finish() {
  if (peek_ws()) return peek_error("trailing characters");
  return true;
}

Result<Reader::Tagged> Reader::read_internally_tagged(std::string_view tag,
                                                      const std::vector<std::string_view>& variants,
                                                      std::string_view expecting) {
  auto p = peek_ws();
  if (!p) return peek_error("EOF while parsing a value");
  Tagged out;
  std::optional<std::size_t> variant;
  std::optional<Error> failure;

  if (*p == '{') {
    if (auto r = enter(); !r) return std::move(r).error();
    ++index_;
    bool first = true;
    while (true) {
      Member m;
      auto more = next_key(first, m.key, m.key_end);
      if (!more) {
        failure = std::move(more).error();
        break;
      }
      if (!*more) break;
      if (m.key == tag) {
        if (variant) {
          failure = duplicate_field(tag);
          break;
        }
        if (auto c = object_colon(); !c) {
          failure = std::move(c).error();
          break;
        }
        auto id = read_variant_identifier(variants, "variant identifier");
        if (!id) {
          failure = std::move(id).error();
          break;
        }
        variant = *id;
        continue;
      }
      if (auto c = object_colon(); !c) {
        failure = std::move(c).error();
        break;
      }
      auto item = parse_value();
      if (!item) {
        failure = std::move(item).error();
        break;
      }
      m.value = std::move(*item);
      out.members.push_back(std::move(m));
    }
    if (!failure && !variant) failure = missing_field(tag);
    leave();
    auto closed = end_map();
    if (failure) return fix(std::move(*failure));
    if (!closed) return fix(std::move(closed).error());
  } else if (*p == '[') {
    if (auto r = enter(); !r) return std::move(r).error();
    ++index_;
    out.positional = true;
    bool first = true;
    auto more = next_element(first);
    if (!more) {
      failure = std::move(more).error();
    } else if (!*more) {
      failure = missing_field(tag);
    } else if (auto id = read_variant_identifier(variants, "variant identifier"); !id) {
      failure = std::move(id).error();
    } else {
      variant = *id;
      failure = read_elements(first, out.elements);
    }
    leave();
    auto closed = end_seq();
    if (failure) return fix(std::move(*failure));
    if (!closed) return fix(std::move(closed).error());
  } else {
    auto v = parse_value();
    if (!v) return std::move(v).error();
    return fix(invalid_type(*v, expecting));
  }
  out.variant = *variant;
  return out;
}

std::size_t values_in_line(std::size_t line_bytes) {
  return std::max(kLineValuesAtLeast, line_bytes / kLineBytesPerValue);
}

Result<Value> parse_line(std::string_view line) { return parse_document(line, values_in_line(line.size())); }

Result<Value> parse_document(std::string_view text, std::size_t max_values) {
  Reader reader(text, max_values);
  auto v = reader.parse_value();
  if (!v) return v;
  if (auto end = reader.finish(); !end) return std::move(end).error();
  return v;
}

}  // namespace json
