#include "quillet-execpolicy/src/starlark/syntax.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "common/text/utf8.hpp"

namespace starlark {
namespace {

using Status = common::Result<void, Error>;

enum class Tok { Name, Keyword, Int, String, Constant, Punct, Newline, End };

struct Token {
  Tok kind = Tok::End;
  Span span;
  std::string text;  // name, keyword or punctuation; the value of a string
  Value constant;    // the value of an int or of None, True, False
};

// Words of the full language (and of Python) that a policy file may not use as
// names: they mean something this subset does not do.
constexpr std::array<std::string_view, 33> kKeywords = {
    "and",  "as",       "assert",  "async", "await", "break",  "class",  "continue", "def",   "del",  "elif",
    "else", "except",   "finally", "for",   "from",  "global", "if",     "import",   "in",    "is",   "lambda",
    "load", "nonlocal", "not",     "or",    "pass",  "raise",  "return", "try",      "while", "with", "yield"};

constexpr std::string_view kPunctuation = "()[]{},;=+-*/%.:<>!&|^~@";

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tokens are made as the parser asks for them, a few ahead at most, so that
// a file's tokens are never held all at once beside its tree.
class Lexer {
 public:
  Lexer(const std::string& path, std::string_view src) : path_(path), src_(src) {}

  // What has been made and not yet taken; the end of the file comes last.
  std::deque<Token>& queued() { return tokens_; }
  bool done() const { return done_; }

  // Makes at least one more token. After an error, or once the end is
  // queued, nothing more comes.
  Status more() {
    const std::size_t before = tokens_.size();
    while (!done_ && tokens_.size() == before) {
      if (pos_ >= src_.size()) {
        end_line();
        tokens_.push_back(Token{Tok::End, Span{at_, at_}, {}, {}});
        done_ = true;
        break;
      }
      char c = src_[pos_];
      if (c == '\n') {
        end_line();
        advance();
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
        advance();
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') advance();
      } else if (c == '\\' && (rest().starts_with("\\\n") || rest().starts_with("\\\r\n"))) {
        while (src_[pos_] != '\n') advance();
        advance();
      } else {
        if (depth_ == 0 && !line_has_tokens_ && at_.column != 0) return stop(error(at_, "unexpected indentation"));
        line_has_tokens_ = true;
        if (auto status = token(); !status) return stop(std::move(status).error());
      }
    }
    return {};
  }

 private:
  std::string_view rest() const { return src_.substr(pos_); }
  char peek(std::size_t k = 0) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }

  void advance() {
    char c = src_[pos_++];
    if (c == '\n') {
      ++at_.line;
      at_.column = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++at_.column;
    }
  }

  void end_line() {
    if (depth_ == 0 && line_has_tokens_) tokens_.push_back(Token{Tok::Newline, Span{at_, at_}, {}, {}});
    if (depth_ == 0) line_has_tokens_ = false;
  }

  Error error(Position where, std::string message) const {
    return Error(Error::Kind::Syntax, std::move(message), Location{path_, Span{where, where}});
  }

  // Ends the tokens where the error stands.
  Error stop(Error e) {
    tokens_.push_back(Token{Tok::End, Span{at_, at_}, {}, {}});
    done_ = true;
    return e;
  }

  void push(Tok kind, Position begin, std::string text, Value constant = {}) {
    tokens_.push_back(Token{kind, Span{begin, at_}, std::move(text), std::move(constant)});
  }

  Status token() {
    Position begin = at_;
    char c = peek();
    if ((c == 'r' || c == 'R') && (peek(1) == '"' || peek(1) == '\'')) {
      advance();
      return string(begin, true);
    }
    if (c == '"' || c == '\'') return string(begin, false);
    if (is_ident_start(c)) {
      std::size_t start = pos_;
      while (is_ident_char(peek())) advance();
      std::string word(src_.substr(start, pos_ - start));
      if (word == "None") {
        push(Tok::Constant, begin, word, Value());
      } else if (word == "True" || word == "False") {
        push(Tok::Constant, begin, word, Value::boolean(word == "True"));
      } else {
        bool keyword = false;
        for (auto k : kKeywords) keyword = keyword || k == word;
        push(keyword ? Tok::Keyword : Tok::Name, begin, std::move(word));
      }
      return {};
    }
    if (is_digit(c)) return integer(begin);
    if (kPunctuation.find(c) != std::string_view::npos) {
      if (c == '(' || c == '[' || c == '{') ++depth_;
      if ((c == ')' || c == ']' || c == '}') && depth_ > 0) --depth_;
      advance();
      push(Tok::Punct, begin, std::string(1, c));
      return {};
    }
    std::size_t len = std::max<std::size_t>(1, utf8::sequence_length(rest()));
    return error(begin, fmt::format("unexpected character `{}`", rest().substr(0, len)));
  }

  Status integer(Position begin) {
    int base = 10;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) base = 16;
    if (peek() == '0' && (peek(1) == 'o' || peek(1) == 'O')) base = 8;
    if (peek() == '0' && (peek(1) == 'b' || peek(1) == 'B')) base = 2;
    if (base != 10) {
      advance();
      advance();
    }
    std::size_t start = pos_;
    while (is_ident_char(peek())) advance();
    std::string_view digits = src_.substr(start, pos_ - start);
    if (peek() == '.') return error(begin, "floating-point numbers are not supported");
    bool ok = !digits.empty() && !(base == 10 && digits.size() > 1 && digits[0] == '0');
    std::uint64_t value = 0;
    bool overflow = false;
    for (char d : digits) {
      int v = hex_value(d);
      if (v < 0 || v >= base) {
        ok = false;
        break;
      }
      if (value > (static_cast<std::uint64_t>(INT64_MAX) - v) / base)
        overflow = true;
      else
        value = value * base + v;
    }
    if (!ok) return error(begin, "invalid integer literal");
    if (overflow) return error(begin, "integer literal is too large");
    push(Tok::Int, begin, {}, Value::integer(static_cast<std::int64_t>(value)));
    return {};
  }

  Status string(Position begin, bool raw) {
    const char quote = peek();
    const bool triple = peek(1) == quote && peek(2) == quote;
    for (int k = 0; k < (triple ? 3 : 1); ++k) advance();
    std::string value;
    for (;;) {
      if (pos_ >= src_.size()) return error(begin, "unterminated string literal");
      char c = peek();
      if (c == quote) {
        if (!triple) {
          advance();
          break;
        }
        if (peek(1) == quote && peek(2) == quote) {
          for (int k = 0; k < 3; ++k) advance();
          break;
        }
        value += c;
        advance();
      } else if (c == '\n' && !triple) {
        return error(begin, "unterminated string literal");
      } else if (c == '\\') {
        if (pos_ + 1 >= src_.size()) return error(begin, "unterminated string literal");
        if (raw) {
          // A raw string keeps the backslash; it only stops the quote after it
          // from closing the string.
          value += c;
          advance();
          value += peek();
          advance();
        } else if (auto status = escape(value); !status) {
          return status;
        }
      } else {
        value += c;
        advance();
      }
    }
    push(Tok::String, begin, std::move(value));
    return {};
  }

  Status escape(std::string& value) {
    Position begin = at_;
    advance();  // the backslash
    char e = peek();
    auto simple = [&](char out) {
      value += out;
      advance();
      return Status{};
    };
    switch (e) {
      case '\n': advance(); return {};
      case '\\': return simple('\\');
      case '\'': return simple('\'');
      case '"': return simple('"');
      case 'n': return simple('\n');
      case 't': return simple('\t');
      case 'r': return simple('\r');
      case 'a': return simple('\a');
      case 'b': return simple('\b');
      case 'f': return simple('\f');
      case 'v': return simple('\v');
      default: break;
    }
    std::uint32_t cp = 0;
    if (e >= '0' && e <= '7') {
      for (int k = 0; k < 3 && peek() >= '0' && peek() <= '7'; ++k) {
        cp = cp * 8 + (peek() - '0');
        advance();
      }
    } else if (e == 'x' || e == 'u' || e == 'U') {
      advance();
      int count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      for (int k = 0; k < count; ++k) {
        int v = hex_value(peek());
        if (v < 0) return error(begin, fmt::format("invalid escape sequence: `\\{}` needs {} hex digits", e, count));
        cp = cp * 16 + v;
        advance();
      }
    } else {
      std::size_t len = std::max<std::size_t>(1, utf8::sequence_length(rest()));
      return error(begin, fmt::format("invalid escape sequence `\\{}`", rest().substr(0, len)));
    }
    // Strings hold text: a byte escape must stay within ASCII, a code point
    // must be a Unicode scalar value.
    if ((e != 'u' && e != 'U' && cp > 0x7F) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return error(begin, "escape sequence does not denote a character");
    utf8::append(value, cp);
    return {};
  }

  const std::string& path_;
  std::string_view src_;
  std::size_t pos_ = 0;
  Position at_;
  int depth_ = 0;
  bool line_has_tokens_ = false;
  bool done_ = false;
  std::deque<Token> tokens_;
};

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::Name: return fmt::format("name `{}`", t.text);
    case Tok::Keyword: return fmt::format("keyword `{}`", t.text);
    case Tok::Int: return "integer literal";
    case Tok::String: return "string literal";
    case Tok::Constant: return fmt::format("`{}`", t.text);
    case Tok::Punct: return fmt::format("`{}`", t.text);
    case Tok::Newline: return "end of line";
    case Tok::End: return "end of file";
  }
  return "token";
}

ExprPtr make(Expr::Kind kind, Span span) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->span = span;
  return e;
}

class Parser {
 public:
  Parser(std::string path, std::string_view source) : path_(std::move(path)), lexer_(path_, source) {}

  common::Result<AstModule, Error> module() {
    AstModule m{path_, {}};
    while (peek().kind != Tok::End) {
      if (peek().kind == Tok::Newline) {
        take();
        continue;
      }
      for (;;) {
        auto stmt = small_statement();
        if (!stmt) return std::move(stmt).error();
        m.stmts.push_back(std::move(*stmt));
        if (!is_punct(";")) break;
        take();
        if (peek().kind == Tok::Newline || peek().kind == Tok::End) break;
      }
      if (peek().kind == Tok::Newline)
        take();
      else if (peek().kind != Tok::End)
        return unexpected(peek());
    }
    if (lex_error_) return *lex_error_;
    return m;
  }

 private:
  template <typename T>
  using Result = common::Result<T, Error>;

  // The token `k` places ahead; the end of the file past it.
  const Token& peek(std::size_t k = 0) {
    auto& queued = lexer_.queued();
    while (queued.size() <= k && !lexer_.done())
      if (auto status = lexer_.more(); !status) lex_error_ = std::move(status).error();
    return queued.size() > k ? queued[k] : queued.back();
  }
  // The next token, which stays until the next take; the end of the file
  // is taken again and again.
  const Token& take() {
    peek();
    auto& queued = lexer_.queued();
    taken_ = queued.front();
    if (queued.size() > 1 || !lexer_.done()) queued.pop_front();
    return taken_;
  }
  bool is_punct(std::string_view p, std::size_t k = 0) { return peek(k).kind == Tok::Punct && peek(k).text == p; }

  // A text that does not split into tokens cut them short where it stands,
  // and the parser then meets an end that is none: the text's own error is
  // the one reported.
  Error error(Span span, std::string message) const {
    if (lex_error_) return *lex_error_;
    return Error(Error::Kind::Syntax, std::move(message), Location{path_, span});
  }
  Error unexpected(const Token& t) const {
    if (t.kind == Tok::Keyword)
      return error(t.span, fmt::format("keyword `{}` is not supported in policy files", t.text));
    return error(t.span, "unexpected " + describe(t));
  }
  Result<const Token*> expect(std::string_view p) {
    if (!is_punct(p)) {
      const Token& t = peek();
      if (t.kind == Tok::Keyword) return unexpected(t);
      return error(t.span, fmt::format("expected `{}`, found {}", p, describe(t)));
    }
    return &take();
  }

  bool starts_expression() {
    switch (peek().kind) {
      case Tok::Name:
      case Tok::Int:
      case Tok::String:
      case Tok::Constant: return true;
      case Tok::Punct: return is_punct("(") || is_punct("[");
      default: return false;
    }
  }

  // Sets the height of a node whose parts are all made and refuses it past
  // the bound, pointing at `where`: what made it one level too many.
  Result<ExprPtr> measured(ExprPtr e, Span where) const {
    std::size_t below = 0;
    for (const auto& item : e->items) below = std::max(below, item->height);
    if (e->callee) below = std::max(below, e->callee->height);
    for (const auto& arg : e->args) below = std::max(below, arg.value->height);
    e->height = 1 + below;
    if (e->height > kMaxExpressionHeight) return error(where, "expression is nested too deeply");
    return e;
  }

  Result<Stmt> small_statement() {
    auto lhs = expression_list();
    if (!lhs) return std::move(lhs).error();
    Stmt stmt;
    if (!is_punct("=")) {
      stmt.span = (*lhs)->span;
      stmt.value = std::move(*lhs);
      return stmt;
    }
    if ((*lhs)->kind != Expr::Kind::Name) return error((*lhs)->span, "only a name can be assigned to in policy files");
    take();
    auto rhs = expression_list();
    if (!rhs) return std::move(rhs).error();
    stmt.span = Span{(*lhs)->span.begin, (*rhs)->span.end};
    stmt.target = (*lhs)->name;
    stmt.target_span = (*lhs)->span;
    stmt.value = std::move(*rhs);
    return stmt;
  }

  // `a, b` without brackets is a tuple, as on the right of an assignment.
  Result<ExprPtr> expression_list() {
    auto first = expression();
    if (!first || !is_punct(",")) return first;
    Span span = (*first)->span;
    std::vector<ExprPtr> items;
    items.push_back(std::move(*first));
    while (is_punct(",")) {
      span.end = take().span.end;
      if (!starts_expression()) break;
      auto next = expression();
      if (!next) return next;
      span.end = (*next)->span.end;
      items.push_back(std::move(*next));
    }
    auto tuple = make(Expr::Kind::Tuple, span);
    tuple->items = std::move(items);
    return measured(std::move(tuple), span);
  }

  // Operands of a `+` chain are kept side by side rather than nested, so a
  // long chain costs no stack depth. Brackets nest, and the parser recurses
  // once for each: it counts them on the way down (a bracket that only
  // groups makes no node, so the nodes' heights do not count it), and each
  // node's height is checked as it is made.
  Result<ExprPtr> expression() {
    if (depth_ >= kMaxExpressionHeight) return error(peek().span, "expression is nested too deeply");
    ++depth_;
    auto e = sum();
    --depth_;
    return e;
  }

  Result<ExprPtr> sum() {
    auto lhs = primary();
    if (!lhs || !is_punct("+")) return lhs;
    auto add = make(Expr::Kind::Add, (*lhs)->span);
    add->items.push_back(std::move(*lhs));
    while (is_punct("+")) {
      take();
      auto rhs = primary();
      if (!rhs) return rhs;
      add->span.end = (*rhs)->span.end;
      add->items.push_back(std::move(*rhs));
    }
    const Span span = add->span;
    return measured(std::move(add), span);
  }

  // A call on a call adds a level without a bracket around it.
  Result<ExprPtr> primary() {
    auto e = operand();
    while (e && is_punct("(")) e = call_on(std::move(*e));
    return e;
  }

  // The parser recurses through primary and one of these two; each has a
  // frame of its own, so that a level costs only what its own road needs
  // (the sanitizers pad every local of a frame).
  [[gnu::noinline]] Result<ExprPtr> call_on(ExprPtr callee) {
    const Span open = take().span;
    auto call = make(Expr::Kind::Call, callee->span);
    call->callee = std::move(callee);
    bool seen_keyword = false;
    while (!is_punct(")")) {
      Argument arg;
      if (peek().kind == Tok::Name && is_punct("=", 1)) {
        arg.keyword = take().text;
        take();
        seen_keyword = true;
      } else if (seen_keyword && starts_expression()) {
        return error(peek().span, "positional argument follows keyword argument");
      }
      auto value = expression();
      if (!value) return value;
      arg.value = std::move(*value);
      call->args.push_back(std::move(arg));
      if (!is_punct(",")) break;
      take();
    }
    auto close = expect(")");
    if (!close) return std::move(close).error();
    call->span.end = (*close)->span.end;
    return measured(std::move(call), open);
  }

  [[gnu::noinline]] Result<ExprPtr> operand() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Name: {
        auto e = make(Expr::Kind::Name, t.span);
        e->name = take().text;
        return e;
      }
      case Tok::Int:
      case Tok::Constant: {
        auto e = make(Expr::Kind::Literal, t.span);
        e->literal = take().constant;
        return e;
      }
      case Tok::String: {
        auto e = make(Expr::Kind::Literal, t.span);
        e->literal = Value::string(take().text);
        return e;
      }
      default: break;
    }
    if (is_punct("[")) {
      auto list = make(Expr::Kind::List, take().span);
      while (!is_punct("]")) {
        auto item = expression();
        if (!item) return item;
        list->items.push_back(std::move(*item));
        if (!is_punct(",")) break;
        take();
      }
      auto close = expect("]");
      if (!close) return std::move(close).error();
      list->span.end = (*close)->span.end;
      const Span span = list->span;
      return measured(std::move(list), span);
    }
    if (is_punct("(")) {
      Span span = take().span;
      std::vector<ExprPtr> items;
      bool tuple = true;
      while (!is_punct(")")) {
        auto item = expression();
        if (!item) return item;
        items.push_back(std::move(*item));
        if (!is_punct(",")) {
          tuple = items.size() != 1;
          break;
        }
        take();
      }
      auto close = expect(")");
      if (!close) return std::move(close).error();
      span.end = (*close)->span.end;
      if (!tuple) return std::move(items.front());
      auto e = make(Expr::Kind::Tuple, span);
      e->items = std::move(items);
      return measured(std::move(e), span);
    }
    return unexpected(t);
  }

  std::string path_;
  Lexer lexer_;
  Token taken_;
  std::optional<Error> lex_error_;
  std::size_t depth_ = 0;
};

}  // namespace

common::Result<AstModule, Error> parse(std::string path, std::string_view source) {
  // Where the byte at `offset` stands.
  auto position_of = [&](std::size_t offset) {
    Position at;
    for (char c : source.substr(0, offset)) {
      if (c == '\n') {
        ++at.line;
        at.column = 0;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        ++at.column;
      }
    }
    return at;
  };
  // Parsing holds every token and node of the file at once, many times the
  // bytes they come from: refused before any is made, at the first byte past
  // the bound.
  if (source.size() > kMaxSourceSize) {
    Position at = position_of(kMaxSourceSize);
    return Error(Error::Kind::Syntax, fmt::format("source is larger than {} bytes", kMaxSourceSize),
                 Location{path, Span{at, at}});
  }
  if (!utf8::valid(source)) {
    // Point at the first byte that does not start a valid character.
    Position at = position_of(utf8::valid_prefix(source));
    return Error(Error::Kind::Syntax, "source is not valid UTF-8", Location{path, Span{at, at}});
  }
  return Parser(std::move(path), source).module();
}

}  // namespace starlark
