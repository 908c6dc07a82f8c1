#include "common/glob/glob.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

namespace glob {
namespace {

void append_literal(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80) {
    out += c;
  } else if (u == 0) {
    out += "\\x00";
  } else {
    out += '\\';
    out += c;
  }
}

void append_class_char(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') {
    out += '\\';
    out += c;
  } else if (u == 0) {
    out += "\\x00";
  } else {
    out += c;
  }
}

// Length of the UTF-8 sequence that starts with byte `b` (1 for stray bytes).
std::size_t utf8_len(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

class Translator {
 public:
  Translator(std::string_view p, const Options& o) : p_(p), o_(o) {}

  common::Result<std::string> run() {
    out_ = "^";
    while (i_ < p_.size()) {
      if (auto st = step(); !st) return std::move(st).error();
    }
    if (in_alternates_) { return common::Error("unclosed alternate group; missing '}'"); }
    out_ += '$';
    return out_;
  }

 private:
  common::Status step() {
    const char c = p_[i_];
    switch (c) {
      case '?':
        ++i_;
        out_ += o_.literal_separator ? "[^/]" : ".";
        return {};
      case '*': return star();
      case '[': return char_class();
      case '{':
        if (in_alternates_) return common::Error("nested alternate groups are not allowed");
        in_alternates_ = true;
        ++i_;
        before_alternates_ = std::move(out_);
        out_.clear();
        return {};
      case '}': {
        if (!in_alternates_) { return common::Error("unopened alternate group; missing '{' (escape '}' to match it)"); }
        in_alternates_ = false;
        ++i_;
        alternates_.push_back(std::move(out_));
        // Empty alternatives are dropped: "a{,b}" matches "ab" only.
        std::string group = "(?:";
        bool first = true;
        for (auto& alt : alternates_) {
          if (alt.empty()) continue;
          if (!first) group += '|';
          group += alt;
          first = false;
        }
        group += ')';
        alternates_.clear();
        out_ = std::move(before_alternates_) + group;
        return {};
      }
      case ',':
        ++i_;
        if (in_alternates_) {
          alternates_.push_back(std::move(out_));
          out_.clear();
        } else {
          out_ += ',';
        }
        return {};
      case '\\':
        if (o_.backslash_escape) {
          if (i_ + 1 >= p_.size()) return common::Error("dangling '\\'");
          i_ += 1;
          append_char_at();
          return {};
        }
        [[fallthrough]];
      default: append_char_at(); return {};
    }
  }

  // Appends the (possibly multi-byte) character at i_ literally.
  void append_char_at() {
    const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(p_[i_])), p_.size() - i_);
    for (std::size_t k = 0; k < n; ++k) append_literal(out_, p_[i_ + k]);
    i_ += n;
  }

  common::Status star() {
    std::size_t run = 0;
    while (i_ + run < p_.size() && p_[i_ + run] == '*') ++run;
    const bool at_segment_start = i_ == 0 || p_[i_ - 1] == '/';
    const std::size_t end = i_ + run;
    i_ = end;
    if (!o_.literal_separator) {
      out_ += ".*";
      return {};
    }
    if (run >= 2 && at_segment_start && (end == p_.size() || p_[end] == '/')) {
      if (end == p_.size()) {
        out_ += ".*";
      } else {
        // "**/" matches zero or more whole segments.
        out_ += "(?:.*/)?";
        ++i_;
      }
      return {};
    }
    for (std::size_t k = 0; k < (run >= 2 ? 2 : 1); ++k) out_ += "[^/]*";
    return {};
  }

  common::Status char_class() {
    std::size_t j = i_ + 1;
    bool negated = false;
    if (j < p_.size() && (p_[j] == '!' || p_[j] == '^')) {
      negated = true;
      ++j;
    }
    std::string body;
    bool first = true;
    while (true) {
      if (j >= p_.size()) return common::Error("unclosed character class; missing ']'");
      char c = p_[j];
      if (c == ']' && !first) break;
      first = false;
      if (c == '\\' && o_.backslash_escape) {
        if (j + 1 >= p_.size()) return common::Error("dangling '\\'");
        c = p_[++j];
      }
      // A range a-b, where '-' is neither first nor last.
      if (j + 2 < p_.size() && p_[j + 1] == '-' && p_[j + 2] != ']') {
        char hi = p_[j + 2];
        std::size_t skip = 2;
        if (hi == '\\' && o_.backslash_escape) {
          if (j + 3 >= p_.size()) return common::Error("dangling '\\'");
          hi = p_[j + 3];
          skip = 3;
        }
        if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(c)) {
          return common::Error(fmt::format("invalid range; '{}' > '{}'", c, hi));
        }
        append_class_char(body, c);
        body += '-';
        append_class_char(body, hi);
        j += skip + 1;
        continue;
      }
      append_class_char(body, c);
      ++j;
    }
    i_ = j + 1;
    out_ += '[';
    if (negated) {
      out_ += '^';
      if (o_.literal_separator) out_ += '/';
    }
    out_ += body;
    out_ += ']';
    return {};
  }

  std::string_view p_;
  const Options& o_;
  std::size_t i_ = 0;
  bool in_alternates_ = false;
  std::string out_;
  std::string before_alternates_;
  std::vector<std::string> alternates_;
};

}  // namespace

common::Result<std::string> to_regex(std::string_view pattern, const Options& options) {
  return Translator(pattern, options).run();
}

common::Result<Matcher> compile(std::string_view pattern, const Options& options) {
  auto regex = to_regex(pattern, options);
  if (!regex) return std::move(regex).error();
  re2::RE2::Options ro;
  ro.set_log_errors(false);
  ro.set_dot_nl(true);
  ro.set_case_sensitive(!options.case_insensitive);
  // Texts may carry any bytes (hosts, raw paths); match them byte by byte
  // when the glob itself is not valid UTF-8.
  auto re = std::make_shared<re2::RE2>(*regex, ro);
  if (!re->ok()) {
    ro.set_encoding(re2::RE2::Options::EncodingLatin1);
    re = std::make_shared<re2::RE2>(*regex, ro);
    if (!re->ok()) return common::Error(re->error());
  }
  Matcher m;
  m.glob_ = std::string(pattern);
  m.regex_ = std::move(*regex);
  m.re_ = std::move(re);
  return m;
}

bool Matcher::matches(std::string_view text) const {
  return re_ && re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

bool Set::matches(std::string_view text) const {
  for (const auto& m : matchers_) {
    if (m.matches(text)) return true;
  }
  return false;
}

}  // namespace glob
