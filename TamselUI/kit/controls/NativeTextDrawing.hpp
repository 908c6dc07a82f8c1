#pragma once
// Text as the kit's controls show it: one line drawn with an ellipsis or a
// fade, a wrapping label, and a restored selection in a field being edited.
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/controls/text_field.hpp"

namespace tamsel_ui {

// One line of text, vertically centred in `rect` at its measured height,
// drawn into the current graphics context (from draw() overrides only). An
// overlong line ends in an ellipsis, or with `fades` fades out over the last
// 18 % of the rectangle instead.
// Only what the rectangle's width can show is laid out: a label as long as a
// page likes (a name, a badge, a run of tabs) costs about its first line.
void drawNativeText(const std::string& text, const ui::Rect& rect, const ui::Font& font, const ui::Color& color,
                    ui::TextAlignment alignment = ui::TextAlignment::left, bool fades = false);

// The same, for a host name: as nativeHostLine shows it, losing its start
// (shown by an ellipsis) and never its registrable domain.
void drawNativeTextKeepingEnd(const std::string& text, const ui::Rect& rect, const ui::Font& font,
                              const ui::Color& color);

// The end of `text` that a line `width` points wide in a font of `fontSize`
// points can show, with an ellipsis in front when anything was left out; the
// text itself when it is short. Letters of the kit's fonts are a quarter of
// an em wide or more, so the kept end fills the line (narrower characters,
// such as marks, joiners and typographic spaces, only leave its start
// blank), and a text of any length costs its last line's worth. Line
// breaks become spaces: the end stays on the one line that shows.
std::string nativeTextEnd(const std::string& text, double width, double fontSize);

// The end of a host name that must always show: its registrable domain, as
// url::registrable_domain finds it by the system's public suffix list. An
// address of digits and dots, or one with a colon, is kept whole.
std::string nativeRegistrableEnd(const std::string& host);

// The smallest size a host name is drawn at, in points: the size of the
// smallest ordinary text the surfaces that show host names use.
inline constexpr double kNativeLegibleHostSize = 9;

// A host name's text as a host line shows it: every character that draws
// nothing or could pass for another (controls, spaces, line and paragraph
// separators, U+FFF9-FFFC, the ellipsis only a cut may show, "%") and every
// byte of no well-formed UTF-8 character is shown as %XX per byte. A label
// holding right-to-left letters or Arabic digits shows as written only when
// it holds nothing but those letters, digits of one kind, hyphens and marks;
// else in its ASCII form ("xn--"), as a label mixing scripts does.
std::string nativeHostText(std::string_view host);

// A host name as a line `width` points wide shows it, escaped as
// nativeHostText does: whole when it fits; else without its start (an
// ellipsis in front, for a head-truncating line) when its registrable
// domain fits; else only the registrable domain, in a font shrunk until it
// fits, but never below kNativeLegibleHostSize (or the font's own size, if
// smaller); past that, the registrable domain at that size in as many lines
// as it needs (`wraps`; the lines joined by line breaks, each measured to
// fit `width`), and the surface grows to show them. Never cut inside the
// registrable domain. A text longer than a host name's 254 characters is
// shown by its last two labels, as under a suffix no rule covers.
// The labels draw in the host's order, left to right, whatever their
// scripts: a line holding right-to-left letters or Arabic digits starts
// with a left-to-right mark (U+200E), and each label holding them (or what
// a cut or break leaves of one) is a right-to-left isolate (U+2067 ...
// U+2069), drawn right to left by itself.
struct NativeHostLine {
  std::string text;
  ui::Font font;
  bool wraps = false;
};
NativeHostLine nativeHostLine(const std::string& host, double width, const ui::Font& font);

// The height the text of `shown` takes: one line, or each of its lines.
double nativeHostHeight(const NativeHostLine& shown);

// The width of one line of `text`, measured no further than `limit` points
// (what no layout can show past): the answer is at most `limit`, and a text
// of any length costs about that much of it.
double nativeTextWidth(const std::string& text, const ui::Font& font, double limit);

// A wrapping, non-selectable label in the foreground colour.
std::shared_ptr<ui::TextField> nativeLabel(std::string text, double size = 13,
                                           ui::FontWeight weight = ui::FontWeight::regular);

// Selects in the field being edited from `start` for `length` UTF-16 units,
// as a restored reload state asks: each truncated and clamped to the text
// (the length to what follows the start) before it becomes an integer, so a
// value beyond 64 bits or infinite reads as the nearest end; none and NaN
// count as 0. Does nothing while the field has no editor.
void selectNativeText(ui::TextField& field, std::optional<double> start, std::optional<double> length);

}  // namespace tamsel_ui
