#pragma once
// The downloads popover: its model (the host's snapshot of recent downloads
// with their file icons, and the row actions, clearing and "show all", each
// of which but cancelling a download closes the popover after it) and its
// surface (loading, empty and error states; a row per download with its icon,
// status line and progress bar; opening, cancelling and revealing; keyboard
// walking; dragging a finished file out).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/NativeBridge.hpp"
#include "TamselUI/NativeCoalescedPass.hpp"
#include "TamselUI/NativeControls.hpp"
#include "TamselUI/NativeImageStore.hpp"
#include "TamselUI/NativeMenuColumn.hpp"
#include "TamselUI/NativePayloadRecords.hpp"
#include "TamselUI/NativeSurface.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

class DownloadsState : public ui::ObservableObject, public std::enable_shared_from_this<DownloadsState> {
 public:
  static constexpr std::int64_t kRetainedIconBytes = 256 * 1024;
  static constexpr std::int64_t kIconPixels = 48;

  static std::shared_ptr<DownloadsState> make(std::shared_ptr<NativeBridge> bridge,
                                              dispatch::MainQueue& queue = dispatch::MainQueue::main(),
                                              dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());
  DownloadsState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue, dispatch::BackgroundPool& pool);

  ui::Published<std::optional<NativeDownloadsWidgetSnapshot>> snapshot{*this};
  // Keyed by download id; made on first use.
  NativeImageStore& images() { return images_.get(); }

  void connect();
  void disconnect();
  void act(const std::string& downloadId, const std::string& action);
  void clear();
  void showAll();
  void refresh();

 private:
  void receive(std::optional<NativeDownloadsWidgetSnapshot> value);
  void dismiss();

  std::shared_ptr<NativeBridge> bridge_;
  NativeLazyImageStore images_;
  std::vector<dispatch::Cancellable> subscriptions_;
};

class NativeDownloadRow;

class NativeRoute_ui_downloads_widget : public NativeMenuSurface {
 public:
  explicit NativeRoute_ui_downloads_widget(std::shared_ptr<NativeBridge> bridge);
  ~NativeRoute_ui_downloads_widget() override;
  std::string className() const override { return "NativeRoute_ui_downloads_widget"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  void present() override;
  void dismiss() override;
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
  dispatch::Cancellable subscription_;
  std::vector<std::shared_ptr<ui::View>> keyboardViews_;
  bool active_ = false;
  NativeCoalescedPass pass_;
};

}  // namespace tamsel_ui
