#pragma once
// The usage-credit overview, fetched again whenever the host reports a
// change of the profile's credit.

#include <memory>

#include "TamselUI/kit/NativeQueryState.hpp"

namespace tamsel_ui {

class UsageState : public NativeQueryState<NativeCreditOverview> {
 public:
  static std::shared_ptr<UsageState> make(std::shared_ptr<NativeBridge> bridge);

  void connect() override;

 private:
  friend class NativeQueryState<NativeCreditOverview>;
  explicit UsageState(std::shared_ptr<NativeBridge> bridge);
};

}  // namespace tamsel_ui
