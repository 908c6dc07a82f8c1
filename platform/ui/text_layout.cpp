#include "platform/ui/text_layout.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace ui {
namespace {

constexpr const char* kFontDirectory = "/usr/share/fonts/truetype/dejavu";

PangoFontMap* fontMap() {
  static PangoFontMap* map = [] {
    // A configuration with nothing in it but the DejaVu fonts: whatever else a
    // machine has installed can never change a measurement.
    FcConfig* config = FcConfigCreate();
    // A cache directory of our own keeps fontconfig from complaining when the
    // system's is not writable.
    std::string xml = std::string("<?xml version=\"1.0\"?><fontconfig><dir>") + kFontDirectory +
                      "</dir><cachedir prefix=\"xdg\">fontconfig</cachedir>"
                      "<cachedir>/tmp/tamsel-fontconfig-cache</cachedir></fontconfig>";
    FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue);
    FcConfigBuildFonts(config);
    PangoFontMap* m = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(m), config);
    FcConfigDestroy(config);
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(m), 72);
    return m;
  }();
  return map;
}

PangoContext* makeContext() {
  PangoContext* ctx = pango_font_map_create_context(fontMap());
  cairo_font_options_t* opts = cairo_font_options_create();
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(ctx, opts);
  // Fractional positions: a text measures in proportion to its size.
  pango_context_set_round_glyph_positions(ctx, FALSE);
  cairo_font_options_destroy(opts);
  return ctx;
}

PangoWeight weight(FontWeight w) {
  switch (w) {
    case FontWeight::ultraLight: return PANGO_WEIGHT_ULTRALIGHT;
    case FontWeight::thin: return PANGO_WEIGHT_THIN;
    case FontWeight::light: return PANGO_WEIGHT_LIGHT;
    case FontWeight::regular: return PANGO_WEIGHT_NORMAL;
    case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
    case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::bold: return PANGO_WEIGHT_BOLD;
    case FontWeight::heavy: return PANGO_WEIGHT_ULTRABOLD;
    case FontWeight::black: return PANGO_WEIGHT_HEAVY;
  }
  return PANGO_WEIGHT_NORMAL;
}

PangoFontDescription* describe(const Font& f) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, f.family.c_str());
  pango_font_description_set_absolute_size(d, f.size * PANGO_SCALE);
  pango_font_description_set_weight(d, weight(f.weight));
  pango_font_description_set_style(d, f.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return d;
}

guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

}  // namespace

TextLayout::TextLayout(const AttributedString& text, const TextLayoutOptions& options) { build(text, options); }

TextLayout::TextLayout(std::string text, const Font& font, const Color& color, const TextLayoutOptions& options) {
  TextAttributes a;
  a.font = font;
  a.foregroundColor = color;
  build(AttributedString(std::move(text), a), options);
}

TextLayout::~TextLayout() {
  if (layout_) g_object_unref(layout_);
}

// What the options and the first run decide, the same for every prefix laid out.
struct TextLayout::Setup {
  ParagraphStyle para;
  LineBreakMode mode = LineBreakMode::wordWrapping;
  TextAlignment align = TextAlignment::natural;
  Font baseFont;
  int lines = 0;
  bool wraps = false;
};

namespace {

// Pango breaks a line inside a word only after it has looked for a break
// opportunity up to the end of the item that holds the word, and it does so
// again for every line: a long word without one (a URL, a base64 blob) would
// cost time quadratic in its length. Items are cut this many characters into
// such a word, so each search ends soon.
constexpr std::size_t kUnbrokenItemCharacters = 64;

// When only part of a text can show, a prefix is laid out first that fills
// the lines that can show with glyphs half an em wide on lines 1.15 em high
// (DejaVu's), and twice as many bytes each time it does not yet hold all that
// shows; never fewer than this many bytes.
constexpr double kCharactersPerEm = 2.0, kLineHeightEms = 1.15;
constexpr std::size_t kLeastPrefixBytes = 256;
// What shows ends at least this far before the cut, so that the characters
// around the cut (line break rules, shaping) cannot change it.
constexpr std::size_t kCutMarginBytes = 32;

bool hasLongRunWithoutSpace(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = (c == ' ' || c == '\t' || c == '\n' || c == '\r') ? 0 : run + 1;
    if (run >= kUnbrokenItemCharacters) return true;
  }
  return false;
}

// Splits the items of every stretch of `text` longer than
// kUnbrokenItemCharacters without a line break opportunity, at character
// boundaries. An attribute that asks for what is the default anyway (font
// fallback), on every other piece, makes Pango start a new item at each cut.
void cutUnbrokenRuns(std::string_view text, PangoAttrList* attrs) {
  // Most texts have spaces often enough: no break analysis for them.
  if (!hasLongRunWithoutSpace(text)) return;
  const glong characters = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  std::vector<PangoLogAttr> log(static_cast<std::size_t>(characters) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(), log.data(),
                      static_cast<int>(log.size()));
  std::vector<guint> cuts;
  std::size_t sinceBreak = 0;
  const char* p = text.data();
  for (glong i = 0; i < characters; ++i, p = g_utf8_next_char(p)) {
    const auto& at = log[static_cast<std::size_t>(i)];
    if (at.is_line_break || at.is_mandatory_break) {
      sinceBreak = 0;
    } else if (sinceBreak >= kUnbrokenItemCharacters && at.is_cursor_position) {
      cuts.push_back(static_cast<guint>(p - text.data()));
      sinceBreak = 0;
    }
    ++sinceBreak;
  }
  for (std::size_t i = 0; i < cuts.size(); i += 2) {
    PangoAttribute* a = pango_attr_fallback_new(TRUE);
    a->start_index = cuts[i];
    a->end_index = i + 1 < cuts.size() ? cuts[i + 1] : PANGO_ATTR_INDEX_TO_TEXT_END;
    pango_attr_list_insert(attrs, a);
  }
}

// Right-to-left text reorders lines and picks paragraph directions from
// characters anywhere in a paragraph: text with any of it is laid out whole.
bool holdsRightToLeft(std::string_view text) {
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    if (static_cast<unsigned char>(*p) < 0xD6) continue;  // below U+0590
    gunichar c = g_utf8_get_char(p);
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
        (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x200F || c == 0x202B || c == 0x202E ||
        c == 0x2067 || c == 0x061C)
      return true;
  }
  return false;
}

bool holdsLetter(std::string_view text) {
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
    if (g_unichar_isalpha(g_utf8_get_char(p))) return true;
  return false;
}

std::size_t paragraphStart(std::string_view text) {
  std::size_t at = text.find_last_of("\n\r");
  at = at == std::string_view::npos ? 0 : at + 1;
  std::size_t separator = text.rfind("\xE2\x80\xA9");
  if (separator != std::string_view::npos && separator + 3 > at) at = separator + 3;
  return at;
}

bool holdsParagraphBreak(std::string_view text) {
  return text.find_first_of("\n\r") != std::string_view::npos || text.find("\xE2\x80\xA9") != std::string_view::npos;
}

std::size_t characterStart(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

void TextLayout::build(const AttributedString& text, const TextLayoutOptions& options) {
  Setup setup;
  if (!text.runs().empty() && text.runs().front().attributes.paragraphStyle)
    setup.para = *text.runs().front().attributes.paragraphStyle;
  setup.mode = options.lineBreakMode.value_or(setup.para.lineBreakMode);
  setup.align = options.alignment.value_or(setup.para.alignment);
  setup.baseFont = text.runs().empty() || !text.runs().front().attributes.font ? Font::systemFont(13)
                                                                               : *text.runs().front().attributes.font;
  setup.lines = options.maximumNumberOfLines;
  setup.wraps = setup.mode == LineBreakMode::wordWrapping || setup.mode == LineBreakMode::charWrapping;
  width_ = options.width > 0 ? options.width : 0;
  clipping_ = setup.mode == LineBreakMode::clipping;
  maximumHeight_ = options.maximumHeight > 0 ? options.maximumHeight : 0;

  const std::string all = text.string();
  // Only what can show is laid out: below a height limit, or past the end of
  // a line ellipsized at its end, nothing shows. A head or middle ellipsis
  // and clipped lines show parts that a cut would move, so they are whole.
  const bool endsEllipsized = setup.mode == LineBreakMode::truncatingTail || (setup.wraps && setup.lines > 0);
  const bool cuttable = width_ > 0 && !clipping_ && setup.mode != LineBreakMode::truncatingHead &&
                        setup.mode != LineBreakMode::truncatingMiddle && (maximumHeight_ > 0 || endsEllipsized);
  std::size_t cut = all.size();
  if (cuttable) {
    // About what fills the lines that can show.
    const ParagraphStyle& para = setup.para;
    const double lineHeight =
        (para.minimumLineHeight > 0 ? para.minimumLineHeight : setup.baseFont.size * kLineHeightEms) + para.lineSpacing;
    double lines = endsEllipsized ? std::max(setup.lines, 1) : 0;
    if (maximumHeight_ > 0) lines = std::min(lines > 0 ? lines : 1e9, std::ceil(maximumHeight_ / lineHeight) + 1);
    const double characters = lines * width_ * kCharactersPerEm / setup.baseFont.size;
    cut = std::min(all.size(), std::max(kLeastPrefixBytes, static_cast<std::size_t>(std::min(characters, 1e9))));
  }
  while (true) {
    cut = characterStart(all, cut);
    layOut(text, cut, setup);
    if (cut >= all.size() || holdsAllThatShows(all, cut, setup)) break;
    cut = std::min(all.size(), cut * 2);
  }
  shownLines_ = countShownLines();

  if (clipping_ && width_ > 0) {
    double used = usedWidth();
    if (setup.align == TextAlignment::center) alignOffset_ = std::max(0.0, (width_ - used) / 2);
    if (setup.align == TextAlignment::right) alignOffset_ = std::max(0.0, width_ - used);
  }
}

void TextLayout::layOut(const AttributedString& text, std::size_t length, const Setup& setup) {
  if (layout_) g_object_unref(layout_);
  PangoContext* ctx = makeContext();
  layout_ = pango_layout_new(ctx);
  g_object_unref(ctx);

  std::string shown;
  shown.reserve(length);
  PangoAttrList* attrs = pango_attr_list_new();
  for (const auto& run : text.runs()) {
    if (shown.size() >= length) break;
    const auto start = static_cast<guint>(shown.size());
    shown.append(run.text, 0, length - shown.size());
    const auto end = static_cast<guint>(shown.size());
    auto add = [&](PangoAttribute* a) {
      a->start_index = start;
      a->end_index = end;
      pango_attr_list_insert(attrs, a);
    };
    if (run.attributes.font) {
      PangoFontDescription* d = describe(*run.attributes.font);
      add(pango_attr_font_desc_new(d));
      pango_font_description_free(d);
    }
    Rgba c = run.attributes.foregroundColor ? run.attributes.foregroundColor->cgColor() : Rgba{0, 0, 0, 1};
    add(pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue)));
    add(pango_attr_foreground_alpha_new(std::max<guint16>(channel(c.alpha), 1)));
    if (run.attributes.strikethrough) add(pango_attr_strikethrough_new(TRUE));
    if (run.attributes.underline) add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
  }
  pango_layout_set_text(layout_, shown.c_str(), static_cast<int>(shown.size()));

  PangoFontDescription* baseDesc = describe(setup.baseFont);
  pango_layout_set_font_description(layout_, baseDesc);
  pango_font_description_free(baseDesc);

  const ParagraphStyle& para = setup.para;
  if (para.minimumLineHeight > 0 || para.maximumLineHeight > 0) {
    double h = para.minimumLineHeight > 0 ? para.minimumLineHeight : para.maximumLineHeight;
    PangoAttribute* a = pango_attr_line_height_new_absolute(static_cast<int>(std::lround(h * PANGO_SCALE)));
    a->start_index = 0;
    a->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
    pango_attr_list_insert(attrs, a);
  }
  const bool wrapsAtWidth = width_ > 0 && !clipping_;
  if (wrapsAtWidth && setup.mode != LineBreakMode::charWrapping) cutUnbrokenRuns(shown, attrs);
  pango_layout_set_attributes(layout_, attrs);
  pango_attr_list_unref(attrs);
  if (para.lineSpacing > 0)
    pango_layout_set_spacing(layout_, static_cast<int>(std::lround(para.lineSpacing * PANGO_SCALE)));

  if (wrapsAtWidth) {
    pango_layout_set_width(layout_, static_cast<int>(std::lround(width_ * PANGO_SCALE)));
    pango_layout_set_wrap(layout_, setup.mode == LineBreakMode::charWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
  }
  switch (setup.mode) {
    case LineBreakMode::truncatingTail: pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END); break;
    case LineBreakMode::truncatingHead: pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_START); break;
    case LineBreakMode::truncatingMiddle: pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_MIDDLE); break;
    default: break;
  }
  if (wrapsAtWidth) {
    if (!setup.wraps) {
      // Truncating modes keep to one line unless more lines are allowed.
      pango_layout_set_height(layout_, -std::max(setup.lines, 1));
    } else if (setup.lines > 0) {
      // Wrapping with a line limit ends the last line with an ellipsis, as a
      // label with a maximum number of lines does.
      pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout_, -setup.lines);
    }
  }
  PangoAlignment pa = PANGO_ALIGN_LEFT;
  if (setup.align == TextAlignment::center) pa = PANGO_ALIGN_CENTER;
  if (setup.align == TextAlignment::right) pa = PANGO_ALIGN_RIGHT;
  if (setup.align == TextAlignment::justified) pango_layout_set_justify(layout_, TRUE);
  if (!clipping_) pango_layout_set_alignment(layout_, pa);
}

// Whether the layout of the first `cut` bytes of `all` shows all that the
// whole text would: what shows ends well before the cut, and nothing after
// the cut could show below it.
bool TextLayout::holdsAllThatShows(std::string_view all, std::size_t cut, const Setup&) const {
  std::string_view laid = all.substr(0, cut);
  if (holdsRightToLeft(laid)) return false;
  // A paragraph takes its direction from its first strong character: the
  // one the cut falls in must have it before the cut (any letter, with no
  // right-to-left text around).
  if (!holdsLetter(laid.substr(paragraphStart(laid)))) return false;
  const int lines = pango_layout_get_line_count(layout_);
  const int shown = countShownLines();
  std::size_t shownEnd = 0;
  if (shown < lines) {
    shownEnd = static_cast<std::size_t>(pango_layout_get_line_readonly(layout_, shown)->start_index);
  } else {
    // The last line ends in an ellipsis that hides the rest of its paragraph;
    // a later paragraph would have lines of its own.
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout_, lines - 1);
    const PangoItem* ellipsis = nullptr;
    for (GSList* run = line ? line->runs : nullptr; run; run = run->next) {
      const PangoItem* item = static_cast<PangoGlyphItem*>(run->data)->item;
      if (item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS) ellipsis = item;
    }
    if (!ellipsis || holdsParagraphBreak(all.substr(cut))) return false;
    shownEnd = static_cast<std::size_t>(ellipsis->offset);
  }
  return shownEnd + kCutMarginBytes <= cut;
}

int TextLayout::countShownLines() const {
  const int lines = pango_layout_get_line_count(layout_);
  if (maximumHeight_ <= 0) return lines;
  int shown = 0;
  PangoLayoutIter* iter = pango_layout_get_iter(layout_);
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    if (shown > 0 && logical.y >= maximumHeight_ * PANGO_SCALE) break;
    ++shown;
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return shown;
}

double TextLayout::usedWidth() const { return size().width; }

Size TextLayout::size() const {
  PangoRectangle logical;
  if (shownLines_ >= pango_layout_get_line_count(layout_)) {
    pango_layout_get_extents(layout_, nullptr, &logical);
  } else {
    // The extent of the lines that show, as the layout would give for them alone.
    logical = {};
    PangoLayoutIter* iter = pango_layout_get_iter(layout_);
    for (int i = 0; i < shownLines_; ++i, pango_layout_iter_next_line(iter)) {
      PangoRectangle line;
      pango_layout_iter_get_line_extents(iter, nullptr, &line);
      if (i == 0) {
        logical = line;
        continue;
      }
      const int right = std::max(logical.x + logical.width, line.x + line.width);
      const int bottom = std::max(logical.y + logical.height, line.y + line.height);
      logical.x = std::min(logical.x, line.x);
      logical.y = std::min(logical.y, line.y);
      logical.width = right - logical.x;
      logical.height = bottom - logical.y;
    }
    pango_layout_iter_free(iter);
  }
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

int TextLayout::lineCount() const { return shownLines_; }

bool TextLayout::isEllipsized() const { return pango_layout_is_ellipsized(layout_); }

void TextLayout::drawAtOrigin(cairo_t* cr, double alpha) const {
  cairo_save(cr);
  if (clipping_ && width_ > 0) {
    cairo_rectangle(cr, 0, 0, width_, size().height);
    cairo_clip(cr);
  }
  if (shownLines_ < pango_layout_get_line_count(layout_)) {
    // The lines after the ones that show are there only to hold the cut.
    PangoLayoutIter* iter = pango_layout_get_iter(layout_);
    for (int i = 0; i < shownLines_; ++i) pango_layout_iter_next_line(iter);
    PangoRectangle hidden;
    pango_layout_iter_get_line_extents(iter, nullptr, &hidden);
    pango_layout_iter_free(iter);
    constexpr double kFar = 1e6;
    cairo_rectangle(cr, -kFar, -kFar, 2 * kFar, kFar + static_cast<double>(hidden.y) / PANGO_SCALE);
    cairo_clip(cr);
  }
  cairo_translate(cr, alignOffset_, 0);
  cairo_move_to(cr, 0, 0);
  if (alpha < 1) cairo_push_group(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_move_to(cr, 0, 0);
  pango_cairo_show_layout(cr, layout_);
  if (alpha < 1) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_restore(cr);
}

Size measureText(const AttributedString& text, double width) {
  TextLayoutOptions o;
  o.width = width;
  if (width <= 0) o.lineBreakMode = LineBreakMode::wordWrapping;
  return TextLayout(text, o).size();
}

Size measureText(const std::string& text, const Font& font, double width) {
  TextAttributes a;
  a.font = font;
  return measureText(AttributedString(text, a), width);
}

std::size_t composedCharacterStart(std::u16string_view text, std::size_t index) {
  if (index >= text.size()) return index;
  // Code points up to a little past `index` (a break before a position
  // depends on what follows it only by one character), with the unit each
  // starts at; a lone surrogate counts as one replacement character.
  std::string utf8;
  std::vector<std::size_t> starts;
  std::size_t end = std::min(text.size(), index + 4);
  for (std::size_t i = 0; i < end;) {
    gunichar c = text[i];
    std::size_t width = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      width = 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    char buffer[6];
    utf8.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(c, buffer)));
    starts.push_back(i);
    i += width;
  }
  std::vector<PangoLogAttr> attrs(starts.size() + 1);
  pango_get_log_attrs(utf8.data(), static_cast<int>(utf8.size()), -1, pango_language_from_string("en"), attrs.data(),
                      static_cast<int>(attrs.size()));
  std::size_t start = 0;
  for (std::size_t c = 0; c < starts.size() && starts[c] <= index; ++c)
    if (attrs[c].is_cursor_position) start = starts[c];
  return start;
}

}  // namespace ui

namespace ui {

double TextLayout::baseline() const { return pango_layout_get_baseline(layout_) / double(PANGO_SCALE); }

FontMetrics fontMetrics(const Font& font) {
  PangoContext* ctx = makeContext();
  PangoFontDescription* d = describe(font);
  PangoFontMetrics* m = pango_context_get_metrics(ctx, d, nullptr);
  FontMetrics out{pango_font_metrics_get_ascent(m) / double(PANGO_SCALE),
                  pango_font_metrics_get_descent(m) / double(PANGO_SCALE)};
  pango_font_metrics_unref(m);
  pango_font_description_free(d);
  g_object_unref(ctx);
  return out;
}

}  // namespace ui
