#pragma once
// The upcoming-routines preview of the tab hover card: its two commands and
// the short text of the time left until a run. Not observable: the card
// redraws from the tab hover presentation.

#include <memory>
#include <string>
#include <utility>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"

namespace tamsel_ui {

class RoutinesState {
 public:
  explicit RoutinesState(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {}

  void holdPreview(bool hovered);
  void open(const NativeTabHoverPresentationRoutinesRunsItem& run);

  // "Due now", "In 5 min", "In 2 hours", "In 3 days", "In 2 weeks",
  // "In 4 months", "In 1 year" for a run at `at` seen at `openedAt`
  // (milliseconds on one clock). The empty text when the difference is not a
  // finite number or its count would not fit a signed 64-bit integer.
  static std::string countdown(double at, double openedAt);

 private:
  std::shared_ptr<NativeBridge> bridge_;
};

}  // namespace tamsel_ui
