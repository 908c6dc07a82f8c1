#include "TamselUI/kit/controls/NativeTextDrawing.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib.h>

#include "TamselUI/kit/NativePalette.hpp"
#include "common/text/utf16.hpp"
#include "common/url/public_suffix.hpp"
#include "platform/ui/graphics_context.hpp"
#include "platform/ui/text_layout.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

namespace {

ui::TextAttributes attributesFor(const ui::Font& font, const ui::Color& color) {
  ui::TextAttributes a;
  a.font = font;
  a.foregroundColor = color;
  return a;
}

}  // namespace

// Text

namespace {

void drawLine(const std::string& text, const ui::Rect& rect, const ui::Font& font, const ui::Color& color,
              ui::TextAlignment alignment, ui::LineBreakMode mode) {
  const bool fades = mode == ui::LineBreakMode::clipping;
  ui::GraphicsContext* context = ui::currentContext();
  ui::ParagraphStyle paragraph;
  paragraph.alignment = alignment;
  paragraph.lineBreakMode = mode;
  ui::TextAttributes attributes = attributesFor(font, color);
  attributes.paragraphStyle = paragraph;
  ui::AttributedString string(text, attributes);
  // The height of the line, and whether it is wider than the rectangle: a
  // measure that stops one point past the rectangle's width tells both, and
  // lays out no more than that of the text.
  ui::TextLayoutOptions measure;
  measure.maximumWidth = std::max(rect.width(), 0.0) + 1;
  ui::Size measured = ui::TextLayout(string, measure).size();
  ui::Rect box{rect.minX(), rect.midY() - measured.height / 2, rect.width(), measured.height};
  // Nothing to draw into, or no width to draw in: the platform draws nothing.
  if (!context || !(box.width() > 0)) return;
  ui::TextLayoutOptions options;
  options.width = box.width();
  ui::TextLayout layout(string, options);
  ui::Point topLeft{box.minX(), context->isFlipped() ? box.minY() : box.maxY()};
  if (!(fades && box.width() < measured.width)) {
    context->drawText(layout, topLeft);
    return;
  }
  context->saveGState();
  context->clip(box);
  context->beginTransparencyLayer();
  context->drawText(layout, topLeft);
  context->setBlendMode(ui::BlendMode::destinationOut);
  context->drawLinearGradient({{0, ui::Rgba{0, 0, 0, 0}}, {1, ui::Rgba{0, 0, 0, 1}}},
                              {box.minX() + 0.82 * box.width(), box.midY()}, {box.maxX(), box.midY()}, false, true);
  context->endTransparencyLayer();
  context->restoreGState();
}

}  // namespace

void drawNativeText(const std::string& text, const ui::Rect& rect, const ui::Font& font, const ui::Color& color,
                    ui::TextAlignment alignment, bool fades) {
  drawLine(text, rect, font, color, alignment, fades ? ui::LineBreakMode::clipping : ui::LineBreakMode::truncatingTail);
}

void drawNativeTextKeepingEnd(const std::string& text, const ui::Rect& rect, const ui::Font& font,
                              const ui::Color& color) {
  const NativeHostLine shown = nativeHostLine(text, rect.width(), font);
  // Wrapped lines were each measured to fit: nothing breaks them further.
  drawLine(shown.text, rect, shown.font, color, ui::TextAlignment::left,
           shown.wraps ? ui::LineBreakMode::charWrapping : ui::LineBreakMode::truncatingHead);
}

std::string nativeRegistrableEnd(const std::string& host) { return url::registrable_domain(host); }

namespace {

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// starts none.
std::size_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether `text` holds a whole, well-formed UTF-8 character at `at`, and how long.
std::size_t characterAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t length = sequenceLength(byte(at));
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  // No overlong forms, surrogates or values past U+10FFFF.
  if (length == 3 && byte(at) == 0xE0 && byte(at + 1) < 0xA0) return 0;
  if (length == 3 && byte(at) == 0xED && byte(at + 1) >= 0xA0) return 0;
  if (length == 4 && byte(at) == 0xF0 && byte(at + 1) < 0x90) return 0;
  if (length == 4 && byte(at) == 0xF4 && byte(at + 1) >= 0x90) return 0;
  return length;
}

// The start of the character that ends at `end` (> 0): a byte that belongs
// to no well-formed sequence is a character of its own, so that bytes that
// only continue (or never end) a character are counted, never skipped.
std::size_t characterStart(std::string_view text, std::size_t end) {
  for (std::size_t back = 2; back <= 4 && back <= end; ++back)
    if (characterAt(text, end - back) == back) return end - back;
  return end - 1;
}

// The code point of the well-formed character of `length` bytes at `at`.
char32_t codePointAt(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
  if (length == 1) return byte(0);
  char32_t value = byte(0) & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
  for (std::size_t i = 1; i < length; ++i) value = value << 6 | (byte(i) & 0x3Fu);
  return value;
}

// Characters that draw nothing, draw blank, change the order in which what
// follows draws, or join with what is next to them into another character:
// every default-ignorable code point (joiners, bidi controls and isolates,
// the soft hyphen, variation selectors, tag characters, the Hangul fillers),
// the blank braille cell, and the conjoining Hangul letters, which the
// layout draws as the syllable another host writes precomposed.
constexpr struct {
  char32_t first, last;
} kDrawNothingOrJoin[] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x1100, 0x11FF},   {0x17B4, 0x17B5},
    {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},
    {0x3164, 0x3164}, {0xA960, 0xA97F}, {0xD7B0, 0xD7FF},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// Whether the character of `length` bytes at `at` shows as an escape in a
// host name: what draws nothing or draws as something else -- controls,
// formatting characters, spaces, line and paragraph separators, what the
// table above holds, private and unassigned code points (no font of ours
// draws them as what they are), the ellipsis that only a cut may show, the
// object replacement character -- and the "%" that starts an escape, so no
// host can write one of another's.
bool escapedInHost(std::string_view text, std::size_t at, std::size_t length) {
  const char32_t value = codePointAt(text, at, length);
  if (value < 0x80) return value <= 0x20 || value == 0x7F || value == '%';
  if (value == 0x2026 || value == 0xFFFC) return true;
  for (const auto& range : kDrawNothingOrJoin)
    if (value >= range.first && value <= range.last) return true;
  switch (g_unichar_type(static_cast<gunichar>(value))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_ENCLOSING_MARK:  // draws round or over its neighbours
      return true;
    default: return false;
  }
}

// The most combining marks one letter keeps: Vietnamese stacks two, and
// some Indic and Tibetan clusters three. A longer run stacks far above or
// below the line, over the text around it.
constexpr int kMarksOnOneLetter = 3;

// The UTF-8 text of `text`'s characters from `first` up to `last`.
std::string span(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& characters,
                 std::size_t first, std::size_t last) {
  const std::size_t end = last < characters.size() ? characters[last].first : text.size();
  return std::string(text.substr(characters[first].first, end - characters[first].first));
}

// Whether `utf8` is written as its composed form writes it: a letter and
// marks that compose into one character draw as that character, which
// another host writes with it.
bool composed(const std::string& utf8) {
  gchar* normal = g_utf8_normalize(utf8.data(), static_cast<gssize>(utf8.size()), G_NORMALIZE_NFC);
  const bool same = normal && utf8 == normal;
  g_free(normal);
  return same;
}

// The last `count` characters of `text` (or all of it), counted as
// characterStart counts them.
std::string_view lastCharacters(std::string_view text, std::size_t count, bool& cut) {
  std::size_t at = text.size();
  while (at > 0 && count > 0) {
    at = characterStart(text, at);
    --count;
  }
  cut = at > 0;
  return text.substr(at);
}

// The longest a host name can be, and one more for its final dot.
constexpr std::size_t kHostCharacters = 254;

// The part of a host line that must show: the registrable domain of the
// host's last 254 characters. A text longer than any host name has no
// registrable domain to find; it is shown as a name under a suffix no rule
// covers would be, by its last two labels.
std::string mustShow(const std::string& host) {
  bool cut = false;
  const std::string window(lastCharacters(host, kHostCharacters, cut));
  std::string domain = nativeRegistrableEnd(window);
  if (cut && domain.size() == window.size()) {
    const std::size_t last = window.rfind('.', window.size() > 1 ? window.size() - 2 : 0);
    const std::size_t before = last == std::string::npos || last == 0 ? std::string::npos : window.rfind('.', last - 1);
    if (before != std::string::npos) domain = window.substr(before + 1);
  }
  return domain;
}

// Characters that the layout's bidirectional algorithm lays out from right
// to left, taking digits, dots and whole labels next to them into their run:
// right-to-left letters and Arabic digits.
bool reversesOrder(char32_t c) {
  const ui::BidiClass type = ui::bidiClass(c);
  return type == ui::BidiClass::rightToLeft || type == ui::BidiClass::arabicLetter ||
         type == ui::BidiClass::arabicNumber;
}

// `shown` (escaped, and cut or in lines) as the layout must be given it for
// its labels to draw in the host's order, left to right: "א.com" drew as
// "com.א", and "a.א.1.com" as "a.1.א.com" (the digits joined the Hebrew
// label's run). A line holding such characters starts with a left-to-right
// mark, so it runs left to right whatever its first letter, and every label
// holding them (or what a cut or a break leaves of one) is a right-to-left
// isolate of its own: it draws right to left, as its readers read it,
// moving nothing outside it and taken into no run outside it. A line
// without them is laid out as it is. The marks and isolates are the
// layout's alone: a host's own show as escapes.
std::string inHostOrder(std::string_view shown) {
  static constexpr std::string_view kLeftToRightMark = "\u200E", kIsolate = "\u2067", kIsolateEnd = "\u2069";
  static constexpr std::string_view kEllipsis = "\u2026";
  std::string out;
  out.reserve(shown.size());
  for (std::size_t lineStart = 0;;) {
    const std::size_t lineEnd = std::min(shown.find('\n', lineStart), shown.size());
    const std::string_view line = shown.substr(lineStart, lineEnd - lineStart);
    std::string laid;
    bool reordered = false, reverses = false;
    std::size_t labelStart = 0;
    const auto endLabel = [&](std::size_t end) {
      if (reverses) laid += kIsolate;
      laid += line.substr(labelStart, end - labelStart);
      if (reverses) laid += kIsolateEnd;
    };
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t length = characterAt(line, at);
      const std::size_t taken = length ? length : 1;
      if (line[at] == '.' || line.substr(at).starts_with(kEllipsis)) {
        endLabel(at);
        laid += line.substr(at, taken);
        labelStart = at + taken;
        reverses = false;
      } else if (length > 1 && reversesOrder(codePointAt(line, at, length))) {
        reverses = reordered = true;
      }
      at += taken;
    }
    endLabel(line.size());
    if (reordered) out += kLeftToRightMark;
    out += laid;
    if (lineEnd == shown.size()) return out;
    out += '\n';
    lineStart = lineEnd + 1;
  }
}

// `text` in lines no wider than `width` in `font`, each as long as fits (at
// least one character) or ending after a dot or hyphen in its second half,
// joined by line breaks. The breaks are placed here,
// not by the platform, which may draw a hyphen where it breaks a word: two
// texts that draw the same lines are the same text.
std::string inLines(std::string_view text, double width, const ui::Font& font) {
  const double room = std::max(width, 1.0) - 0.5;  // kept from the edge: layouts round
  // A line starts at a character that is no mark: a mark stays on the line
  // of the letter it draws on.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = characterAt(text, at);
    if (at == 0 || !(length > 1 && g_unichar_ismark(static_cast<gunichar>(codePointAt(text, at, length)))))
      starts.push_back(at);
    at += length ? length : 1;
  }
  starts.push_back(text.size());
  std::string out;
  std::size_t first = 0;  // index into starts
  while (first + 1 < starts.size()) {
    // The most characters that fit, found by halving: widths grow with the text.
    std::size_t fits = first + 1, over = starts.size();
    while (over - fits > 1) {
      const std::size_t middle = fits + (over - fits) / 2;
      const std::string piece = inHostOrder(text.substr(starts[first], starts[middle] - starts[first]));
      if (nativeTextWidth(piece, font, room + 1) > room)
        over = middle;
      else
        fits = middle;
    }
    // A line that leaves text for the next ends after a dot or a hyphen in
    // its second half where there is one: labels stay whole where they can.
    if (fits + 1 < starts.size())
      for (std::size_t at = fits; at > first + (fits - first) / 2 + 1; --at) {
        const char before = text[starts[at] - 1];
        if (before == '.' || before == '-') {
          fits = at;
          break;
        }
      }
    if (!out.empty()) out += '\n';
    out += text.substr(starts[first], starts[fits] - starts[first]);
    first = fits;
  }
  return out;
}

// Letters of scripts other than Latin that draw as a Latin letter (or one
// with an accent Latin has): a label written only in them, in one script,
// passes for a Latin label another site may own.
constexpr char32_t kLatinLookalikes[] = {
    // Cyrillic
    0x0405,
    0x0406,
    0x0407,
    0x0408,
    0x0410,
    0x0412,
    0x0415,
    0x041A,
    0x041C,
    0x041D,
    0x041E,
    0x0420,
    0x0421,
    0x0422,
    0x0423,
    0x0425,
    0x0430,
    0x0433,
    0x0435,
    0x043A,
    0x043C,
    0x043D,
    0x043E,
    0x043F,
    0x0440,
    0x0441,
    0x0442,
    0x0443,
    0x0445,
    0x044A,
    0x044C,
    0x0450,
    0x0451,
    0x0455,
    0x0456,
    0x0457,
    0x0458,
    0x045D,
    0x045E,
    0x0461,
    0x0474,
    0x0475,
    0x048C,
    0x048D,
    0x04AE,
    0x04AF,
    0x04BA,
    0x04BB,
    0x04BD,
    0x04C0,
    0x04CF,
    0x04D0,
    0x04D1,
    0x04D2,
    0x04D3,
    0x04E6,
    0x04E7,
    0x0500,
    0x0501,
    0x050C,
    0x050D,
    0x051A,
    0x051B,
    0x051C,
    0x051D,
    // Greek
    0x0391,
    0x0392,
    0x0395,
    0x0396,
    0x0397,
    0x0399,
    0x039A,
    0x039C,
    0x039D,
    0x039F,
    0x03A1,
    0x03A4,
    0x03A5,
    0x03A7,
    0x03AA,
    0x03AB,
    0x03AF,
    0x03B1,
    0x03B3,
    0x03B9,
    0x03BA,
    0x03BD,
    0x03BF,
    0x03C1,
    0x03C4,
    0x03C5,
    0x03C7,
    0x03CA,
    0x03CB,
    0x03CC,
    0x03CD,
    0x03DC,
    0x03F2,
    0x03F3,
    0x03F9,
    0x03FA,
    0x037F,
    0x1F00,
    0x1F01,
    0x1F40,
    0x1F41,
    0x1F78,
    0x1F79,
    // Armenian
    0x054D,
    0x0555,
    0x0561,
    0x0563,
    0x0566,
    0x0570,
    0x0578,
    0x057D,
    0x0581,
    0x0584,
    0x0585,
    // Cherokee
    0x13A0,
    0x13A1,
    0x13A2,
    0x13A5,
    0x13A9,
    0x13AA,
    0x13AB,
    0x13AC,
    0x13AD,
    0x13B3,
    0x13B7,
    0x13BB,
    0x13BE,
    0x13C0,
    0x13C3,
    0x13C6,
    0x13C7,
    0x13CB,
    0x13CD,
    0x13CF,
    0x13D2,
    0x13D5,
    0x13D6,
    0x13DA,
    0x13DE,
    0x13DF,
    0x13E2,
    0x13E6,
    0x13F4,
    0xAB83,
    0xAB8E,
    0xAB8F,
    0xAB92,
    0xABA9,
    0xABAA,
    0xABAB,
    0xABAE,
    0xABB0,
    0xABBA,
    0xABBB,
    0xABBC,
};

bool looksLatin(char32_t c) { return std::ranges::find(kLatinLookalikes, c) != std::end(kLatinLookalikes); }

// Whether a label whose letters are in `scripts` (none repeated) may show as
// written: all in one script, or Latin beside one of the mixes Japanese,
// Chinese and Korean names are written in.
bool safeMix(const std::vector<GUnicodeScript>& scripts) {
  if (scripts.size() <= 1) return true;
  const auto within = [&](std::initializer_list<GUnicodeScript> allowed) {
    return std::ranges::all_of(scripts,
                               [&](GUnicodeScript s) { return std::ranges::find(allowed, s) != allowed.end(); });
  };
  return within({G_UNICODE_SCRIPT_LATIN, G_UNICODE_SCRIPT_HAN, G_UNICODE_SCRIPT_HIRAGANA, G_UNICODE_SCRIPT_KATAKANA}) ||
         within({G_UNICODE_SCRIPT_LATIN, G_UNICODE_SCRIPT_HAN, G_UNICODE_SCRIPT_BOPOMOFO}) ||
         within({G_UNICODE_SCRIPT_LATIN, G_UNICODE_SCRIPT_HAN, G_UNICODE_SCRIPT_HANGUL});
}

// The longest a label of a name is.
constexpr std::size_t kLabelCharacters = 63;

// Right-to-left letters, marks and digits that draw as another one does,
// each of which shows only in a label's ASCII form: of each set that draws
// alike, only one shows as written, so no two labels written with them draw
// alike. The sets were found by drawing every letter, mark and digit of the
// Hebrew and Arabic blocks the fonts draw, alone, first, in the middle and
// last among joining letters, and on letters, in regular and bold from 9 to
// 15 points: each one listed drew pixel for pixel as the one named beside it
// in at least one of those places. The one kept is the letter or digit of
// the Arabic script's first block, or of the living spelling.
constexpr char32_t kDrawnAsAnother[] = {
    0x05BA,  // holam haser for vav: holam
    0x06A9,  // keheh: kaf, joined
    0x06BE,  // heh doachashmee: heh, first
    0x06D5,  // ae: heh, alone and last
    0x06CC,  // Farsi yeh: yeh, joined; alef maksura, alone and last
    0x066E,  // dotless beh: noon ghunna, joined
    0x066F,  // dotless qaf: dotless feh, joined
    0x06A1,  // dotless feh: dotless qaf, joined
    0x06BB,  // rnoon: tteh, joined
    0x067B,  // beeh: e, joined
    // Extended Arabic-Indic zero to three and seven to nine: Arabic-Indic
    // ones (four to six draw apart).
    0x06F0,
    0x06F1,
    0x06F2,
    0x06F3,
    0x06F7,
    0x06F8,
    0x06F9,
    // Within a few pixels of another at the sizes hosts draw in (as is
    // dotless feh of feh, above): meteg of sheva, qamats qatan of qamats.
    0x05BD,
    0x05C7,
};

bool drawnAsAnother(char32_t c) { return std::ranges::find(kDrawnAsAnother, c) != std::end(kDrawnAsAnother); }

// The first of the ten digits `c` belongs to (each set of decimal digits is
// ten code points in a row), or 0 for a character that is no digit: digits
// of two sets are told apart by their block, not by their bidirectional
// class, which Arabic-Indic and Extended Arabic-Indic ones do not share
// though most of their shapes are one.
char32_t digitSet(char32_t c) {
  const int value = g_unichar_digit_value(static_cast<gunichar>(c));
  return value < 0 ? 0 : c - static_cast<char32_t>(value);
}

}  // namespace

std::string nativeHostText(std::string_view host) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each character's start and length (0 for a byte of no character), then
  // whether it shows as an escape.
  std::vector<std::pair<std::size_t, std::size_t>> characters;
  for (std::size_t at = 0; at < host.size();) {
    const std::size_t length = characterAt(host, at);
    characters.emplace_back(at, length);
    at += length ? length : 1;
  }
  std::vector<bool> escaped(characters.size());
  const auto isMark = [&](std::size_t i) {
    const auto [at, length] = characters[i];
    return length > 0 && g_unichar_ismark(static_cast<gunichar>(codePointAt(host, at, length)));
  };
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const auto [at, length] = characters[i];
    escaped[i] = length == 0 || escapedInHost(host, at, length);
  }
  // A label whose letters mix scripts, or that passes for Latin in another
  // script's letters, shows in its ASCII form: the letters that draw alike
  // across scripts then draw apart. Only what shows as written counts (an
  // escape draws as itself). A label holding an escape, or longer than any
  // label, shows every character past ASCII as escapes instead, which draw
  // apart as surely.
  std::vector<std::pair<std::size_t, std::string>> asciiLabels;  // index of the label's first character
  for (std::size_t first = 0; first < characters.size();) {
    const auto isDot = [&](std::size_t i) { return characters[i].second == 1 && host[characters[i].first] == '.'; };
    std::size_t end = first;
    while (end < characters.size() && !isDot(end)) ++end;
    std::vector<GUnicodeScript> scripts;
    bool lookalikes = true, wide = false, anyEscape = false;
    std::u32string points;
    for (std::size_t i = first; i < end; ++i) {
      anyEscape = anyEscape || escaped[i];
      if (characters[i].second == 0) continue;
      const char32_t c = codePointAt(host, characters[i].first, characters[i].second);
      if (points.size() <= kLabelCharacters) points += c;
      wide = wide || c >= 0x80;
      if (escaped[i]) continue;
      const GUnicodeScript script = g_unichar_get_script(static_cast<gunichar>(c));
      if (script == G_UNICODE_SCRIPT_COMMON || script == G_UNICODE_SCRIPT_INHERITED) continue;
      if (std::ranges::find(scripts, script) == scripts.end()) scripts.push_back(script);
      lookalikes = lookalikes && looksLatin(c);
    }
    const bool passesForLatin = scripts.size() == 1 && scripts[0] != G_UNICODE_SCRIPT_LATIN && lookalikes;
    if (wide && (!safeMix(scripts) || passesForLatin)) {
      if (!anyEscape && points.size() <= kLabelCharacters) {
        asciiLabels.emplace_back(first, url::ascii_label(points));
      } else {
        for (std::size_t i = first; i < end; ++i) escaped[i] = escaped[i] || characters[i].second != 1;
      }
    }
    first = end + 1;
  }
  // Marks draw on the letter before them. One with none to draw on (at the
  // start, after a dot, hyphen, digit or anything else that is no letter,
  // or after an escape, whose last digit it would change), one that strikes
  // through its letter, one past the few a letter keeps, and every mark
  // after an escaped one show as escapes; and where a letter and its marks
  // compose into another character, the marks do (a letter that is itself
  // written otherwise when composed shows as an escape). Only the few marks
  // that draw are composed: a run of any length costs what its first few do.
  for (std::size_t base = 0; base < characters.size();) {
    std::size_t end = base + 1;
    while (end < characters.size() && isMark(end)) ++end;
    const bool marked = isMark(base);  // a run of marks with no letter before it
    // Only a letter takes marks: one after a digit, a hyphen or a dot draws
    // where it would on the letter beside them ("ב1ְ" drew as "בְ1").
    const auto [baseAt, baseLength] = characters[base];
    const bool letter =
        baseLength > 0 && g_unichar_isalpha(static_cast<gunichar>(codePointAt(host, baseAt, baseLength)));
    bool drawOn = !marked && !escaped[base] && letter;
    if (drawOn && characters[base].second > 1 && !composed(span(host, characters, base, base + 1))) {
      escaped[base] = true;
      drawOn = false;
    }
    std::size_t drawn = base + 1;
    for (std::size_t i = marked ? base : base + 1; i < end; ++i) {
      const auto [at, length] = characters[i];
      const bool overlay = g_unichar_combining_class(static_cast<gunichar>(codePointAt(host, at, length))) == 1;
      if (!drawOn || escaped[i] || overlay || i - base > kMarksOnOneLetter) {
        drawOn = false;
        escaped[i] = true;
      } else {
        drawn = i + 1;
      }
    }
    if (drawn > base + 1 && !composed(span(host, characters, base, drawn)))
      for (std::size_t i = base + 1; i < drawn; ++i) escaped[i] = true;
    base = end;
  }
  // A label holding right-to-left letters or Arabic digits draws right to
  // left, by itself (inHostOrder), where the layout places each character
  // by its bidirectional class. Right-to-left letters, digits of one set,
  // hyphens and marks never lay two labels out alike there (no two labels
  // of up to eight such letters, digits and hyphens did); neutrals,
  // punctuation of the right-to-left classes, Latin letters, escapes or
  // digits of two sets can ("א1١-1" and "א1-1١" drew alike). A label
  // holding any of them, and any label holding a character that draws as
  // another (kDrawnAsAnother) or digits of two sets, shows in its ASCII
  // form, as a mix of scripts does, or, holding an escape, every character
  // past ASCII escaped.
  for (std::size_t first = 0; first < characters.size();) {
    std::size_t end = first;
    while (end < characters.size() && !(characters[end].second == 1 && host[characters[end].first] == '.')) ++end;
    bool reverses = false, orderly = true, anyEscape = false, asAnother = false, wide = false;
    char32_t digits = 0;
    bool twoDigitSets = false;
    std::u32string points;
    for (std::size_t i = first; i < end; ++i) {
      if (escaped[i] || characters[i].second == 0) {
        anyEscape = true;
        continue;
      }
      const char32_t c = codePointAt(host, characters[i].first, characters[i].second);
      if (points.size() <= kLabelCharacters) points += c;
      wide = wide || c >= 0x80;
      asAnother = asAnother || drawnAsAnother(c);
      if (const char32_t set = digitSet(c)) {
        twoDigitSets = twoDigitSets || (digits && digits != set);
        digits = set;
      }
      const bool isLetter = g_unichar_isalpha(static_cast<gunichar>(c));
      switch (ui::bidiClass(c)) {
        case ui::BidiClass::rightToLeft:
        case ui::BidiClass::arabicLetter:
          reverses = true;
          orderly = orderly && isLetter;  // maqaf, sof pasuq, the Arabic full stop are no letters
          break;
        case ui::BidiClass::arabicNumber:
          reverses = true;
          orderly = orderly && digitSet(c) != 0;  // the Arabic decimal and thousands separators are no digits
          break;
        case ui::BidiClass::europeanNumber: break;
        case ui::BidiClass::europeanSeparator: orderly = orderly && c == '-'; break;
        case ui::BidiClass::nonspacingMark: break;
        default: orderly = false;
      }
    }
    const bool alreadyAscii = std::ranges::any_of(asciiLabels, [&](const auto& label) { return label.first == first; });
    const bool drawsAsAnother = wide && (asAnother || twoDigitSets);
    if (!alreadyAscii && (drawsAsAnother || (reverses && (anyEscape || !orderly)))) {
      if (!anyEscape && points.size() <= kLabelCharacters) {
        asciiLabels.emplace_back(first, url::ascii_label(points));
      } else {
        for (std::size_t i = first; i < end; ++i) escaped[i] = escaped[i] || characters[i].second != 1;
      }
    }
    first = end + 1;
  }
  std::ranges::sort(asciiLabels);
  std::string out;
  out.reserve(host.size());
  auto nextAscii = asciiLabels.begin();
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (nextAscii != asciiLabels.end() && nextAscii->first == i) {
      out += nextAscii->second;
      ++nextAscii;
      while (i + 1 < characters.size() && !(characters[i + 1].second == 1 && host[characters[i + 1].first] == '.')) ++i;
      continue;
    }
    const auto [at, length] = characters[i];
    const std::size_t taken = length ? length : 1;
    if (escaped[i]) {
      for (std::size_t b = 0; b < taken; ++b) {
        const auto c = static_cast<unsigned char>(host[at + b]);
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    } else {
      out.append(host, at, taken);
    }
  }
  return out;
}

namespace {

// `text` without as much of its start as it must lose for the rest, after an
// ellipsis and in host order, to fit in `width`; never any of `domain`, its
// end, which fits so. What is looked at starts where `line`, the text's end
// as counted to fill the width (whole, or cut after an ellipsis), starts:
// a text of any length costs what that line does. A line starts at no mark,
// which stays on its letter.
std::string cutInHostOrder(const std::string& text, const std::string& line, const std::string& domain, double width,
                           const ui::Font& font) {
  static constexpr std::string_view kEllipsis = "\u2026";
  const std::string_view body =
      line != text && line.starts_with(kEllipsis) ? std::string_view(line).substr(kEllipsis.size()) : line;
  std::vector<std::size_t> starts;
  for (std::size_t at = text.ends_with(body) ? text.size() - body.size() : 0; at <= text.size() - domain.size();) {
    const std::size_t length = characterAt(text, at);
    if (!(length > 1 && g_unichar_ismark(static_cast<gunichar>(codePointAt(text, at, length))))) starts.push_back(at);
    at += length ? length : 1;
  }
  const double limit = std::max(width, 0.0) + 1;
  const auto laid = [&](std::size_t from) { return inHostOrder(std::string(kEllipsis) + text.substr(from)); };
  // The fewest characters lost, found by halving: the rest narrows as it
  // loses more. The last start, the domain's, fits.
  if (!(nativeTextWidth(laid(starts.front()), font, limit) > width)) return laid(starts.front());
  std::size_t fits = starts.size() - 1, over = 0;
  while (fits - over > 1) {
    const std::size_t middle = over + (fits - over) / 2;
    if (nativeTextWidth(laid(starts[middle]), font, limit) > width)
      over = middle;
    else
      fits = middle;
  }
  return laid(starts[fits]);
}

}  // namespace

NativeHostLine nativeHostLine(const std::string& host, double width, const ui::Font& font) {
  const std::string text = nativeHostText(host);
  const std::string domain = nativeHostText(mustShow(host));
  // Only this layout puts a mark in front: the host's own ellipses are escaped.
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string line = nativeTextEnd(text, width, font.size);
  // The cut is placed by counting characters, which need not each draw as
  // wide as the count assumes: the line is only taken when the text after
  // its mark holds the whole registrable domain, and only when it is
  // measured to fit.
  const bool holdsDomain = line == text || (line.size() >= ellipsis.size() + domain.size() && line.ends_with(domain));
  // Every text is measured and shown as the layout is given it: in the
  // host's order.
  const std::string laidLine = inHostOrder(line);
  const double limit = std::max(width, 0.0) + 1;
  if (holdsDomain && !(nativeTextWidth(laidLine, font, limit) > width)) return {laidLine, font};
  // Too wide: it must lose its start, and keep the whole registrable domain.
  const std::string kept = domain.size() < text.size() ? ellipsis + domain : domain;
  const std::string laidKept = inHostOrder(kept);
  // What is kept is at most a host name's length: no more shrinking than
  // this is ever needed, and a text of any length costs about this much.
  const double needed = nativeTextWidth(laidKept, font, std::max(width, 1.0) * 256);
  // The layout cuts a line holding the domain from its start, by what it
  // draws, no further than the domain and its mark need. Not one in host
  // order: the layout's mark takes the direction of what it replaces, and
  // drew inside a right-to-left label it cut, mid-line. Such a line loses
  // its start here, as much as it must, with the mark in front.
  if (!(needed > width) && holdsDomain && laidLine != line && text.size() > domain.size() && text.ends_with(domain))
    return {cutInHostOrder(text, line, domain, width, font), font};
  if (!(needed > width)) return {holdsDomain ? laidLine : laidKept, font};
  ui::Font smaller = font;
  smaller.size = font.size * std::max(width, 1.0) / needed * 0.98;
  const double floor = std::min(kNativeLegibleHostSize, font.size);
  if (smaller.size >= floor) return {laidKept, smaller};
  // Past the legible size the domain is never cut: it takes more lines.
  smaller.size = floor;
  const std::string lines = inLines(kept, width, smaller);
  const bool wraps = lines.find('\n') != std::string::npos;
  return {inHostOrder(lines), smaller, wraps};
}

double nativeHostHeight(const NativeHostLine& shown) {
  return ui::TextLayout(shown.text.empty() ? std::string(" ") : shown.text, shown.font, tamselForeground(),
                        ui::TextLayoutOptions{})
      .size()
      .height;
}

double nativeTextWidth(const std::string& text, const ui::Font& font, double limit) {
  ui::TextLayoutOptions options;
  options.maximumWidth = limit >= 1 ? limit : 1;  // NaN too
  return ui::TextLayout(text, font, tamselForeground(), options).size().width;
}

namespace {

// One line: a line break would start a second line below the one that
// shows, and with it the end that must show.
std::string onOneLine(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += ' ';  // next line
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += ' ';  // line and paragraph separators
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string nativeTextEnd(const std::string& text, double width, double fontSize) {
  // Characters of a quarter em each fill the line; a few more keep the cut
  // away from what shows.
  const double characters = std::max(width, 0.0) / (std::max(fontSize, 1.0) / 4) + 8;
  if (!(characters < static_cast<double>(text.size()))) return onOneLine(text);
  std::size_t keep = static_cast<std::size_t>(characters);
  // Count whole UTF-8 characters back from the end.
  std::size_t at = text.size();
  while (at > 0 && keep > 0) {
    at = characterStart(text, at);
    --keep;
  }
  if (at == 0) return onOneLine(text);
  return "\xE2\x80\xA6" + onOneLine(text.substr(at));  // an ellipsis
}

std::shared_ptr<ui::TextField> nativeLabel(std::string text, double size, ui::FontWeight weight) {
  auto label = ui::TextField::wrappingLabelWithString(std::move(text));
  label->setFont(ui::Font::systemFont(size, weight));
  label->setTextColor(tamselForeground());
  label->setSelectable(false);
  label->setLineBreakMode(ui::LineBreakMode::wordWrapping);
  return label;
}

void selectNativeText(ui::TextField& field, std::optional<double> start, std::optional<double> length) {
  auto editor = field.currentEditor();
  if (!editor) return;
  auto clamped = [](std::optional<double> value, std::size_t limit) -> std::size_t {
    double v = value.value_or(0);
    if (std::isnan(v)) return 0;
    return static_cast<std::size_t>(std::clamp(std::trunc(v), 0.0, static_cast<double>(limit)));
  };
  std::size_t n = utf16::from_utf8(field.stringValue()).size();
  std::size_t location = clamped(start, n);
  editor->setSelectedRange({location, clamped(length, n - location)});
}

}  // namespace tamsel_ui
