// A demo-only addon, built with the tree and never shipped: given the
// `handle` of a panekit surface, it sizes the surface's view as a host that
// embeds it would, and writes a PNG of it with the offscreen renderer of
// platform/ui. scripts/demo-panekit loads it beside panekit.node.
//
//   snapshot(handle, path, width, height[, appearance])
//     -> { view: class name, appearance: "aqua" | "darkAqua", width, height }
//
// `appearance` ("light" or "dark") is that of the host window the view sits
// in: a view that has no appearance of its own is drawn in it.
//
// The toolkit keeps state (the drawing appearance, the current graphics
// context, the main queue that is the animation clock); platform/ui and
// platform/dispatch are shared libraries, so this module renders with the
// same state as panekit.node.

#include <node_api.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "TamselUI/kit/NativePalette.hpp"
#include "platform/ui/image_codec.hpp"
#include "platform/ui/renderer.hpp"
#include "platform/ui/view.hpp"

namespace {

napi_value Fail(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

napi_value Snapshot(napi_env env, napi_callback_info info) {
  std::size_t argc = 5;
  napi_value argv[5] = {};
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 4 || argc > 5)
    return Fail(env, "Expected handle, path, width and height");
  void* data = nullptr;
  std::size_t length = 0;
  ui::View* view = nullptr;
  if (napi_get_buffer_info(env, argv[0], &data, &length) != napi_ok || length != sizeof view)
    return Fail(env, "The handle is not a surface handle");
  std::memcpy(&view, data, sizeof view);
  char path[4096];
  std::size_t pathLength = 0;
  double width = 0, height = 0;
  if (napi_get_value_string_utf8(env, argv[1], path, sizeof path, &pathLength) != napi_ok ||
      napi_get_value_double(env, argv[2], &width) != napi_ok ||
      napi_get_value_double(env, argv[3], &height) != napi_ok || !view)
    return Fail(env, "Expected handle, path, width and height");

  std::optional<ui::Appearance> window;
  if (argc == 5) {
    char name[8];
    std::size_t nameLength = 0;
    if (napi_get_value_string_utf8(env, argv[4], name, sizeof name, &nameLength) != napi_ok ||
        (std::string_view(name, nameLength) != "light" && std::string_view(name, nameLength) != "dark"))
      return Fail(env, "The appearance is \"light\" or \"dark\"");
    window = std::string_view(name, nameLength) == "dark" ? ui::Appearance::darkAqua() : ui::Appearance::aqua();
  }
  // Inherited from the host window, for the render only.
  const bool inherits = window && !view->appearance();
  if (inherits) view->setAppearance(window);

  view->setFrameSize(ui::Size{width, height});
  // Laid out at that size, as in the host's window.
  view->layoutSubtreeIfNeeded();
  const ui::Appearance appearance = view->effectiveAppearance();
  ui::RenderOptions options;
  // The kit's background for the surface's appearance goes under the view.
  options.background = tamsel_ui::tamselBackground().resolved(appearance);
  auto bitmap = ui::renderView(*view, options);
  if (inherits) view->setAppearance(std::nullopt);
  if (!bitmap || !ui::writePng(*bitmap, std::string(path, pathLength))) return Fail(env, "Could not write the PNG");

  napi_value result = nullptr, value = nullptr;
  napi_create_object(env, &result);
  const std::string name = view->className();
  napi_create_string_utf8(env, name.data(), name.size(), &value);
  napi_set_named_property(env, result, "view", value);
  napi_create_string_utf8(env, appearance.isDark() ? "darkAqua" : "aqua", NAPI_AUTO_LENGTH, &value);
  napi_set_named_property(env, result, "appearance", value);
  napi_create_int32(env, bitmap->width(), &value);
  napi_set_named_property(env, result, "width", value);
  napi_create_int32(env, bitmap->height(), &value);
  napi_set_named_property(env, result, "height", value);
  return result;
}

napi_value Init(napi_env env, napi_value exports) {
  napi_property_descriptor snapshot = {"snapshot", nullptr, Snapshot, nullptr, nullptr, nullptr, napi_default, nullptr};
  napi_define_properties(env, exports, 1, &snapshot);
  return exports;
}

}  // namespace

NAPI_MODULE(panekit_snapshot, Init)
