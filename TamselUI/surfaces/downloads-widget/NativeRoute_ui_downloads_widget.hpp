#pragma once
// The downloads popover: its model (the host's snapshot of recent downloads
// with their file icons, and the row actions, clearing and "show all", each
// of which but cancelling a download closes the popover after it) and its
// surface (loading, empty and error states; a row per download with its icon,
// status line and progress bar; opening, cancelling and revealing; keyboard
// walking; dragging a finished file out).
//
// This file: the surface, `NativeRoute_ui_downloads_widget`, and its views; the model is `DownloadsState`
// (DownloadsState.hpp).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativePayloadRecords.hpp"
#include "TamselUI/kit/NativeImageStore.hpp"
#include "TamselUI/kit/NativeMenuColumn.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeLoaderSpinner.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/surfaces/downloads-widget/DownloadsState.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class NativeDownloadRow;

class NativeRoute_ui_downloads_widget : public NativeModelSurface<NativeMenuSurface> {
 public:
  explicit NativeRoute_ui_downloads_widget(std::shared_ptr<NativeBridge> bridge);
  ~NativeRoute_ui_downloads_widget() override;
  std::string className() const override { return "NativeRoute_ui_downloads_widget"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  void keyDown(const ui::Event& event) override;

  // A row's status line, and a byte count as it reads there ("1.5 KB").
  static std::string statusText(const NativeDownloadWidgetItem& item);
  static std::string fileSize(double bytes);

  DownloadsState& state() { return *state_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<NativeMenuRow>& clearRow() const { return clear_; }
  const std::shared_ptr<NativeMenuRow>& allRow() const { return all_; }
  const std::shared_ptr<NativeMenuRow>& retryRow() const { return retry_; }
  const std::shared_ptr<ui::TextField>& placeholder() const { return placeholder_; }
  const std::shared_ptr<NativeLoaderSpinner>& spinner() const { return spinner_; }
  // The row of a download on screen, and its action button; none when absent.
  std::shared_ptr<ui::View> rowView(const std::string& downloadId) const;
  std::shared_ptr<NativeMenuRow> actionButton(const std::string& downloadId) const;
  // The Up/Down order of the last refresh.
  const std::vector<std::shared_ptr<ui::View>>& keyboardViews() const { return keyboardViews_; }

 private:
  void modelPass() override { refresh(); }
  void didDisconnect() override;
  void refresh();
  void walk(bool down);

  std::shared_ptr<DownloadsState> state_;
  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<ui::TextField> heading_;
  std::shared_ptr<NativeMenuRow> clear_;
  std::shared_ptr<NativeMenuRow> all_;
  std::shared_ptr<ui::ImageView> arrow_ = std::make_shared<ui::ImageView>();
  std::shared_ptr<ui::TextField> placeholder_;
  std::shared_ptr<NativeLoaderSpinner> spinner_;
  std::shared_ptr<NativeMenuRow> retry_;
  std::shared_ptr<NativeMenuSeparator> separator_ = std::make_shared<NativeMenuSeparator>();
  std::map<std::string, std::shared_ptr<NativeDownloadRow>> entries_;
  std::vector<std::shared_ptr<ui::View>> keyboardViews_;
};

}  // namespace tamsel_ui
