#include "platform/seatbelt/sexpr.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace sbpl {

// Reads into flat arrays: a list's items are gathered on a stack while they
// are read and then copied, side by side, to the document's nodes, so that a
// list costs no allocation of its own. Items are named by their index while
// the array still grows, and become spans once it is complete.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  common::Result<Document> all() {
    Document doc;
    while (true) {
      if (auto skipped = skip_space(); !skipped) return std::move(skipped).error();
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == ')') return error("unexpected ')'");
      if (auto read = read_node(doc); !read) return std::move(read).error();
    }
    const std::size_t forms = place(0);
    doc.nodes_.resize(raw_.size());
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      const Raw& r = raw_[i];
      doc.nodes_[i] = Node{r.kind, r.text, std::span<const Node>(doc.nodes_.data() + r.first, r.count), r.line};
    }
    doc.forms_ = std::span<const Node>(doc.nodes_.data() + forms, stack_.size());
    return doc;
  }

 private:
  struct Raw {
    Node::Kind kind;
    std::string_view text;
    std::uint32_t first = 0, count = 0;
    std::size_t line;
  };

  // Moves the stack's nodes from `mark` on to the end of the flat array;
  // returns the index of the first.
  std::size_t place(std::size_t mark) {
    const std::size_t first = raw_.size();
    raw_.insert(raw_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    return first;
  }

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

  // One node, pushed on the stack.
  common::Status read_node(Document& doc) {
    Raw node{Node::Kind::Symbol, {}, 0, 0, line_};
    char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      node.kind = Node::Kind::List;
      const std::size_t mark = stack_.size();
      while (true) {
        if (auto skipped = skip_space(); !skipped) return skipped;
        if (pos_ >= text_.size()) return error(fmt::format("list opened on line {} is not closed", node.line));
        if (text_[pos_] == ')') {
          ++pos_;
          break;
        }
        if (auto item = read_node(doc); !item) return item;
      }
      node.count = static_cast<std::uint32_t>(stack_.size() - mark);
      node.first = static_cast<std::uint32_t>(place(mark));
      stack_.resize(mark);
      stack_.push_back(node);
      return {};
    }
    if (c == '"' || text_.substr(pos_, 2) == "#\"") {
      const bool raw = c != '"';
      node.kind = raw ? Node::Kind::Regex : Node::Kind::String;
      auto s = read_string(doc, pos_ + (raw ? 2 : 1), raw);
      if (!s) return std::move(s).error();
      node.text = *s;
      stack_.push_back(node);
      return {};
    }
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char d = text_[pos_];
      if (d == '(' || d == ')' || d == '"' || d == ';' || d == ' ' || d == '\t' || d == '\n' || d == '\r') break;
      ++pos_;
    }
    node.text = text_.substr(start, pos_ - start);
    if (node.text.empty()) return error(fmt::format("unexpected character '{}'", c));
    stack_.push_back(node);
    return {};
  }

  // Reads up to the closing quote. In a regex literal a backslash and the
  // character after it are kept as they are (so \" stays an escaped quote for
  // the regex engine): the text is the literal's own. In a string the usual
  // escapes are decoded, into a string the document keeps.
  common::Result<std::string_view> read_string(Document& doc, std::size_t from, bool raw) {
    std::size_t opened = line_;
    pos_ = from;
    bool escaped = false;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') {
        std::string_view body = text_.substr(from, pos_ - 1 - from);
        return raw || !escaped ? body : decode(doc, body);
      }
      if (c == '\n') ++line_;
      if (c != '\\') continue;
      if (pos_ >= text_.size()) break;
      escaped = true;
      ++pos_;  // never the closing quote
    }
    return common::Error(fmt::format("line {}: unterminated string", opened));
  }

  static std::string_view decode(Document& doc, std::string_view body) {
    std::string& out = doc.decoded_.emplace_back();
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      char c = body[i];
      if (c != '\\' || i + 1 >= body.size()) {
        out += c;
        continue;
      }
      switch (char e = body[++i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += e;
      }
    }
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::vector<Raw> raw_, stack_;
};

common::Result<Document> read_all(std::string_view text) { return Reader(text).all(); }

}  // namespace sbpl
