#include "common/text/inline_html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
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

// The code point the numeric character reference at `text[at]` ('&') names,
// or none.
std::optional<char32_t> reference_at(std::string_view text, std::size_t at) {
  std::size_t i = at + 2;
  if (!text.substr(at).starts_with("&#")) return std::nullopt;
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
  if (digits == 0 || i >= text.size() || text[i] != ';') return std::nullopt;
  return value;
}

// The code points `text`'s numeric character references name.
std::set<char32_t> referenced(std::string_view text) {
  std::set<char32_t> out;
  for (std::size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2))
    if (const auto named = reference_at(text, at)) out.insert(*named);
  return out;
}

// `text[from, to)` onto `out`, with `escape` before each copy of `mark` and
// of `escape` and before each character reference (one that no backslash
// escapes) naming either: after the parser, a mark alone is then only ever
// a stand-in.
void append_escaped(std::string& out, std::string_view text, std::size_t from, std::size_t to, const StandIn& s,
                    char32_t mark, char32_t escape) {
  if (s.escape.empty()) {
    out.append(text, from, to - from);
    return;
  }
  for (std::size_t i = from; i < to; ++i) {
    const std::string_view rest = text.substr(i, to - i);
    if (rest.starts_with(s.mark) || rest.starts_with(s.escape)) {
      out += s.escape;
    } else if (text[i] == '&') {
      std::size_t backslashes = 0;
      while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
      const auto named = reference_at(text, i);
      if (backslashes % 2 == 0 && named && (*named == mark || *named == escape)) out += s.escape;
    }
    out += text[i];
  }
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
  char32_t mark = kMarks[0];
  for (const char32_t candidate : kMarks) {
    std::string written;
    utf8::append(written, candidate);
    if (text.find(written) == std::string_view::npos && !named.contains(candidate)) {
      out.mark = std::move(written);
      mark = candidate;
      break;
    }
  }
  if (out.mark.empty()) {
    utf8::append(out.mark, kMarks[0]);
    utf8::append(out.escape, kMarks[1]);
  }
  out.text.reserve(text.size() + replaced.size() * (out.mark.size() - 1));
  std::size_t copied = 0;
  for (const auto& o : replaced) {
    append_escaped(out.text, text, copied, o.at, out, mark, kMarks[1]);
    out.text += out.mark;
    copied = o.at + 1;
  }
  append_escaped(out.text, text, copied, text.size(), out, mark, kMarks[1]);
  return out;
}

void restore(std::string& parsed, const StandIn& stand_in, char original) {
  restore(parsed, stand_in, [original](std::size_t) { return original; });
}

namespace {

// Where the code point at `parsed[at]` ends.
std::size_t code_point_end(const std::string& parsed, std::size_t at) {
  if (at >= parsed.size()) return at;
  ++at;
  while (at < parsed.size() && (static_cast<unsigned char>(parsed[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

void restore(std::string& parsed, const StandIn& stand_in, const std::function<char(std::size_t)>& original) {
  bool escaped = false;
  restore(parsed, stand_in, escaped, original);
}

void restore(std::string& parsed, const StandIn& stand_in, bool& escaped, char original) {
  restore(parsed, stand_in, escaped, [original](std::size_t) { return original; });
}

void restore(std::string& parsed, const StandIn& stand_in, bool& escaped,
             const std::function<char(std::size_t)>& original) {
  if (stand_in.mark.empty()) return;
  const std::string& mark = stand_in.mark;
  const std::string& escape = stand_in.escape;
  // Each kind's next place is searched for again only once the copy has
  // passed it: past the last escape, searching for one from every stand-in
  // would scan to the end each time.
  std::size_t next_mark = 0, next_escape = escape.empty() ? std::string::npos : 0;
  bool searched = false;
  auto next = [&](std::size_t from) {
    if (!searched || (next_mark != std::string::npos && next_mark < from)) next_mark = parsed.find(mark, from);
    if (!escape.empty() && (!searched || (next_escape != std::string::npos && next_escape < from)))
      next_escape = parsed.find(escape, from);
    searched = true;
    return std::min(next_mark, next_escape);
  };
  // The code point an escape left last in the piece before stands for
  // itself.
  const std::size_t first = escaped ? code_point_end(parsed, 0) : 0;
  if (!parsed.empty()) escaped = false;
  if (next(first) == std::string::npos) return;
  std::string out;
  out.reserve(parsed.size());
  out.append(parsed, 0, first);
  std::size_t copied = first;
  for (std::size_t at = next(first); at != std::string::npos; at = next(copied)) {
    out.append(parsed, copied, at - copied);
    if (parsed.compare(at, mark.size(), mark) == 0) {
      out += original(at);
      copied = at + mark.size();
      continue;
    }
    // An escaped character, whole: the bytes of the code point after the
    // escape (in the next piece when the parser left the escape last).
    const std::size_t end = code_point_end(parsed, at + escape.size());
    if (end == at + escape.size()) escaped = true;
    out.append(parsed, at + escape.size(), end - at - escape.size());
    copied = end;
  }
  out.append(parsed, copied);
  parsed = std::move(out);
}

}  // namespace inline_html
