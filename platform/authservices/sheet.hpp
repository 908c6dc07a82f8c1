#pragma once
// The system sheet of an authorization: a panel over the presentation window
// (centred on it, or on the main screen when there is none) with a title and
// two buttons, "Cancel" and "Continue". Nothing but a press on one of them
// ends it from the user's side.

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/window.hpp"

namespace authservices {

std::shared_ptr<ui::Panel> showAuthorizationSheet(const std::shared_ptr<ui::Window>& anchor, const std::string& title,
                                                  std::function<void()> onContinue, std::function<void()> onCancel);

}  // namespace authservices
