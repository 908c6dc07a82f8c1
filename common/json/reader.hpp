#pragma once
// The one strict JSON reader. It follows the rules and the error texts of a
// serde-style reader byte for byte: where an error is detected decides the
// "at line L column C" it reports, the recursion limit is 128 levels, integers
// are kept apart from other numbers, object members keep their order and
// repeats.
//
// Two ways in: `parse_document` reads one whole value into a `Value`;
// `Reader` lets a caller walk an internally tagged value member by member,
// reading the tag where it stands and setting the rest aside, so that errors
// come in the order the text holds them.
//
// Either can be told how many values the text may hold. A `Value` takes
// about 130 bytes (a member about 180) however few bytes it is written in
// ("0," is two), so a text of tiny values held whole takes about a hundred
// times its size. A line that comes from a peer is read with the bound
// `values_in_line` gives: past it the reader stops with "too many values",
// at the value that passed it, having held no more than that many.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/json/error.hpp"
#include "common/json/value.hpp"

namespace json {

template <typename T>
using Result = common::Result<T, Error>;

// No bound on the values of a text: for texts the program itself wrote.
inline constexpr std::size_t kAnyNumberOfValues = SIZE_MAX;
// A line from a peer may hold 65,536 values, or one for every 64 bytes of
// it when that is more: its values then take at most about 16 MiB, or about
// twice to four times the line (with a list's room to grow).
inline constexpr std::size_t kLineValuesAtLeast = 65536;
inline constexpr std::size_t kLineBytesPerValue = 64;
std::size_t values_in_line(std::size_t line_bytes);
// How the refusal's message begins: "too many values (at most N)".
inline constexpr std::string_view kTooManyValues = "too many values";

class Reader {
 public:
  explicit Reader(std::string_view text, std::size_t max_values = kAnyNumberOfValues)
      : text_(text), values_left_(max_values), max_values_(max_values) {}

  // One value of any type, with every nested value.
  Result<Value> parse_value();

  // Reads a variant identifier (a string naming one of `variants`) where a
  // value is expected; returns its index.
  Result<std::size_t> read_variant_identifier(const std::vector<std::string_view>& variants,
                                              std::string_view expecting);

  // Only whitespace may follow.
  Result<bool> finish();

  // The value at the reader is an internally tagged enum: an object whose
  // member `tag` names the variant, or an array whose first element does.
  // The other members (or further elements) are set aside for the variant's
  // own reader, which reports without positions.
  struct Tagged {
    std::size_t variant = 0;
    bool positional = false;
    std::vector<Member> members;  // object form, document order
    std::vector<Value> elements;  // array form, after the tag
  };
  Result<Tagged> read_internally_tagged(std::string_view tag, const std::vector<std::string_view>& variants,
                                        std::string_view expecting);

  Position position() const { return position_of(index_); }

 private:
  std::optional<unsigned char> peek_ws();
  std::optional<unsigned char> peek() const;
  Position position_of(std::size_t index) const;
  Error error(std::string message) const;       // at the bytes read so far
  Error peek_error(std::string message) const;  // counting the next byte
  Error fix(Error e) const;
  Result<bool> enter();  // recursion check, before the bracket is eaten
  void leave() { ++remaining_depth_; }
  Result<bool> parse_ident(std::string_view rest);
  Result<Value> parse_number(bool positive);
  Result<std::string> parse_string();  // after the opening quote
  Result<bool> parse_escape(std::string& out);
  Result<unsigned> decode_hex4();
  Result<Value> parse_array();
  Result<Value> parse_object();
  // Container walking shared by the DOM and the tagged reader.
  Result<bool> next_member(bool& first, char close, std::string_view eof_text, std::string_view expected_text);
  Result<bool> next_element(bool& first);  // true while an element follows
  std::optional<Error> read_elements(bool& first, std::vector<Value>& into);
  Result<bool> next_key(bool& first, std::string& key, Position& key_end);
  Result<bool> object_colon();
  Result<bool> end_seq();
  Result<bool> end_map();
  Error invalid_type_here(std::string_view expecting);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  std::size_t values_left_;
  std::size_t max_values_;
  // Where position_of last counted lines up to.
  mutable std::size_t scanned_ = 0;
  mutable std::size_t scanned_line_ = 1;
  mutable std::size_t scanned_line_start_ = 0;
};

// One whole document: one value and nothing after it but whitespace.
Result<Value> parse_document(std::string_view text, std::size_t max_values = kAnyNumberOfValues);
// A document that is a line from a peer: bounded by `values_in_line`.
Result<Value> parse_line(std::string_view line);

// Inside a string, the end of the run of bytes from `from` that stand for
// themselves: the first quote, backslash or control byte, or the end of the
// text. `beyond_ascii` tells whether a byte of the run is not ASCII (the run
// is then UTF-8 to check).
std::size_t plain_string_run(std::string_view text, std::size_t from, bool& beyond_ascii);

}  // namespace json
