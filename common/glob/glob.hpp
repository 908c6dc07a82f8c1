#pragma once
// The one glob compiler. A glob is translated into an anchored RE2 regular
// expression, so matching is linear in the text and never backtracks.
//
// Dialect: `?` one character, `*` any run of characters, `**` as a whole path
// segment any run across separators (when separators are literal), `[...]`
// and `[!...]` (or `[^...]`) character classes with ranges, `{a,b}` lists of
// alternatives (not nested), `\` escapes the next character (when enabled).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace re2 {
class RE2;
}

namespace glob {

struct Options {
  bool case_insensitive = false;
  // When set, `*` and `?` do not match '/'; only a whole-segment `**` crosses it.
  bool literal_separator = false;
  bool backslash_escape = true;
};

class Matcher {
 public:
  bool matches(std::string_view text) const;
  const std::string& glob() const { return glob_; }
  // The regular expression the glob was translated into.
  const std::string& regex() const { return regex_; }

 private:
  friend common::Result<Matcher> compile(std::string_view, const Options&);
  std::string glob_;
  std::string regex_;
  std::shared_ptr<const re2::RE2> re_;
};

// Fails with the compiler's own description of the syntax error.
common::Result<Matcher> compile(std::string_view pattern, const Options& options = {});

// Translation only (exposed for tests and for building sets).
common::Result<std::string> to_regex(std::string_view pattern, const Options& options = {});

// Several globs answering one question: does any of them match.
class Set {
 public:
  Set() = default;
  explicit Set(std::vector<Matcher> matchers) : matchers_(std::move(matchers)) {}
  bool matches(std::string_view text) const;
  bool empty() const { return matchers_.empty(); }
  std::size_t size() const { return matchers_.size(); }

 private:
  std::vector<Matcher> matchers_;
};

}  // namespace glob
