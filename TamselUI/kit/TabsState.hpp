#pragma once
// Tabs for a surface: a summary of the active page, fetched once per
// `connect`, and opening a URL in a new foreground tab (which needs no
// `connect`).

#include <memory>
#include <optional>
#include <string>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class TabsState : public ui::ObservableObject, public std::enable_shared_from_this<TabsState> {
 public:
  static std::shared_ptr<TabsState> make(std::shared_ptr<NativeBridge> bridge);
  ~TabsState() override;

  // Absent for a "null" answer and after a failed query.
  ui::Published<std::optional<NativeActivePageSummary>> activePage{*this};

  // The fetch task holds the model weakly until it starts, then until its
  // query ends.
  void connect();
  // Cancels the fetch; keeps `activePage`.
  void disconnect();
  void openURL(const std::string& url, const std::string& source = "menu");

 private:
  explicit TabsState(std::shared_ptr<NativeBridge> bridge) : bridge_(std::move(bridge)) {}

  std::shared_ptr<NativeBridge> bridge_;
  std::shared_ptr<NativeTask> activePageTask_;
};

}  // namespace tamsel_ui
