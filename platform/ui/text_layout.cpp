#include "platform/ui/text_layout.hpp"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/thread_room.hpp"

namespace ui {
namespace {

// The direction of the first strongly directional character. Pango marks its
// finder deprecated yet offers nothing in its place short of linking the
// bidirectional library it wraps ourselves, so the one call is kept here.
PangoDirection baseDirection(const char* text, gint length) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  PangoDirection direction = pango_find_base_dir(text, length);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return direction;
}

constexpr const char* kFontDirectory = "/usr/share/fonts/truetype/dejavu";

PangoFontMap* fontMap() {
  static PangoFontMap* map = [] {
    // A configuration with nothing in it but the DejaVu fonts: whatever else a
    // machine has installed can never change a measurement.
    FcConfig* config = FcConfigCreate();
    // Each file is read afresh, with no cache folder at all: fontconfig takes
    // the newest cache of a font folder from any folder listed and a cache
    // names its fonts by path, so one in a folder another user can write would
    // let that user choose the font every glyph is drawn with; and a program
    // started without a home folder would have fontconfig complain on its
    // standard error that it has nowhere to write. Reading the few files costs
    // about what reading a cache of them does.
    if (GDir* folder = g_dir_open(kFontDirectory, 0, nullptr)) {
      std::vector<std::string> files;
      while (const char* name = g_dir_read_name(folder))
        if (g_str_has_suffix(name, ".ttf")) files.push_back(std::string(kFontDirectory) + "/" + name);
      g_dir_close(folder);
      // In one order whatever the folder's, so that fonts alike in every
      // pattern fontconfig compares are always chosen alike.
      std::sort(files.begin(), files.end());
      for (const auto& file : files) FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()));
    }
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

// Pango (1.50 here) starts two threads with GLib for each font pattern it has
// not met yet, and GLib ends the process when one cannot be made (under a
// per-user process limit). The patterns a text meets are those of each
// description with each language its scripts take, and with none; of the
// same with the emoji family, for text beyond ASCII; of each font a
// character falls to, whose metrics Pango takes from a text of its own in
// that font; and of the small monospaced font that draws the box of a
// character no font has. So before a text is laid out, each of them not yet
// met here is made, by the same calls Pango makes, once room for its
// threads was found (else the text is refused with std::system_error), and
// kept: a font set held keeps its patterns and fonts (with the metrics and
// box fonts they hold) from Pango's cache, which would let them go and meet
// them anew. A text whose descriptions and characters were all met costs a
// look-up per character.
class FontAdmission {
 public:
  static FontAdmission& shared() {
    static auto* admission = new FontAdmission();
    return *admission;
  }

  void admit(const std::vector<Font>& fonts, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!context_) {
      // The font map's own set-up thread, when nothing made it yet.
      process::ensureRoomForThreads(1);
      context_ = makeContext();
    }
    PangoLanguage* base = pango_language_get_default();
    // The languages Pango itemizes each character's script with.
    std::map<PangoLanguage*, std::set<gunichar>> wanted;
    wanted[base] = {0x2026, '.', ' '};  // an ellipsis, or its dots, shows in the base language
    bool beyondAscii = false;
    if (!text.empty()) {
      PangoScriptIter* scripts = pango_script_iter_new(text.data(), static_cast<int>(text.size()));
      do {
        const char* start;
        const char* end;
        PangoScript given;
        pango_script_iter_get_range(scripts, &start, &end, &given);
        // Pango hands on GLib's script for each run, and GLib knows scripts
        // newer than Pango's list (Adlam, Newa, Osage and later): the value
        // is read as the integer it is, never as a PangoScript past the
        // list. No language of Pango's lists such a script and none is its
        // sample, so Pango takes the base language or "xx": both are met.
        static_assert(sizeof(PangoScript) == sizeof(int));
        int value = 0;
        std::memcpy(&value, &given, sizeof value);
        std::vector<PangoLanguage*> languages;
        if (value < PANGO_SCRIPT_INVALID_CODE || value > PANGO_SCRIPT_SIGNWRITING) {
          languages = {base, pango_language_from_string("xx")};
        } else if (const auto script = static_cast<PangoScript>(value); pango_language_includes_script(base, script)) {
          languages = {base};
        } else {
          PangoLanguage* sample = pango_script_get_sample_language(script);
          languages = {sample ? sample : pango_language_from_string("xx")};
        }
        for (PangoLanguage* language : languages) {
          auto& chars = wanted[language];
          for (const char* p = start; p < end; p = g_utf8_next_char(p)) {
            const gunichar c = g_utf8_get_char(p);
            if (c >= 0x80) beyondAscii = true;
            chars.insert(c);
          }
        }
      } while (pango_script_iter_next(scripts));
      pango_script_iter_free(scripts);
    }
    std::vector<PangoFontDescription*> descriptions;
    const PangoFontDescription* contextDefaults = pango_context_get_font_description(context_);
    for (const Font& font : fonts) {
      PangoFontDescription* own = describe(font);
      PangoFontDescription* d = pango_font_description_copy(contextDefaults);
      pango_font_description_merge(d, own, TRUE);
      pango_font_description_free(own);
      descriptions.push_back(d);
      if (beyondAscii) {
        PangoFontDescription* emoji = pango_font_description_copy(d);
        pango_font_description_set_family(emoji, "emoji");
        descriptions.push_back(emoji);
      }
    }
    try {
      admitSets(descriptions, wanted);
      admitFonts(descriptions, wanted);
    } catch (...) {
      for (auto* d : descriptions) pango_font_description_free(d);
      throw;
    }
    for (auto* d : descriptions) pango_font_description_free(d);
  }

 private:
  struct Set {
    PangoFontset* set = nullptr;
    std::set<gunichar> met;
  };

  FontAdmission() = default;

  static std::string key(const PangoFontDescription* d, PangoLanguage* language) {
    char* text = pango_font_description_to_string(d);
    std::string out = std::string(text) + "|" + (language ? pango_language_to_string(language) : "");
    g_free(text);
    return out;
  }

  // Pango keeps a few hundred font sets; so many descriptions and languages
  // met here are let go of together, to be met (and checked) again.
  void bound() {
    std::size_t chars = 0;
    for (auto& [name, entry] : sets_) chars += entry.met.size();
    if (sets_.size() < 256 && chars < 65'536) return;
    for (auto& [name, entry] : sets_) g_object_unref(entry.set);
    sets_.clear();
    for (auto& [font, languages] : fonts_) g_object_unref(font);
    fonts_.clear();
  }

  void admitSets(const std::vector<PangoFontDescription*>& descriptions,
                 const std::map<PangoLanguage*, std::set<gunichar>>& wanted) {
    bound();
    std::vector<std::pair<const PangoFontDescription*, PangoLanguage*>> missing;
    for (const auto* d : descriptions) {
      if (!sets_.contains(key(d, nullptr))) missing.emplace_back(d, nullptr);
      for (const auto& [language, chars] : wanted)
        if (!sets_.contains(key(d, language))) missing.emplace_back(d, language);
    }
    // One at a time, each after room for its two threads was found: the
    // threads of the one before may still run, and count.
    for (const auto& [d, language] : missing) {
      process::ensureRoomForThreads(2);
      sets_[key(d, language)].set = pango_font_map_load_fontset(fontMap(), context_, d, language);
    }
  }

  void admitFonts(const std::vector<PangoFontDescription*>& descriptions,
                  const std::map<PangoLanguage*, std::set<gunichar>>& wanted) {
    // Each font a character new to a set falls to, with the language it is
    // measured in, and the fonts that draw a box for one they lack.
    std::set<std::pair<PangoFont*, PangoLanguage*>> measure;
    std::set<PangoFont*> boxes;
    std::vector<std::pair<std::set<gunichar>*, gunichar>> met;
    std::vector<PangoFont*> loaded;
    auto finish = [&] {
      for (auto* font : loaded) g_object_unref(font);
    };
    for (const auto* d : descriptions) {
      Set& fallback = sets_[key(d, nullptr)];
      for (const auto& [language, chars] : wanted) {
        Set& entry = sets_[key(d, language)];
        for (gunichar c : chars) {
          if (entry.met.contains(c)) continue;
          met.emplace_back(&entry.met, c);
          PangoFont* font = pango_fontset_get_font(entry.set, c);
          if (!font) font = pango_fontset_get_font(fallback.set, ' ');
          if (!font) continue;
          loaded.push_back(font);
          const auto held = fonts_.find(font);
          if (held == fonts_.end() || !held->second.contains(language)) measure.emplace(font, language);
          if (!pango_font_has_char(font, c) && (held == fonts_.end() || !held->second.contains(nullptr)))
            boxes.insert(font);
        }
      }
    }
    try {
      for (const auto& [font, language] : measure) {
        process::ensureRoomForThreads(2);
        pango_font_metrics_unref(pango_font_get_metrics(font, language));
        hold(font, language);
      }
      for (PangoFont* font : boxes) {
        process::ensureRoomForThreads(2);
        drawBox(font);
        hold(font, nullptr);
      }
    } catch (...) {
      finish();
      throw;
    }
    for (auto& [chars, c] : met) chars->insert(c);
    finish();
  }

  void hold(PangoFont* font, PangoLanguage* language) {
    auto [at, added] = fonts_.try_emplace(font);
    if (added) g_object_ref(font);
    at->second.insert(language);
  }

  // Draws the box of a character the font lacks, as Pango's renderer does:
  // its monospaced font is made then.
  static void drawBox(PangoFont* font) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(surface);
    PangoGlyphString* glyphs = pango_glyph_string_new();
    pango_glyph_string_set_size(glyphs, 1);
    glyphs->glyphs[0].glyph = PANGO_GET_UNKNOWN_GLYPH(0x4E00);
    glyphs->glyphs[0].geometry = {};
    glyphs->glyphs[0].attr = {};
    pango_cairo_show_glyph_string(cr, font, glyphs);
    pango_glyph_string_free(glyphs);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }

  std::mutex mutex_;
  PangoContext* context_ = nullptr;
  std::map<std::string, Set> sets_;
  // The fonts held, with the languages their metrics were taken in (none:
  // the box font was made).
  std::map<PangoFont*, std::set<PangoLanguage*>> fonts_;
};

guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

}  // namespace

// A text refused (no room for Pango's threads) lets go of the pieces laid
// out before, as no destructor will.
TextLayout::TextLayout(const AttributedString& text, const TextLayoutOptions& options) {
  try {
    build(text, options);
  } catch (...) {
    for (auto& piece : pieces_) g_object_unref(piece.layout);
    throw;
  }
}

namespace {
AttributedString plainText(std::string text, const Font& font, const Color& color) {
  TextAttributes a;
  a.font = font;
  a.foregroundColor = color;
  return AttributedString(std::move(text), a);
}
}  // namespace

TextLayout::TextLayout(std::string text, const Font& font, const Color& color, const TextLayoutOptions& options)
    : TextLayout(plainText(std::move(text), font, color), options) {}

TextLayout::~TextLayout() {
  for (auto& piece : pieces_) g_object_unref(piece.layout);
}

// What the options and the first run decide, the same for every prefix laid out.
struct TextLayout::Setup {
  ParagraphStyle para;
  LineBreakMode mode = LineBreakMode::wordWrapping;
  TextAlignment align = TextAlignment::natural;
  Font baseFont;
  int lines = 0;
  bool wraps = false;
  bool rightToLeft = false;
  // Lines that do not wrap (no width, or clipped) are measured against a
  // width too wide to reach, so that Pango keeps count of a line's width
  // instead of adding up its runs again at every tab.
  bool unboundedWidth = false;
  // The direction of the first strong character of the whole text, which
  // paragraphs without one take until another decides.
  PangoDirection direction = PANGO_DIRECTION_LTR;
  // Below this width (points), a line may be narrower than a composed
  // character sequence of several characters, which Pango cannot wrap
  // around (it asserts): the widest one is measured. 0: none.
  double clusterCheckWidth = 0;
};

namespace {

// Pango breaks a line inside a word only after it has looked for a break
// opportunity up to the end of the item that holds the word, and it does so
// again for every line: a long word without one (a URL, a base64 blob) would
// cost time quadratic in its length. Items are cut this many characters into
// such a word, so each search ends soon. A composed character sequence (a
// base with its marks, jamo of one syllable, an emoji sequence) is shaped
// whole, in time quadratic in its length: only this many of its characters
// are laid out.
constexpr std::size_t kUnbrokenItemCharacters = 64;

// Pango counts each paragraph's start from the start of its layout, in time
// linear in the text before it: a layout holds this many paragraphs at most.
constexpr std::size_t kParagraphsPerPiece = 16;

// In Pango units, wider than any line a screen shows (a million points) and
// within what its integers hold.
constexpr int kUnboundedWidth = 1 << 30;

// A line without a width keeps no more than this many points of tab stops at
// either end of a run of tabs: wider than screens side by side.
constexpr double kWidthlessTabPoints = 16'384;

// When only part of a text can show, a prefix is laid out first that fills
// the lines that can show with glyphs half an em wide on lines 1.15 em high
// (DejaVu's), and twice as many bytes each time it does not yet hold all that
// shows; never fewer than this many bytes.
constexpr double kCharactersPerEm = 2.0, kLineHeightEms = 1.15;
constexpr std::size_t kLeastPrefixBytes = 256;
// What shows ends at least this far before the cut, so that the characters
// around the cut (line break rules, shaping) cannot change it.
constexpr std::size_t kCutMarginBytes = 32;

// A tab is no break opportunity for these purposes: a run of tabs is one line
// Pango lays out whole.
bool hasLongRunWithoutSpace(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = (c == ' ' || c == '\n' || c == '\r') ? 0 : run + 1;
    if (run >= kUnbrokenItemCharacters) return true;
  }
  return false;
}

// Splits the items of every stretch of `text` longer than
// kUnbrokenItemCharacters without a composed character boundary and, when
// `words`, without a line break opportunity (there at character boundaries).
// An attribute that asks for what is the default anyway (font fallback), on
// every other piece, makes Pango start a new item at each cut.
void cutUnbrokenRuns(std::string_view text, PangoAttrList* attrs, bool words) {
  // Most texts have spaces often enough: no break analysis for them.
  if (!hasLongRunWithoutSpace(text)) return;
  const glong characters = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  std::vector<PangoLogAttr> log(static_cast<std::size_t>(characters) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(), log.data(),
                      static_cast<int>(log.size()));
  std::vector<guint> cuts;
  std::size_t sinceBreak = 0, sinceBoundary = 0;
  const char* p = text.data();
  for (glong i = 0; i < characters; ++i, p = g_utf8_next_char(p)) {
    const auto& at = log[static_cast<std::size_t>(i)];
    if (at.is_line_break || at.is_mandatory_break) sinceBreak = 0;
    if (at.is_cursor_position) sinceBoundary = 0;
    if ((words && sinceBreak >= kUnbrokenItemCharacters && at.is_cursor_position) ||
        sinceBoundary >= kUnbrokenItemCharacters) {
      cuts.push_back(static_cast<guint>(p - text.data()));
      sinceBreak = sinceBoundary = 0;
    }
    ++sinceBreak;
    ++sinceBoundary;
  }
  for (std::size_t i = 0; i < cuts.size(); i += 2) {
    PangoAttribute* a = pango_attr_fallback_new(TRUE);
    a->start_index = cuts[i];
    a->end_index = i + 1 < cuts.size() ? cuts[i + 1] : PANGO_ATTR_INDEX_TO_TEXT_END;
    pango_attr_list_insert(attrs, a);
  }
}

bool isRightToLeft(gunichar c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF) || c == 0x200F || c == 0x202B ||
         c == 0x202E || c == 0x2067 || c == 0x061C;
}

// Right-to-left text reorders lines and picks paragraph directions from
// characters anywhere in a paragraph: text with any of it is laid out whole.
bool holdsRightToLeft(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Below U+0590, or inside a character: only a lead byte from 0xD6 on starts one.
    if (static_cast<unsigned char>(text[at]) < 0xD6) continue;
    if (isRightToLeft(g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at)))) return true;
  }
  return false;
}

bool holdsLetter(std::string_view text) {
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
    if (g_unichar_isalpha(g_utf8_get_char(p))) return true;
  return false;
}

// Whether the paragraph that `rest` continues takes a right-to-left direction
// from it: a right-to-left character comes before any letter.
bool paragraphTurnsRightToLeft(std::string_view rest) {
  for (const char* p = rest.data(); p < rest.data() + rest.size(); p = g_utf8_next_char(p)) {
    if (*p == '\n' || *p == '\r') return false;
    gunichar c = g_utf8_get_char(p);
    if (c == 0x2029) return false;
    if (isRightToLeft(c)) return true;
    if (g_unichar_isalpha(c)) return false;
  }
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

// The length of the paragraph separator at `at` (a line feed, a carriage
// return, the two in that order, or U+2029), 0 when there is none.
std::size_t separatorAt(std::string_view text, std::size_t at) {
  if (text[at] == '\n') return 1;
  if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  return text[at] == '\xE2' && text.compare(at, 3, "\xE2\x80\xA9") == 0 ? 3 : 0;
}

// The byte ranges of the pieces laid out apart: kParagraphsPerPiece
// paragraphs each (`first` in the first), without the separator after the
// last. With right-to-left text, a piece starts only with a paragraph that
// has a direction of its own (one without takes the previous one's).
std::vector<std::pair<std::size_t, std::size_t>> pieceRanges(std::string_view text, bool rightToLeft,
                                                             std::size_t first) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t begin = 0, paragraphs = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t separator = separatorAt(text, at);
    if (separator == 0) {
      ++at;
      continue;
    }
    const std::size_t next = at + separator;
    if (++paragraphs >= (ranges.empty() ? first : kParagraphsPerPiece) && next < text.size()) {
      bool starts = true;
      if (rightToLeft) {
        std::size_t end = next;
        while (end < text.size() && separatorAt(text, end) == 0) ++end;
        starts = baseDirection(text.data() + next, static_cast<gint>(end - next)) != PANGO_DIRECTION_NEUTRAL;
      }
      if (starts) {
        ranges.emplace_back(begin, at);
        begin = next;
        paragraphs = 0;
      }
    }
    at = next;
  }
  ranges.emplace_back(begin, text.size());
  return ranges;
}

// `text` without the byte ranges `hidden` (in order, apart), run by run.
AttributedString withoutRanges(const AttributedString& text,
                               const std::vector<std::pair<std::size_t, std::size_t>>& hidden) {
  AttributedString out;
  std::size_t start = 0, next = 0;
  for (const auto& run : text.runs()) {
    const std::size_t end = start + run.text.size();
    std::string kept;
    for (std::size_t at = start; at < end;) {
      while (next < hidden.size() && hidden[next].second <= at) ++next;
      if (next < hidden.size() && hidden[next].first <= at) {
        at = std::min(end, hidden[next].second);
        continue;
      }
      const std::size_t stop = next < hidden.size() ? std::min(end, hidden[next].first) : end;
      kept.append(run.text, at - start, stop - at);
      at = stop;
    }
    // Even an emptied run stays: the first one's style decides for the layout.
    out.runs().push_back({std::move(kept), run.attributes});
    start = end;
  }
  return out;
}

bool isHangulJamo(gunichar c, char kind) {
  switch (kind) {
    case 'L': return (c >= 0x1100 && c <= 0x115F) || (c >= 0xA960 && c <= 0xA97C);
    case 'V': return (c >= 0x1160 && c <= 0x11A7) || (c >= 0xD7B0 && c <= 0xD7C6);
    case 'T': return (c >= 0x11A8 && c <= 0x11FF) || (c >= 0xD7CB && c <= 0xD7FB);
  }
  return false;
}

// A pictograph an emoji sequence joins with a zero width joiner (the blocks
// that hold them).
bool isPictograph(gunichar c) {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2300 && c <= 0x23FF) ||
         (c >= 0x2B00 && c <= 0x2BFF) || c == 0x00A9 || c == 0x00AE;
}

// The characters that the installed Pango's grapheme rules join to whatever
// follows them (Arabic number signs, the Malayalam dot reph, ...).
bool isPrepend(gunichar c) {
  return (c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F || c == 0x08E2 || c == 0x0D4E || c == 0x110BD ||
         c == 0x110CD || c == 0x111C2 || c == 0x111C3 || c == 0x1193F || c == 0x11941 || c == 0x11A3A ||
         (c >= 0x11A84 && c <= 0x11A89) || c == 0x11D46 || c == 0x11F02;
}

// Whether `c` belongs to the composed character sequence that `previous`
// belongs to, by the grapheme rules of the installed Pango (which keeps each
// sequence whole): whatever extends the character before it (marks; the zero
// width non-joiner and joiner, halfwidth sound marks, skin tones and tags,
// which are no marks), anything but a control after a prepended character,
// jamo of one syllable, and pictographs and Indic letters after a zero width
// joiner.
bool joins(gunichar previous, gunichar c) {
  const GUnicodeType type = g_unichar_type(c);
  if (type == G_UNICODE_CONTROL || type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR ||
      previous < 0x20 || (previous >= 0x7F && previous <= 0x9F))
    return false;
  if (type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK || type == G_UNICODE_SPACING_MARK ||
      c == 0x200C || c == 0x200D || c == 0xFF9E || c == 0xFF9F || (c >= 0x1F3FB && c <= 0x1F3FF) ||
      (c >= 0xE0020 && c <= 0xE007F))
    return true;
  if (isPrepend(previous)) {
    // Pango reads other format characters, and the default ignorables not
    // yet assigned, as controls.
    const bool control =
        (type == G_UNICODE_FORMAT && !isPrepend(c)) ||
        (type == G_UNICODE_UNASSIGNED && ((c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0xE0000 && c <= 0xE0FFF)));
    return !control;
  }
  // Pango keeps a letter of the scripts of India after a joiner with it (a
  // conjunct asked for).
  if (previous == 0x200D)
    return isPictograph(c) || (c >= 0x0900 && c <= 0x0DFF) || (c >= 0xA8E0 && c <= 0xA8FF) ||
           (c >= 0x11B00 && c <= 0x11B5F) || (c >= 0x11FC0 && c <= 0x11FFF);
  const bool syllable = previous >= 0xAC00 && previous <= 0xD7A3;
  const bool lv = syllable && (previous - 0xAC00) % 28 == 0;
  if (isHangulJamo(previous, 'L')) return isHangulJamo(c, 'L') || isHangulJamo(c, 'V') || (c >= 0xAC00 && c <= 0xD7A3);
  if (isHangulJamo(previous, 'V') || lv) return isHangulJamo(c, 'V') || isHangulJamo(c, 'T');
  if (isHangulJamo(previous, 'T') || syllable) return isHangulJamo(c, 'T');
  return false;
}

// A composed character sequence shows as one glyph cell, whatever its
// length, but Pango shapes it whole in time quadratic in its length: only
// its first kUnbrokenItemCharacters characters are laid out (what they draw
// is already piled higher than a line). The byte ranges of the rest, in order.
std::vector<std::pair<std::size_t, std::size_t>> clusterTails(std::string_view all, std::size_t& longest) {
  std::vector<std::pair<std::size_t, std::size_t>> tails;
  longest = 0;
  std::size_t length = 0;
  gunichar previous = 0;
  for (std::size_t at = 0; at < all.size();) {
    const auto byte = static_cast<unsigned char>(all[at]);
    if (byte < 0x80) {  // ASCII joins nothing: it starts a sequence, unless it is a control
      length = byte < 0x20 || byte == 0x7F ? 0 : 1;
      previous = byte;
      ++at;
      continue;
    }
    const gunichar c = g_utf8_get_char_validated(all.data() + at, static_cast<gssize>(all.size() - at));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {  // a stray byte: its own character
      length = 0;
      previous = 0xFFFD;
      ++at;
      continue;
    }
    const std::size_t next = static_cast<std::size_t>(g_utf8_next_char(all.data() + at) - all.data());
    length = length > 0 && joins(previous, c) ? length + 1 : 1;
    longest = std::max(longest, length);
    if (length > kUnbrokenItemCharacters) {
      if (!tails.empty() && tails.back().second == at)
        tails.back().second = next;
      else
        tails.emplace_back(at, next);
    }
    previous = c;
    at = next;
  }
  return tails;
}

// Pango never breaks a line inside a run of tabs, and finds where each tab
// ends by adding up the line so far once the line is past its width, or
// everywhere on a line ellipsized at its head or middle (laid out whole
// before Pango takes out what does not fit). Every tab ends on a tab stop
// (every eight spaces of the base font, more than an em and less than four
// apart), a later stop for each: what lies between two tabs' ends can go and
// move what follows by whole stops, as long as more than a line's width of
// stops (`keep` tabs) stays at either end, and nothing that shows changes.
// Inside a run of tabs that holds anywhere; across words, only on a line
// ellipsized at its head or middle, which shows its paragraph's two ends.
std::optional<AttributedString> withoutHiddenTabs(const AttributedString& text, std::string_view all, std::size_t keep,
                                                  bool acrossWords) {
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  std::vector<std::size_t> tabs;
  auto paragraphEnds = [&] {
    if (tabs.size() > 2 * keep + 2) hidden.emplace_back(tabs[keep] + 1, tabs[tabs.size() - keep - 1] + 1);
    tabs.clear();
  };
  for (std::size_t at = 0; at < all.size(); ++at) {
    if (all[at] == '\t') {
      tabs.push_back(at);
    } else if (!acrossWords || separatorAt(all, at) > 0) {
      paragraphEnds();
    }
  }
  paragraphEnds();
  if (hidden.empty()) return std::nullopt;
  return withoutRanges(text, hidden);
}

// The system's bidirectional algorithm, as Pango hands it a paragraph, goes
// wrong on text from outside in two ways: a paragraph separator Pango does
// not break paragraphs at (U+001C..U+001E, U+0085) inside what it passes as
// one paragraph, among isolates, makes it read and write memory it has freed
// (a page title of 77 characters brought the host down); and the deeper its
// embeddings and isolates, the further any such fault reaches. Every text is
// made safe here before layout: those separators become spaces (Pango
// breaks at line feeds, carriage returns and U+2029 itself, so each stays a
// paragraph of its own), explicit embeddings and isolates nest no deeper
// than kBidiNesting (the deeper ones go, and so do their terminators), and
// terminators that close nothing go. None when nothing changes.
constexpr std::size_t kBidiNesting = 8;

std::optional<AttributedString> withSafeBidi(const AttributedString& text) {
  // Pango sees the runs joined: a character is read across them (a run may
  // end inside one), and what it becomes goes to the run it starts in.
  const std::string s = text.string();
  if (std::none_of(s.begin(), s.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x1C && byte <= 0x1E) || byte == 0xC2 || byte == 0xE2;
      }))
    return std::nullopt;

  // The open embeddings and isolates of the paragraph, innermost last, each
  // with whether it was kept.
  struct Open {
    bool isolate;
    bool kept;
  };
  std::vector<Open> open;
  std::size_t kept = 0, isolates = 0;
  auto pop = [&] {
    kept -= open.back().kept ? 1 : 0;
    isolates -= open.back().isolate ? 1 : 0;
    open.pop_back();
  };
  const auto& runs = text.runs();
  std::vector<std::string> safe(runs.size());
  std::size_t run = 0, runEnd = runs.empty() ? 0 : runs.front().text.size();
  bool changed = false;
  for (std::size_t at = 0; at < s.size();) {
    while (at >= runEnd && run + 1 < runs.size()) runEnd += runs[++run].text.size();
    std::string& out = safe[run];
    const auto byte = static_cast<unsigned char>(s[at]);
    if (byte >= 0x1C && byte <= 0x1E) {
      out += ' ';
      changed = true;
      ++at;
      continue;
    }
    if (byte == '\n' || byte == '\r') open.clear(), kept = isolates = 0;
    if (byte == 0xC2 && at + 1 < s.size() && static_cast<unsigned char>(s[at + 1]) == 0x85) {
      out += ' ';  // next line
      changed = true;
      at += 2;
      continue;
    }
    // U+2029 and the bidi controls are three bytes from 0xE2 on.
    gunichar c = 0;
    if (byte == 0xE2 && at + 2 < s.size()) {
      c = g_utf8_get_char_validated(s.data() + at, 3);
      if (c > 0x10FFFF) c = 0;
    }
    bool keep = true;
    if (c == 0x2029) {
      open.clear(), kept = isolates = 0;
    } else if ((c >= 0x202A && c <= 0x202E && c != 0x202C) || (c >= 0x2066 && c <= 0x2068)) {
      keep = kept < kBidiNesting;
      const bool isolate = c >= 0x2066;
      open.push_back({isolate, keep});
      kept += keep ? 1 : 0;
      isolates += isolate ? 1 : 0;
    } else if (c == 0x202C) {
      // Closes the innermost embedding, never past an isolate.
      keep = !open.empty() && !open.back().isolate && open.back().kept;
      if (!open.empty() && !open.back().isolate) pop();
    } else if (c == 0x2069) {
      // Closes the innermost isolate and every embedding inside it.
      keep = false;
      if (isolates > 0) {
        while (!open.back().isolate) pop();
        keep = open.back().kept;
        pop();
      }
    }
    const std::size_t length = c ? 3 : 1;
    if (keep) {
      out.append(s, at, length);
    } else {
      changed = true;
    }
    at += length;
  }
  if (!changed) return std::nullopt;
  AttributedString out;
  for (std::size_t i = 0; i < runs.size(); ++i) out.runs().push_back({std::move(safe[i]), runs[i].attributes});
  return out;
}

// The width, in Pango units, of the widest composed character sequence of
// a layout: its glyphs' advances added up by the sequence each comes from.
int widestCluster(PangoLayout* layout) {
  const char* text = pango_layout_get_text(layout);
  int count = 0;
  const PangoLogAttr* log = pango_layout_get_log_attrs_readonly(layout, &count);
  // The byte where the sequence that holds each byte starts.
  std::vector<std::uint32_t> starts;
  std::uint32_t start = 0;
  const char* p = text;
  for (int i = 0; i + 1 < count; ++i) {
    const char* next = g_utf8_next_char(p);
    if (log[i].is_cursor_position) start = static_cast<std::uint32_t>(p - text);
    starts.insert(starts.end(), static_cast<std::size_t>(next - p), start);
    p = next;
  }
  std::vector<int> widths(starts.size() + 1, 0);
  int widest = 0;
  for (GSList* line = pango_layout_get_lines_readonly(layout); line; line = line->next) {
    for (GSList* run = static_cast<PangoLayoutLine*>(line->data)->runs; run; run = run->next) {
      const auto* glyphs = static_cast<PangoGlyphItem*>(run->data);
      for (int g = 0; g < glyphs->glyphs->num_glyphs; ++g) {
        const auto at = static_cast<std::size_t>(glyphs->item->offset + glyphs->glyphs->log_clusters[g]);
        if (at >= starts.size()) continue;
        int& width = widths[starts[at]];
        width += glyphs->glyphs->glyphs[g].geometry.width;
        widest = std::max(widest, width);
      }
    }
  }
  return widest;
}

std::size_t characterStart(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

void TextLayout::build(const AttributedString& outside, const TextLayoutOptions& options) {
  const std::optional<AttributedString> safe = withSafeBidi(outside);
  const AttributedString& given = safe ? *safe : outside;
  Setup setup;
  if (!given.runs().empty() && given.runs().front().attributes.paragraphStyle)
    setup.para = *given.runs().front().attributes.paragraphStyle;
  setup.mode = options.lineBreakMode.value_or(setup.para.lineBreakMode);
  setup.align = options.alignment.value_or(setup.para.alignment);
  setup.baseFont = given.runs().empty() || !given.runs().front().attributes.font
                       ? Font::systemFont(13)
                       : *given.runs().front().attributes.font;
  setup.lines = options.maximumNumberOfLines;
  setup.wraps = setup.mode == LineBreakMode::wordWrapping || setup.mode == LineBreakMode::charWrapping;
  width_ = options.width > 0 ? options.width : 0;
  clipping_ = setup.mode == LineBreakMode::clipping;
  maximumHeight_ = options.maximumHeight > 0 ? options.maximumHeight : 0;
  maximumWidth_ = width_ == 0 && options.maximumWidth > 0 ? options.maximumWidth : 0;

  // Without a width, a line is wider than any screen (or several side by
  // side) well before a run of tabs takes it past what Pango's integers hold:
  // stops beyond that width show nowhere, and each costs Pango far more than
  // a space.
  const double lineWidth = width_ > 0 ? width_ : kWidthlessTabPoints;
  std::string all = given.string();
  std::size_t longestCluster = 0;
  const auto tails = clusterTails(all, longestCluster);
  if (longestCluster > 1 && width_ > 0 && !clipping_) {
    // No character of the kit's fonts is three ems wide.
    double largest = setup.baseFont.size;
    for (const auto& run : given.runs())
      if (run.attributes.font) largest = std::max(largest, run.attributes.font->size);
    setup.clusterCheckWidth =
        static_cast<double>(std::min<std::size_t>(longestCluster, kUnbrokenItemCharacters)) * 3 * largest;
  }
  std::optional<AttributedString> bounded;
  if (!tails.empty()) {
    bounded = withoutRanges(given, tails);
    all = bounded->string();
  }
  std::optional<AttributedString> shortened = withoutHiddenTabs(
      bounded ? *bounded : given, all, static_cast<std::size_t>(std::ceil(lineWidth / setup.baseFont.size)) + 2,
      width_ > 0 && (setup.mode == LineBreakMode::truncatingHead || setup.mode == LineBreakMode::truncatingMiddle));
  if (shortened) all = shortened->string();
  const AttributedString& text = shortened ? *shortened : bounded ? *bounded : given;
  setup.rightToLeft = holdsRightToLeft(all);
  if (setup.rightToLeft) setup.direction = baseDirection(all.data(), static_cast<gint>(all.size()));
  // Without a width, lines align on the widest line of the whole text, which
  // a piece would not know: aligned or right-to-left text is then one piece.
  const bool alignsOnWidest = width_ == 0 && !clipping_ &&
                              (setup.align == TextAlignment::center || setup.align == TextAlignment::right ||
                               setup.align == TextAlignment::justified || setup.rightToLeft);
  setup.unboundedWidth = (width_ == 0 || clipping_) && !alignsOnWidest && !setup.rightToLeft;
  // Below a height limit, the first piece holds no more paragraphs than lines
  // can show (no line is less than an em high but a fixed one).
  std::size_t firstPiece = kParagraphsPerPiece;
  if (maximumHeight_ > 0 && setup.para.minimumLineHeight <= 0 && setup.para.maximumLineHeight <= 0)
    firstPiece = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(maximumHeight_ / setup.baseFont.size)) + 1,
                                         1, kParagraphsPerPiece);
  const auto ranges = alignsOnWidest ? std::vector<std::pair<std::size_t, std::size_t>>{{0, all.size()}}
                                     : pieceRanges(all, setup.rightToLeft, firstPiece);

  // Only what can show is laid out: below a height limit, past the end of a
  // line ellipsized at its end, or past a width limit, nothing shows. A head
  // or middle ellipsis and clipped lines show parts that a cut would move, so
  // they are whole.
  const bool endsEllipsized = setup.mode == LineBreakMode::truncatingTail || (setup.wraps && setup.lines > 0);
  const bool ellipsizedInside =
      setup.mode == LineBreakMode::truncatingHead || setup.mode == LineBreakMode::truncatingMiddle;
  const bool cuttable = !ellipsizedInside && ((width_ > 0 && !clipping_ && (maximumHeight_ > 0 || endsEllipsized)) ||
                                              (maximumWidth_ > 0 && !setup.rightToLeft));
  const ParagraphStyle& para = setup.para;
  const double lineHeight =
      (para.minimumLineHeight > 0 ? para.minimumLineHeight : setup.baseFont.size * kLineHeightEms) + para.lineSpacing;
  const int spacing = para.lineSpacing > 0 ? static_cast<int>(std::lround(para.lineSpacing * PANGO_SCALE)) : 0;

  int top = 0;
  for (const auto& [begin, end] : ranges) {
    Piece piece;
    piece.top = top;
    if (maximumHeight_ > 0) {
      piece.heightLimit = maximumHeight_ - static_cast<double>(top) / PANGO_SCALE;
      if (!pieces_.empty() && piece.heightLimit <= 0) break;
    }
    std::size_t cut = end;
    if (cuttable) {
      // About what fills the lines that can show.
      double lines = width_ > 0 && endsEllipsized ? std::max(setup.lines, 1) : 0;
      if (piece.heightLimit > 0)
        lines = std::min(lines > 0 ? lines : 1e9, std::ceil(piece.heightLimit / lineHeight) + 1);
      if (lines <= 0) lines = 1;
      const double characters = lines * (width_ > 0 ? width_ : maximumWidth_) * kCharactersPerEm / setup.baseFont.size;
      cut = std::min(end, begin + std::max(kLeastPrefixBytes, static_cast<std::size_t>(std::min(characters, 1e9))));
    }
    while (true) {
      cut = std::max(begin, characterStart(all, cut));
      if (piece.layout) g_object_unref(piece.layout);
      piece.layout = layOut(text, begin, cut, setup);
      if (cut >= end || holdsAllThatShows(all, begin, cut, piece)) break;
      cut = std::min(end, begin + std::max<std::size_t>(cut - begin, 1) * 2);
    }
    piece.shownLines = countShownLines(piece.layout, piece.heightLimit);
    pieces_.push_back(piece);
    // Past a cut, and below lines that cannot show, nothing shows.
    if (cut < end || piece.shownLines < pango_layout_get_line_count(piece.layout)) break;
    int x = 0, y = 0, width = 0, height = 0;
    shownExtent(piece, x, y, width, height);
    top += y + height + spacing;
  }

  if (clipping_ && width_ > 0) {
    double used = usedWidth();
    if (setup.align == TextAlignment::center) alignOffset_ = std::max(0.0, (width_ - used) / 2);
    if (setup.align == TextAlignment::right) alignOffset_ = std::max(0.0, width_ - used);
  }
}

PangoLayout* TextLayout::layOut(const AttributedString& text, std::size_t begin, std::size_t end,
                                const Setup& setup) const {
  std::string shown;
  shown.reserve(end - begin);
  PangoAttrList* attrs = pango_attr_list_new();
  std::vector<Font> fonts{setup.baseFont};
  std::size_t at = 0;
  for (const auto& run : text.runs()) {
    const std::size_t runStart = at, runEnd = at + run.text.size();
    at = runEnd;
    if (runEnd <= begin) continue;
    if (runStart >= end) break;
    const std::size_t from = std::max(runStart, begin), to = std::min(runEnd, end);
    const auto start = static_cast<guint>(shown.size());
    shown.append(run.text, from - runStart, to - from);
    const auto stop = static_cast<guint>(shown.size());
    auto add = [&](PangoAttribute* a) {
      a->start_index = start;
      a->end_index = stop;
      pango_attr_list_insert(attrs, a);
    };
    if (run.attributes.font) {
      fonts.push_back(*run.attributes.font);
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
  // Before the font map is first made, too (its own thread).
  try {
    FontAdmission::shared().admit(fonts, shown);
  } catch (...) {
    pango_attr_list_unref(attrs);
    throw;
  }
  PangoContext* ctx = makeContext();
  if (setup.rightToLeft) pango_context_set_base_dir(ctx, setup.direction);
  PangoLayout* layout = pango_layout_new(ctx);
  g_object_unref(ctx);
  pango_layout_set_text(layout, shown.c_str(), static_cast<int>(shown.size()));

  PangoFontDescription* baseDesc = describe(setup.baseFont);
  pango_layout_set_font_description(layout, baseDesc);
  pango_font_description_free(baseDesc);

  const ParagraphStyle& para = setup.para;
  if (para.minimumLineHeight > 0 || para.maximumLineHeight > 0) {
    double h = para.minimumLineHeight > 0 ? para.minimumLineHeight : para.maximumLineHeight;
    PangoAttribute* a = pango_attr_line_height_new_absolute(static_cast<int>(std::lround(h * PANGO_SCALE)));
    a->start_index = 0;
    a->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
    pango_attr_list_insert(attrs, a);
  }
  bool wrapsAtWidth = width_ > 0 && !clipping_;
  cutUnbrokenRuns(shown, attrs, wrapsAtWidth && setup.mode != LineBreakMode::charWrapping);
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  // A line never wraps at a width below its widest composed character
  // sequence (Pango aborts there): such a text is laid out as without a width.
  if (wrapsAtWidth && width_ < setup.clusterCheckWidth) {
    pango_layout_set_width(layout, kUnboundedWidth);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    if (widestCluster(layout) > width_ * PANGO_SCALE) wrapsAtWidth = false;
    pango_layout_set_width(layout, -1);
  }
  if (para.lineSpacing > 0)
    pango_layout_set_spacing(layout, static_cast<int>(std::lround(para.lineSpacing * PANGO_SCALE)));

  if (wrapsAtWidth) {
    pango_layout_set_width(layout, static_cast<int>(std::lround(width_ * PANGO_SCALE)));
    pango_layout_set_wrap(layout, setup.mode == LineBreakMode::charWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
  } else if (setup.unboundedWidth) {
    pango_layout_set_width(layout, kUnboundedWidth);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  }
  // Lines without a width that align on the widest (centred, right-aligned,
  // right-to-left): Pango, given no width, finds where each tab ends by adding
  // up the line again at every tab, in time quadratic in a run of tabs. With
  // tabs, the lines are laid out first against a width too wide to reach,
  // which Pango keeps count of, and then within the widest of them: the same
  // lines, aligned as on their own.
  bool measuredWidth = false;
  if (!wrapsAtWidth && !setup.unboundedWidth && shown.find('\t') != std::string::npos) {
    pango_layout_set_width(layout, kUnboundedWidth);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    int widest = 0;
    for (GSList* line = pango_layout_get_lines_readonly(layout); line; line = line->next) {
      PangoRectangle extent;
      pango_layout_line_get_extents(static_cast<PangoLayoutLine*>(line->data), nullptr, &extent);
      widest = std::max(widest, extent.width);
    }
    pango_layout_set_width(layout, std::max(widest, 1));
    measuredWidth = true;
  }
  switch (setup.mode) {
    case LineBreakMode::truncatingTail: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END); break;
    case LineBreakMode::truncatingHead: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_START); break;
    case LineBreakMode::truncatingMiddle: pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE); break;
    default: break;
  }
  if (wrapsAtWidth) {
    if (!setup.wraps) {
      // Truncating modes keep to one line unless more lines are allowed.
      pango_layout_set_height(layout, -std::max(setup.lines, 1));
    } else if (setup.lines > 0) {
      // Wrapping with a line limit ends the last line with an ellipsis, as a
      // label with a maximum number of lines does.
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout, -setup.lines);
    }
  }
  PangoAlignment pa = PANGO_ALIGN_LEFT;
  if (setup.align == TextAlignment::center) pa = PANGO_ALIGN_CENTER;
  if (setup.align == TextAlignment::right) pa = PANGO_ALIGN_RIGHT;
  // Justified lines without a width keep their natural spacing.
  if (setup.align == TextAlignment::justified && !measuredWidth) pango_layout_set_justify(layout, TRUE);
  if (!clipping_ && !setup.unboundedWidth) pango_layout_set_alignment(layout, pa);
  return layout;
}

// Whether the piece's layout of `all` from `begin` to `cut` shows all that
// the whole piece would: what shows ends well before the cut, and nothing
// after the cut could show below it.
bool TextLayout::holdsAllThatShows(std::string_view all, std::size_t begin, std::size_t cut, const Piece& piece) const {
  std::string_view laid = all.substr(begin, cut - begin);
  if (holdsRightToLeft(laid)) return false;
  // A paragraph takes its direction from its first strong character: the
  // one the cut falls in must not take it from right-to-left text after the cut.
  if (!holdsLetter(laid.substr(paragraphStart(laid))) && paragraphTurnsRightToLeft(all.substr(cut))) return false;
  PangoLayout* layout = piece.layout;
  const int lines = pango_layout_get_line_count(layout);
  const int shown = countShownLines(layout, piece.heightLimit);
  std::size_t shownEnd = 0;
  if (shown < lines) {
    shownEnd = static_cast<std::size_t>(pango_layout_get_line_readonly(layout, shown)->start_index);
  } else if (width_ == 0) {
    // Every line shows, the last one unfinished: it must be as wide as the
    // width limit before the characters around the cut, and a later
    // paragraph would have a line of its own below it.
    if (holdsParagraphBreak(all.substr(cut))) {
      PangoRectangle logical;
      pango_layout_get_extents(layout, nullptr, &logical);
      if (piece.heightLimit <= 0 || logical.y + logical.height < piece.heightLimit * PANGO_SCALE) return false;
    }
    if (cut - begin < kCutMarginBytes) return false;
    const std::size_t reach = characterStart(laid, cut - begin - kCutMarginBytes);
    if (reach < static_cast<std::size_t>(pango_layout_get_line_readonly(layout, lines - 1)->start_index)) return false;
    PangoRectangle position;
    pango_layout_index_to_pos(layout, static_cast<int>(reach), &position);
    return position.x >= maximumWidth_ * PANGO_SCALE;
  } else {
    // The last line ends in an ellipsis that hides the rest of its paragraph;
    // a later paragraph would have lines of its own.
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout, lines - 1);
    const PangoItem* ellipsis = nullptr;
    for (GSList* run = line ? line->runs : nullptr; run; run = run->next) {
      const PangoItem* item = static_cast<PangoGlyphItem*>(run->data)->item;
      if (item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS) ellipsis = item;
    }
    if (!ellipsis || holdsParagraphBreak(all.substr(cut))) return false;
    shownEnd = static_cast<std::size_t>(ellipsis->offset);
  }
  return begin + shownEnd + kCutMarginBytes <= cut;
}

int TextLayout::countShownLines(PangoLayout* layout, double heightLimit) {
  const int lines = pango_layout_get_line_count(layout);
  if (heightLimit <= 0) return lines;
  int shown = 0;
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    if (shown > 0 && logical.y >= heightLimit * PANGO_SCALE) break;
    ++shown;
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return shown;
}

void TextLayout::shownExtent(const Piece& piece, int& x, int& y, int& width, int& height) {
  PangoRectangle logical;
  if (piece.shownLines >= pango_layout_get_line_count(piece.layout)) {
    pango_layout_get_extents(piece.layout, nullptr, &logical);
  } else {
    // The extent of the lines that show, as the layout would give for them alone.
    logical = {};
    PangoLayoutIter* iter = pango_layout_get_iter(piece.layout);
    for (int i = 0; i < piece.shownLines; ++i, pango_layout_iter_next_line(iter)) {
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
  x = logical.x;
  y = logical.y;
  width = logical.width;
  height = logical.height;
}

double TextLayout::usedWidth() const { return size().width; }

Size TextLayout::size() const {
  int left = 0, top = 0, right = 0, bottom = 0;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    int x = 0, y = 0, width = 0, height = 0;
    shownExtent(pieces_[i], x, y, width, height);
    y += pieces_[i].top;
    if (i == 0) {
      left = x, top = y, right = x + width, bottom = y + height;
      continue;
    }
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x + width);
    bottom = std::max(bottom, y + height);
  }
  double width = static_cast<double>(right - left) / PANGO_SCALE;
  if (maximumWidth_ > 0) width = std::min(width, maximumWidth_);
  return {width, static_cast<double>(bottom - top) / PANGO_SCALE};
}

int TextLayout::lineCount() const {
  int lines = 0;
  for (const auto& piece : pieces_) lines += piece.shownLines;
  return lines;
}

bool TextLayout::isEllipsized() const {
  for (const auto& piece : pieces_)
    if (pango_layout_is_ellipsized(piece.layout)) return true;
  return false;
}

void TextLayout::drawAtOrigin(cairo_t* cr, double alpha) const {
  cairo_save(cr);
  if (clipping_ && width_ > 0) {
    cairo_rectangle(cr, 0, 0, width_, size().height);
    cairo_clip(cr);
  }
  const Piece& last = pieces_.back();
  if (last.shownLines < pango_layout_get_line_count(last.layout)) {
    // The lines after the ones that show are there only to hold the cut.
    PangoLayoutIter* iter = pango_layout_get_iter(last.layout);
    for (int i = 0; i < last.shownLines; ++i) pango_layout_iter_next_line(iter);
    PangoRectangle hidden;
    pango_layout_iter_get_line_extents(iter, nullptr, &hidden);
    pango_layout_iter_free(iter);
    constexpr double kFar = 1e6;
    cairo_rectangle(cr, -kFar, -kFar, 2 * kFar, kFar + static_cast<double>(last.top + hidden.y) / PANGO_SCALE);
    cairo_clip(cr);
  }
  if (alpha < 1) cairo_push_group(cr);
  for (const auto& piece : pieces_) {
    cairo_save(cr);
    cairo_translate(cr, alignOffset_, static_cast<double>(piece.top) / PANGO_SCALE);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, piece.layout);
    cairo_restore(cr);
  }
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

// The same table Pango lays out by: it marks its reader deprecated, as it
// does the base direction's (see baseDirection).
BidiClass bidiClass(char32_t c) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const PangoBidiType type = pango_bidi_type_for_unichar(static_cast<gunichar>(c));
  G_GNUC_END_IGNORE_DEPRECATIONS
  switch (type) {
    case PANGO_BIDI_TYPE_L: return BidiClass::leftToRight;
    case PANGO_BIDI_TYPE_R: return BidiClass::rightToLeft;
    case PANGO_BIDI_TYPE_AL: return BidiClass::arabicLetter;
    case PANGO_BIDI_TYPE_EN: return BidiClass::europeanNumber;
    case PANGO_BIDI_TYPE_ES: return BidiClass::europeanSeparator;
    case PANGO_BIDI_TYPE_ET: return BidiClass::europeanTerminator;
    case PANGO_BIDI_TYPE_AN: return BidiClass::arabicNumber;
    case PANGO_BIDI_TYPE_CS: return BidiClass::commonSeparator;
    case PANGO_BIDI_TYPE_NSM: return BidiClass::nonspacingMark;
    case PANGO_BIDI_TYPE_BN: return BidiClass::boundaryNeutral;
    case PANGO_BIDI_TYPE_B:
    case PANGO_BIDI_TYPE_S: return BidiClass::separator;
    case PANGO_BIDI_TYPE_WS: return BidiClass::whitespace;
    case PANGO_BIDI_TYPE_ON: return BidiClass::otherNeutral;
    case PANGO_BIDI_TYPE_LRE:
    case PANGO_BIDI_TYPE_LRO:
    case PANGO_BIDI_TYPE_RLE:
    case PANGO_BIDI_TYPE_RLO:
    case PANGO_BIDI_TYPE_PDF:
    case PANGO_BIDI_TYPE_LRI:
    case PANGO_BIDI_TYPE_RLI:
    case PANGO_BIDI_TYPE_FSI:
    case PANGO_BIDI_TYPE_PDI: return BidiClass::explicitFormatting;
  }
  return BidiClass::otherNeutral;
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

double TextLayout::baseline() const { return pango_layout_get_baseline(pieces_.front().layout) / double(PANGO_SCALE); }

FontMetrics fontMetrics(const Font& font) {
  FontAdmission::shared().admit({font}, pango_language_get_sample_string(pango_language_get_default()));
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
