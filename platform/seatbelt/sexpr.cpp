#include "platform/seatbelt/sexpr.hpp"

#include <fmt/format.h>

namespace sbpl {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  common::Result<std::vector<Node>> all() {
    std::vector<Node> out;
    while (true) {
      if (auto skipped = skip_space(); !skipped) return std::move(skipped).error();
      if (pos_ >= text_.size()) return out;
      if (text_[pos_] == ')') return error("unexpected ')'");
      auto node = read();
      if (!node) return std::move(node).error();
      out.push_back(std::move(node).value());
    }
  }

 private:
  common::Error error(std::string what) const { return common::Error(fmt::format("line {}: {}", line_, what)); }

  common::Status skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == ';') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.substr(pos_, 2) == "#|") {
        auto end = text_.find("|#", pos_ + 2);
        if (end == std::string_view::npos) return error("unterminated block comment");
        for (std::size_t k = pos_; k < end; ++k) line_ += text_[k] == '\n';
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  common::Result<Node> read() {
    Node node;
    node.line = line_;
    char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      node.kind = Node::Kind::List;
      while (true) {
        if (auto skipped = skip_space(); !skipped) return std::move(skipped).error();
        if (pos_ >= text_.size()) return error(fmt::format("list opened on line {} is not closed", node.line));
        if (text_[pos_] == ')') {
          ++pos_;
          return node;
        }
        auto item = read();
        if (!item) return item;
        node.items.push_back(std::move(item).value());
      }
    }
    if (c == '"') {
      node.kind = Node::Kind::String;
      auto s = read_string(pos_ + 1, /*raw=*/false);
      if (!s) return std::move(s).error();
      node.text = std::move(s).value();
      return node;
    }
    if (text_.substr(pos_, 2) == "#\"") {
      node.kind = Node::Kind::Regex;
      auto s = read_string(pos_ + 2, /*raw=*/true);
      if (!s) return std::move(s).error();
      node.text = std::move(s).value();
      return node;
    }
    node.kind = Node::Kind::Symbol;
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char d = text_[pos_];
      if (d == '(' || d == ')' || d == '"' || d == ';' || d == ' ' || d == '\t' || d == '\n' || d == '\r') break;
      ++pos_;
    }
    node.text = std::string(text_.substr(start, pos_ - start));
    if (node.text.empty()) return error(fmt::format("unexpected character '{}'", c));
    return node;
  }

  // Reads up to the closing quote. In a regex literal a backslash and the
  // character after it are kept as they are (so \" stays an escaped quote for
  // the regex engine); in a string the usual escapes are decoded.
  common::Result<std::string> read_string(std::size_t from, bool raw) {
    std::string out;
    std::size_t opened = line_;
    pos_ = from;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\n') ++line_;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      if (raw) {
        out += '\\';
        out += e;
        continue;
      }
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += e;
      }
    }
    return common::Error(fmt::format("line {}: unterminated string", opened));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

common::Result<std::vector<Node>> read_all(std::string_view text) { return Reader(text).all(); }

}  // namespace sbpl
