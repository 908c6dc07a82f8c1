#pragma once
// The named icons of the kit: a fixed table of names, point sizes and
// template flags, each with PNG artwork at 1×, 2× and 3×. Images are decoded
// on first request and cached for the process until the cache is cleared
// (when the last surface closes). Main thread only.

#include <cstddef>
#include <string_view>

#include "platform/ui/image.hpp"

namespace tamsel_ui {

class NativeIcons {
 public:
  struct Source {
    ui::Size size;  // points
    bool isTemplate;
  };

  // The same image object while it stays cached; none for a name outside the
  // table (names match exactly) or artwork that does not decode.
  static ui::ImagePtr image(std::string_view name);
  static void clearCache();

  static const Source* source(std::string_view name);
  // Every name of the table, in table order.
  static std::size_t count();
  static std::string_view name(std::size_t index);
};

}  // namespace tamsel_ui
