#include "platform/security/requirement.hpp"

#include <cctype>
#include <variant>

namespace platform::security {

namespace {

using common::Error;
using common::Result;

// A certificate position: 0 the leaf, 1 its issuer, ...; kRoot the anchor.
constexpr int kRoot = -1;

struct Token {
  enum Kind { Word, Quoted, Punct, End } kind = End;
  std::string text;
};

Result<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  };
  while (i < text.size()) {
    char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
      tokens.push_back({Token::Punct, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::string value;
      ++i;
      while (true) {
        if (i >= text.size()) return Error("unterminated string");
        if (text[i] == '"') break;
        if (text[i] == '\\') {
          if (++i >= text.size()) return Error("unterminated string");
        }
        value += text[i++];
      }
      ++i;
      tokens.push_back({Token::Quoted, std::move(value)});
    } else if (word_char(c)) {
      std::size_t start = i;
      while (i < text.size() && word_char(text[i])) ++i;
      tokens.push_back({Token::Word, std::string(text.substr(start, i - start))});
    } else {
      return Error(std::string("unexpected character '") + c + "'");
    }
  }
  tokens.push_back({Token::End, ""});
  return tokens;
}

bool is_oid(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' ? text[i + 1] == '.' : !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

}  // namespace

struct Requirement::Node {
  struct Anchor {};
  struct Identifier {
    std::string value;
  };
  struct FieldExists {
    int slot;
    std::string oid;
  };
  struct SubjectOu {
    int slot;
    std::string value;
  };
  struct And {
    std::shared_ptr<const Node> left, right;
  };
  struct Or {
    std::shared_ptr<const Node> left, right;
  };
  std::variant<Anchor, Identifier, FieldExists, SubjectOu, And, Or> form;
};

namespace {

using NodePtr = std::shared_ptr<const Requirement::Node>;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Result<NodePtr> whole() {
    auto node = expression();
    if (!node) return node;
    if (peek().kind != Token::End) return Error("unexpected '" + peek().text + "'");
    return node;
  }

 private:
  const Token& peek() const { return tokens_[at_]; }
  Token next() { return tokens_[at_ < tokens_.size() - 1 ? at_++ : at_]; }
  bool take(Token::Kind kind, std::string_view text) {
    if (peek().kind != kind || peek().text != text) return false;
    ++at_;
    return true;
  }
  Error expected(std::string_view what) const {
    return Error("expected " + std::string(what) +
                 (peek().kind == Token::End ? " at the end" : " at '" + peek().text + "'"));
  }

  // or binds loosest, then and, then a factor.
  Result<NodePtr> expression() { return joined<Requirement::Node::Or>("or", &Parser::term); }
  Result<NodePtr> term() { return joined<Requirement::Node::And>("and", &Parser::factor); }

  // Operands of one operator, joined from the left.
  template <typename Join>
  Result<NodePtr> joined(std::string_view word, Result<NodePtr> (Parser::*operand)()) {
    auto left = (this->*operand)();
    if (!left) return left;
    while (take(Token::Word, word)) {
      auto right = (this->*operand)();
      if (!right) return right;
      left = NodePtr(new Requirement::Node{Join{*left, *right}});
    }
    return left;
  }

  Result<std::string> string_value() {
    if (peek().kind != Token::Quoted && peek().kind != Token::Word) return expected("a string");
    return next().text;
  }

  Result<int> slot() {
    if (peek().kind != Token::Word) return expected("a certificate position");
    const std::string& text = tokens_[at_++].text;
    if (text == "leaf") return 0;
    if (text == "root") return kRoot;
    if (text.empty() || text.size() > 2) return Error("unknown certificate position '" + text + "'");
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return Error("unknown certificate position '" + text + "'");
    }
    return std::stoi(text);
  }

  Result<NodePtr> factor() {
    using Node = Requirement::Node;
    if (take(Token::Punct, "(")) {
      auto inner = expression();
      if (!inner) return inner;
      if (!take(Token::Punct, ")")) return expected("')'");
      return inner;
    }
    if (take(Token::Word, "anchor")) {
      if (!take(Token::Word, "apple")) return expected("'apple'");
      take(Token::Word, "generic");
      return NodePtr(new Node{Node::Anchor{}});
    }
    if (take(Token::Word, "identifier")) {
      take(Token::Punct, "=");
      auto value = string_value();
      if (!value) return std::move(value).error();
      return NodePtr(new Node{Node::Identifier{std::move(value).value()}});
    }
    if (take(Token::Word, "certificate") || take(Token::Word, "cert")) {
      auto position = slot();
      if (!position) return std::move(position).error();
      if (!take(Token::Punct, "[")) return expected("'['");
      if (peek().kind != Token::Word) return expected("a certificate field");
      std::string field = next().text;
      if (!take(Token::Punct, "]")) return expected("']'");
      if (field.rfind("field.", 0) == 0 && is_oid(std::string_view(field).substr(6))) {
        if (!take(Token::Word, "exists")) return expected("'exists'");
        return NodePtr(new Node{Node::FieldExists{*position, field.substr(6)}});
      }
      if (field == "subject.OU") {
        if (!take(Token::Punct, "=")) return expected("'='");
        auto value = string_value();
        if (!value) return std::move(value).error();
        return NodePtr(new Node{Node::SubjectOu{*position, std::move(value).value()}});
      }
      return Error("unsupported certificate field '" + field + "'");
    }
    return expected("a requirement");
  }

  std::vector<Token> tokens_;
  std::size_t at_ = 0;
};

const CertificateFacts* certificate_at(const RequirementSubject& subject, int slot) {
  if (slot == kRoot || static_cast<std::size_t>(slot) >= subject.chain.size()) return nullptr;
  return &subject.chain[static_cast<std::size_t>(slot)];
}

bool evaluate(const Requirement::Node& node, const RequirementSubject& subject) {
  using Node = Requirement::Node;
  return std::visit(
      [&](const auto& form) -> bool {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, Node::Anchor>) {
          return subject.anchored;
        } else if constexpr (std::is_same_v<T, Node::Identifier>) {
          return subject.identifier == form.value;
        } else if constexpr (std::is_same_v<T, Node::FieldExists>) {
          const CertificateFacts* certificate = certificate_at(subject, form.slot);
          if (certificate == nullptr) return false;
          for (const auto& marker : certificate->markers) {
            if (marker == form.oid) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, Node::SubjectOu>) {
          const CertificateFacts* certificate = certificate_at(subject, form.slot);
          return certificate != nullptr && certificate->organizational_unit == form.value;
        } else if constexpr (std::is_same_v<T, Node::And>) {
          return evaluate(*form.left, subject) && evaluate(*form.right, subject);
        } else {
          return evaluate(*form.left, subject) || evaluate(*form.right, subject);
        }
      },
      node.form);
}

}  // namespace

Result<Requirement> Requirement::parse(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::move(tokens).error().context("parsing the requirement");
  auto root = Parser(std::move(tokens).value()).whole();
  if (!root) return std::move(root).error().context("parsing the requirement");
  return Requirement(std::move(root).value());
}

bool Requirement::satisfied_by(const RequirementSubject& subject) const { return evaluate(*root_, subject); }

}  // namespace platform::security
