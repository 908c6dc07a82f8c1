#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstring>
#include <mutex>

#include "common/text/inline_html.hpp"
#include "platform/ui/text.hpp"

namespace ui {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::size_t countOf(std::string_view s, std::size_t from, char c) {
  std::size_t n = 0;
  while (from + n < s.size() && s[from + n] == c) ++n;
  return n;
}

bool endsMarker(std::string_view s, std::size_t at) { return at >= s.size() || isBlank(s[at]); }

bool isThematicBreak(std::string_view s) {
  if (s.empty() || (s[0] != '-' && s[0] != '*' && s[0] != '_')) return false;
  std::size_t marks = 0;
  for (char c : s) {
    if (c == s[0]) {
      ++marks;
    } else if (!isBlank(c)) {
      return false;
    }
  }
  return marks >= 3;
}

// Escapes whatever at the start of `body` (no leading blanks) would open a
// block, so the parser sees one paragraph.
std::string escapeBlockStart(std::string_view body) {
  std::string out(body);
  if (body.empty()) return out;
  const char first = body[0];
  std::size_t hashes = countOf(body, 0, '#');
  bool escapeFirst = (hashes >= 1 && hashes <= 6 && endsMarker(body, hashes)) || first == '>' ||
                     ((first == '-' || first == '+' || first == '*') && endsMarker(body, 1)) || isThematicBreak(body) ||
                     countOf(body, 0, '`') >= 3 || countOf(body, 0, '~') >= 3;
  if (escapeFirst) return "\\" + out;
  std::size_t digits = 0;
  while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') ++digits;
  if (digits >= 1 && digits <= 9 && digits < body.size() && (body[digits] == '.' || body[digits] == ')') &&
      endsMarker(body, digits + 1)) {
    // Built in pieces: GCC 12 takes an insert here for an overlapping copy.
    std::string escaped(body.substr(0, digits));
    escaped += '\\';
    escaped += body.substr(digits);
    return escaped;
  }
  return out;
}

void appendRun(std::vector<InlineMarkdownRun>& runs, InlineMarkdownRun run) {
  if (run.text.empty()) return;
  if (!runs.empty()) {
    auto& last = runs.back();
    if (last.emphasized == run.emphasized && last.strong == run.strong && last.code == run.code &&
        last.strikethrough == run.strikethrough) {
      last.text += run.text;
      return;
    }
  }
  runs.push_back(std::move(run));
}

}  // namespace

std::optional<std::vector<InlineMarkdownRun>> parseInlineMarkdown(std::string_view line) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && isBlank(line[begin])) ++begin;
  while (end > begin && isBlank(line[end - 1])) --end;
  std::vector<InlineMarkdownRun> runs;
  appendRun(runs, {std::string(line.substr(0, begin))});
  if (begin == end) return runs;

  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::string source = escapeBlockStart(line.substr(begin, end - begin));
  // An HTML opener that no closer follows is text: the parser, which would
  // search the rest of the line for a closer from each of them, sees it as
  // such (but for one that starts the line, where it opens a block).
  std::vector<inline_html::Opener> unclosed;
  for (const auto& o : inline_html::openers(source))
    if (o.closer == std::string_view::npos && o.at > 0) unclosed.push_back(o);
  inline_html::StandIn standIn = inline_html::replace(source, unclosed);
  source = std::move(standIn.text);
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (auto* strike = cmark_find_syntax_extension("strikethrough")) cmark_parser_attach_syntax_extension(parser, strike);
  cmark_parser_feed(parser, source.data(), source.size());
  cmark_node* doc = cmark_parser_finish(parser);
  cmark_parser_free(parser);

  cmark_node* paragraph = cmark_node_first_child(doc);
  if (!paragraph || cmark_node_next(paragraph) || cmark_node_get_type(paragraph) != CMARK_NODE_PARAGRAPH) {
    cmark_node_free(doc);
    return std::nullopt;
  }
  int emphasis = 0, strong = 0, strike = 0;
  bool escaped = false;  // the stand-in's escape left last in a text before
  cmark_iter* iter = cmark_iter_new(paragraph);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter);
    const cmark_node_type type = cmark_node_get_type(node);
    const int step = ev == CMARK_EVENT_ENTER ? 1 : ev == CMARK_EVENT_EXIT ? -1 : 0;
    const char* name = cmark_node_get_type_string(node);
    if (type == CMARK_NODE_EMPH) {
      emphasis += step;
    } else if (type == CMARK_NODE_STRONG) {
      strong += step;
    } else if (name && std::strcmp(name, "strikethrough") == 0) {
      strike += step;
    } else if (ev == CMARK_EVENT_ENTER &&
               (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_HTML_INLINE)) {
      const char* literal = cmark_node_get_literal(node);
      std::string text = literal ? literal : "";
      inline_html::restore(text, standIn, escaped);
      appendRun(runs, {std::move(text), emphasis > 0, strong > 0, type == CMARK_NODE_CODE, strike > 0});
    }
  }
  cmark_iter_free(iter);
  cmark_node_free(doc);
  appendRun(runs, {std::string(line.substr(end))});
  return runs;
}

}  // namespace ui
