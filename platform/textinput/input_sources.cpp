#include "platform/textinput/input_sources.hpp"

#include <mutex>

#include "platform/accessibility/backend.hpp"
#include "platform/textinput/xkb_layouts.hpp"

namespace {

struct SourcesState {
  std::mutex mutex;
  std::optional<std::vector<textinput::InputSource>> sources =
      std::vector<textinput::InputSource>{{"com.apple.keylayout.US", textinput::keyboardCategory, true, true, {"en"}}};
};

SourcesState& state() {
  static SourcesState* s = new SourcesState();
  return *s;
}

}  // namespace

namespace desktop {
void setInputSources(std::optional<std::vector<textinput::InputSource>> sources) {
  std::lock_guard lock(state().mutex);
  state().sources = std::move(sources);
}
}  // namespace desktop

namespace textinput {

std::optional<std::vector<InputSource>> createInputSourceList(const Filter& filter, bool includeAllInstalled) {
  // The real desktop's sources are the display's layouts, each enabled and selectable.
  std::optional<std::vector<InputSource>> real;
  if (desktop::isReal()) real = xkbLayouts();
  std::lock_guard lock(state().mutex);
  const auto& all = real ? real : state().sources;
  if (!all) return std::nullopt;
  std::vector<InputSource> out;
  for (const auto& source : *all) {
    if (!includeAllInstalled && !source.enabled) continue;
    if (filter.category && source.category != *filter.category) continue;
    if (filter.enabled && source.enabled != *filter.enabled) continue;
    if (filter.selectCapable && source.selectCapable != *filter.selectCapable) continue;
    out.push_back(source);
  }
  return out;
}

}  // namespace textinput
