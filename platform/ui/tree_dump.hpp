#pragma once
// A JSON picture of a view tree for tests: class, frame, bounds, flags,
// texts, images, colours of the backing layer and its sublayers, and the
// animations running at the given time with their presentation values.

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/ui/view.hpp"
#include "platform/ui/window.hpp"

namespace ui {

nlohmann::json dumpView(const View& view, std::optional<double> time = std::nullopt);
nlohmann::json dumpLayer(const Layer& layer, std::optional<double> time = std::nullopt);
nlohmann::json dumpWindow(const Window& window, std::optional<double> time = std::nullopt);
nlohmann::json toJson(const Value& value);

}  // namespace ui
