#include "TamselUI/bridge/NativeText.hpp"

#include <algorithm>
#include <memory>

#include <glib.h>

#include "common/text/utf8.hpp"

namespace tamsel_ui {

namespace {

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GlibText = std::unique_ptr<gchar, GFreeDeleter>;

GlibText decomposed(std::string_view s) {
  return GlibText(g_utf8_normalize(s.data(), static_cast<gssize>(s.size()), G_NORMALIZE_NFD));
}

bool equivalentSegment(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII has no other canonical form: the usual case needs no tables.
  if (ascii(a) && ascii(b)) return false;
  auto na = decomposed(a);
  auto nb = decomposed(b);
  if (!na || !nb) return false;  // invalid UTF-8 on a side, and the bytes differ
  return std::string_view(na.get()) == std::string_view(nb.get());
}

}  // namespace

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  // The normaliser works on NUL-terminated text; U+0000 is a starter that
  // nothing composes with, so texts that hold it compare piece by piece.
  while (true) {
    auto ea = a.find('\0');
    auto eb = b.find('\0');
    if ((ea == std::string_view::npos) != (eb == std::string_view::npos)) return false;
    if (ea == std::string_view::npos) return equivalentSegment(a, b);
    if (!equivalentSegment(a.substr(0, ea), b.substr(0, eb))) return false;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

std::string upperCasedInitial(std::string_view text) {
  auto points = utf8::code_points(text);
  if (points.empty()) return {};
  std::string first;
  utf8::append(first, points[0]);
  for (std::size_t i = 1; i < points.size() && g_unichar_ismark(static_cast<gunichar>(points[i])); ++i)
    utf8::append(first, points[i]);
  GlibText upper(g_utf8_strup(first.data(), static_cast<gssize>(first.size())));
  return upper ? std::string(upper.get()) : first;
}

}  // namespace tamsel_ui
