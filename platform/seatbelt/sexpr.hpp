#pragma once
// The reader for Seatbelt profile text: s-expressions with ";" line comments
// and "#| |#" block comments, symbols, numbers (kept as symbols), "..."
// strings with backslash escapes and #"..." regular-expression literals whose
// backslashes are kept for the regex engine.

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace sbpl {

struct Node {
  enum class Kind { List, Symbol, String, Regex };
  Kind kind = Kind::List;
  // Symbol, string or regex text: a piece of the text read, or of the
  // document's own decoded strings (a string with escapes).
  std::string_view text;
  std::span<const Node> items;
  std::size_t line = 0;  // 1-based, for error messages
};

// Every node of the text, held in one place: a profile is read on each
// sandbox's start, and a node of its own for each would cost an allocation.
// The nodes point into the text read, which must outlive the document.
class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The top-level forms, in order.
  std::span<const Node> forms() const { return forms_; }

 private:
  friend class Reader;
  std::vector<Node> nodes_;
  std::deque<std::string> decoded_;
  std::span<const Node> forms_;
};

// All top-level forms of the text.
common::Result<Document> read_all(std::string_view text);

}  // namespace sbpl
