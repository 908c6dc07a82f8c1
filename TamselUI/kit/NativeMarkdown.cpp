#include "TamselUI/kit/NativeMarkdown.hpp"

#include <string>
#include <vector>

#include "TamselUI/kit/NativePalette.hpp"
#include "common/text/unicode_space.hpp"

namespace tamsel_ui::NativeMarkdown {

namespace {

// Lines end at each character of the newline set on its own, so a CR LF pair
// leaves an empty line between them.
std::vector<std::string_view> splitLines(std::string_view text) {
  static constexpr std::string_view kBreaks[] = {"\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    // Every break starts with one of these bytes: the rest are passed at once.
    const auto lead = static_cast<unsigned char>(text[i]);
    if ((lead < '\n' || lead > '\r') && lead != 0xC2 && lead != 0xE2) {
      ++i;
      continue;
    }
    for (auto brk : kBreaks) {
      if (text.substr(i).starts_with(brk)) length = brk.size();
    }
    if (length == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::size_t skipSpaces(std::string_view s, std::size_t at) {
  while (at < s.size()) {
    std::size_t n = unicode_space::leading_length(s.substr(at));
    if (n == 0) break;
    at += n;
  }
  return at;
}

// "^#{1,6}\s+": removed, and the line is a heading.
bool takeHeading(std::string& line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6) return false;
  std::size_t end = skipSpaces(line, hashes);
  if (end == hashes) return false;
  line.erase(0, end);
  return true;
}

// "^\s*[-*+]\s*" becomes a bullet and a space.
void rewriteListItem(std::string& line) {
  std::size_t at = skipSpaces(line, 0);
  if (at >= line.size() || (line[at] != '-' && line[at] != '*' && line[at] != '+')) return;
  line.replace(0, skipSpaces(line, at + 1), "\xE2\x80\xA2 ");
}

// "^>\s?" becomes two spaces.
void rewriteQuote(std::string& line) {
  if (line.empty() || line[0] != '>') return;
  line.replace(0, 1 + unicode_space::leading_length(std::string_view(line).substr(1)), "  ");
}

// The first `c` at or after `from`, for `from` that only grow: each search
// starts where the last one ended, so a line full of openers stays linear.
struct NextOf {
  char c;
  std::size_t found = 0, searchedFrom = std::string::npos;
  std::size_t at(const std::string& line, std::size_t from) {
    if (searchedFrom == std::string::npos || (found != std::string::npos && found < from)) {
      found = line.find(c, from);
      searchedFrom = from;
    }
    return found;
  }
};

// Removes, left to right, every "!\[[^\]]*\]\([^)]*\)".
void removeImages(std::string& line) {
  std::string out;
  NextOf closeBracket{']'}, closeParen{')'};
  std::size_t i = 0;
  while (i < line.size()) {
    if (line.compare(i, 2, "![") == 0) {
      std::size_t close = closeBracket.at(line, i + 2);
      if (close != std::string::npos && close + 1 < line.size() && line[close + 1] == '(') {
        std::size_t paren = closeParen.at(line, close + 2);
        if (paren != std::string::npos) {
          i = paren + 1;
          continue;
        }
      }
    }
    out += line[i++];
  }
  line = std::move(out);
}

// Removes every "\[[ xX]\]\s*".
void removeTaskBoxes(std::string& line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (i + 2 < line.size() && line[i] == '[' && (line[i + 1] == ' ' || line[i + 1] == 'x' || line[i + 1] == 'X') &&
        line[i + 2] == ']') {
      i = skipSpaces(line, i + 3);
      continue;
    }
    out += line[i++];
  }
  line = std::move(out);
}

ui::TextAttributes styled(ui::Font font, bool strikethrough = false) {
  ui::TextAttributes attributes;
  attributes.font = std::move(font);
  attributes.foregroundColor = tamselMuted();
  attributes.strikethrough = strikethrough;
  return attributes;
}

}  // namespace

ui::AttributedString render(std::string_view text) {
  ui::AttributedString result;
  bool inCodeBlock = false;
  const auto lines = splitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (unicode_space::trim(lines[i]).starts_with("```")) {
      inCodeBlock = !inCodeBlock;
      continue;
    }
    std::string line(lines[i]);
    const bool heading = takeHeading(line);
    rewriteListItem(line);
    rewriteQuote(line);
    removeImages(line);
    removeTaskBoxes(line);

    auto runs = inCodeBlock ? std::nullopt : ui::parseInlineMarkdown(line);
    if (runs) {
      for (auto& run : *runs) {
        ui::Font font = run.code ? ui::Font::monospacedSystemFont(11)
                                 : ui::Font::systemFont(
                                       12, run.strong || heading ? ui::FontWeight::medium : ui::FontWeight::regular);
        if (run.emphasized) font = font.withItalic();
        result.append(std::move(run.text), styled(std::move(font), run.strikethrough));
      }
    } else {
      result.append(std::move(line),
                    styled(inCodeBlock ? ui::Font::monospacedSystemFont(11) : ui::Font::systemFont(12)));
    }
    if (i + 1 < lines.size()) result.append("\n");
  }
  ui::ParagraphStyle paragraph;
  paragraph.lineSpacing = 2;
  result.setParagraphStyle(paragraph);
  return result;
}

}  // namespace tamsel_ui::NativeMarkdown
