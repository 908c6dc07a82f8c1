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

void TextLayout::build(const AttributedString& text, const TextLayoutOptions& options) {
  PangoContext* ctx = makeContext();
  layout_ = pango_layout_new(ctx);
  g_object_unref(ctx);

  std::string all = text.string();
  pango_layout_set_text(layout_, all.c_str(), static_cast<int>(all.size()));

  ParagraphStyle para;
  if (!text.runs().empty() && text.runs().front().attributes.paragraphStyle)
    para = *text.runs().front().attributes.paragraphStyle;
  LineBreakMode mode = options.lineBreakMode.value_or(para.lineBreakMode);
  TextAlignment align = options.alignment.value_or(para.alignment);
  Font baseFont = text.runs().empty() || !text.runs().front().attributes.font ? Font::systemFont(13)
                                                                              : *text.runs().front().attributes.font;
  PangoFontDescription* baseDesc = describe(baseFont);
  pango_layout_set_font_description(layout_, baseDesc);
  pango_font_description_free(baseDesc);

  PangoAttrList* attrs = pango_attr_list_new();
  guint start = 0;
  for (const auto& run : text.runs()) {
    guint end = start + static_cast<guint>(run.text.size());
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
    start = end;
  }
  if (para.minimumLineHeight > 0 || para.maximumLineHeight > 0) {
    double h = para.minimumLineHeight > 0 ? para.minimumLineHeight : para.maximumLineHeight;
    PangoAttribute* a = pango_attr_line_height_new_absolute(static_cast<int>(std::lround(h * PANGO_SCALE)));
    a->start_index = 0;
    a->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
    pango_attr_list_insert(attrs, a);
  }
  pango_layout_set_attributes(layout_, attrs);
  pango_attr_list_unref(attrs);
  if (para.lineSpacing > 0)
    pango_layout_set_spacing(layout_, static_cast<int>(std::lround(para.lineSpacing * PANGO_SCALE)));

  width_ = options.width > 0 ? options.width : 0;
  bool wraps = mode == LineBreakMode::wordWrapping || mode == LineBreakMode::charWrapping;
  clipping_ = mode == LineBreakMode::clipping;
  if (width_ > 0 && !clipping_) {
    pango_layout_set_width(layout_, static_cast<int>(std::lround(width_ * PANGO_SCALE)));
    pango_layout_set_wrap(layout_, mode == LineBreakMode::charWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
  }
  int lines = options.maximumNumberOfLines;
  switch (mode) {
    case LineBreakMode::truncatingTail: pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END); break;
    case LineBreakMode::truncatingHead: pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_START); break;
    case LineBreakMode::truncatingMiddle: pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_MIDDLE); break;
    default: break;
  }
  if (width_ > 0 && !clipping_) {
    if (!wraps) {
      // Truncating modes keep to one line unless more lines are allowed.
      pango_layout_set_height(layout_, -std::max(lines, 1));
    } else if (lines > 0) {
      // Wrapping with a line limit ends the last line with an ellipsis, as a
      // label with a maximum number of lines does.
      pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout_, -lines);
    }
  }
  PangoAlignment pa = PANGO_ALIGN_LEFT;
  if (align == TextAlignment::center) pa = PANGO_ALIGN_CENTER;
  if (align == TextAlignment::right) pa = PANGO_ALIGN_RIGHT;
  if (align == TextAlignment::justified) pango_layout_set_justify(layout_, TRUE);
  if (!clipping_) pango_layout_set_alignment(layout_, pa);
  if (clipping_ && width_ > 0) {
    double used = usedWidth();
    if (align == TextAlignment::center) alignOffset_ = std::max(0.0, (width_ - used) / 2);
    if (align == TextAlignment::right) alignOffset_ = std::max(0.0, width_ - used);
  }
}

double TextLayout::usedWidth() const {
  PangoRectangle logical;
  pango_layout_get_extents(layout_, nullptr, &logical);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

Size TextLayout::size() const {
  PangoRectangle logical;
  pango_layout_get_extents(layout_, nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

int TextLayout::lineCount() const { return pango_layout_get_line_count(layout_); }

bool TextLayout::isEllipsized() const { return pango_layout_is_ellipsized(layout_); }

void TextLayout::drawAtOrigin(cairo_t* cr, double alpha) const {
  cairo_save(cr);
  if (clipping_ && width_ > 0) {
    cairo_rectangle(cr, 0, 0, width_, size().height);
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
