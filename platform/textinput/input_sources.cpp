#include "platform/textinput/input_sources.hpp"

#include <mutex>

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
  std::lock_guard lock(state().mutex);
  if (!state().sources) return std::nullopt;
  std::vector<InputSource> out;
  for (const auto& source : *state().sources) {
    if (!includeAllInstalled && !source.enabled) continue;
    if (filter.category && source.category != *filter.category) continue;
    if (filter.enabled && source.enabled != *filter.enabled) continue;
    if (filter.selectCapable && source.selectCapable != *filter.selectCapable) continue;
    out.push_back(source);
  }
  return out;
}

}  // namespace textinput
