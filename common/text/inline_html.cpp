#include "common/text/inline_html.hpp"

#include <array>
#include <cstdint>
#include <set>

#include "common/text/utf8.hpp"

namespace inline_html {

namespace {

constexpr std::string_view kClosers[] = {"-->", "?>", ">", "]]>"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the opener at `text[at]` ('<') ends, with its kind; 0 for none.
std::size_t opener_length(std::string_view text, std::size_t at, Kind& kind) {
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("<!--")) {
    kind = Kind::comment;
    return 4;
  }
  if (rest.starts_with("<![CDATA[")) {
    kind = Kind::cdata;
    return 9;
  }
  if (rest.starts_with("<!") && rest.size() > 2 && is_ascii_letter(rest[2])) {
    kind = Kind::declaration;
    return 2;
  }
  if (rest.starts_with("<?")) {
    kind = Kind::processing_instruction;
    return 2;
  }
  return 0;
}

// Each kind's last search for its closer: openers come in order, so a search
// starts where an earlier one found nothing or past where it found its closer,
// and the text is read about once a kind.
struct CloserSearch {
  std::size_t from = 0;
  std::size_t found = 0;
  bool searched = false;

  std::size_t next(std::string_view text, std::string_view closer, std::size_t start) {
    if (searched && start >= from && (found == std::string_view::npos || found >= start)) return found;
    from = start;
    found = text.find(closer, start);
    searched = true;
    return found;
  }
};

// Punctuation of scripts and uses that a chat seldom holds, none with a
// named character reference.
constexpr std::array<char32_t, 8> kMarks = {0x2E2E, 0xA60E, 0xA60F, 0x2E18, 0x1362, 0x166E, 0xA4FF, 0xA673};

// The code points `text`'s numeric character references name.
std::set<char32_t> referenced(std::string_view text) {
  std::set<char32_t> out;
  for (std::size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
    std::size_t i = at + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && digits < 8; ++i, ++digits) {
      const char c = text[i];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (digits > 0 && i < text.size() && text[i] == ';') out.insert(value);
  }
  return out;
}

}  // namespace

std::vector<Opener> openers(std::string_view text) {
  std::vector<Opener> out;
  std::array<CloserSearch, 4> searches{};
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    Kind kind;
    const std::size_t length = opener_length(text, at, kind);
    if (length == 0) continue;
    std::size_t backslashes = 0;
    while (backslashes < at && text[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) continue;
    const auto k = static_cast<std::size_t>(kind);
    out.push_back({at, kind, searches[k].next(text, kClosers[k], at + length)});
  }
  return out;
}

std::size_t search_cost(const std::vector<Opener>& openers, std::size_t text_size) {
  std::size_t cost = 0;
  for (const auto& o : openers) {
    const std::size_t end =
        o.closer == std::string_view::npos ? text_size : o.closer + kClosers[static_cast<std::size_t>(o.kind)].size();
    cost += end - o.at;
  }
  return cost;
}

StandIn replace(std::string_view text, const std::vector<Opener>& replaced) {
  StandIn out;
  if (replaced.empty()) {
    out.text = text;
    return out;
  }
  const std::set<char32_t> named = text.find("&#") == std::string_view::npos ? std::set<char32_t>{} : referenced(text);
  for (const char32_t candidate : kMarks) {
    std::string mark;
    utf8::append(mark, candidate);
    if (text.find(mark) == std::string_view::npos && !named.contains(candidate)) {
      out.mark = std::move(mark);
      break;
    }
  }
  if (out.mark.empty()) utf8::append(out.mark, kMarks[0]);
  out.text.reserve(text.size() + replaced.size() * (out.mark.size() - 1));
  std::size_t copied = 0;
  for (const auto& o : replaced) {
    out.text.append(text, copied, o.at - copied);
    out.text += out.mark;
    copied = o.at + 1;
  }
  out.text.append(text, copied);
  return out;
}

void restore(std::string& parsed, std::string_view mark, char original) {
  if (mark.empty() || parsed.find(mark) == std::string::npos) return;
  std::string out;
  out.reserve(parsed.size());
  std::size_t copied = 0;
  for (std::size_t at = parsed.find(mark); at != std::string::npos; at = parsed.find(mark, copied)) {
    out.append(parsed, copied, at - copied);
    out += original;
    copied = at + mark.size();
  }
  out.append(parsed, copied);
  parsed = std::move(out);
}

}  // namespace inline_html
