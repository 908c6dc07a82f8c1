#pragma once
// The site options popover ("/ui/domain-specific-options"): the connection
// and the site, per-site ad blocking, permission toggles with the pane of
// permissions not set yet, device blocks and grants, clearing site data or
// the cache, an error line and the TLS certificate pane.
//
// Every change of the model leads to one coalesced pass that rebuilds the
// whole popover, keeping its views across passes by key and pruning the keys
// a pass did not declare. When the open pane changes in a window (motion
// allowed) the content slides; a closing pane keeps its children, clipped,
// until the slide ends. The size reported is 235 × (content + 22).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeMenuColumn.hpp"
#include "TamselUI/kit/NativeModelSurface.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "TamselUI/kit/controls/NativeLoaderSpinner.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "TamselUI/surfaces/domain-specific-options/DomainSpecificOptionsState.hpp"
#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/controls/text_field.hpp"

namespace tamsel_ui {

class NativeRoute_ui_domain_specific_options : public NativeModelSurface<NativeMenuSurface>,
                                               public ui::TextFieldDelegate {
 public:
  static constexpr double kWidth = 235;

  explicit NativeRoute_ui_domain_specific_options(std::shared_ptr<NativeBridge> bridge);
  std::string className() const override { return "NativeRoute_ui_domain_specific_options"; }
  // Views join the tree once the surface is owned (the registry calls it).
  void loadView();

  // {"state": the model's, "dropdown": the open pane or null, "scroll": y}
  NativeValue reloadState() const override;
  void restoreReloadState(const NativeValue& value) override;
  void layout() override;
  // Escape inside a selectable label closes the popover.
  bool doCommandBySelector(ui::TextField&, const std::string& selector) override;

  DomainSpecificOptionsState& state() { return *state_; }
  const std::shared_ptr<NativeMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::ScrollView>& scroll() const { return scroll_; }
  const std::shared_ptr<NativeFlippedView>& content() const { return content_; }
  std::shared_ptr<NativeMenuRow> control(const std::string& key) const { return find(controls_, key); }
  std::shared_ptr<ui::TextField> label(const std::string& key) const { return find(labels_, key); }
  std::shared_ptr<NativeMenuSeparator> rule(const std::string& key) const { return find(separators_, key); }
  std::shared_ptr<NativeFlippedView> section(const std::string& key) const { return find(sections_, key); }
  std::shared_ptr<NativeLoaderSpinner> spinner(const std::string& key) const { return find(spinners_, key); }
  double contentHeight() const { return contentHeight_; }
  int passes() const { return passes_; }

 private:
  using Action = void (*)(DomainSpecificOptionsState&, const std::string&);
  // The frames of `content`'s subviews before a pass that changed the open
  // pane, and the pane that was open.
  struct Slide {
    std::vector<std::pair<std::shared_ptr<ui::View>, ui::Rect>> before;
    std::shared_ptr<ui::View> closing;
  };

  template <typename V>
  static std::shared_ptr<V> find(const std::map<std::string, std::shared_ptr<V>>& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }

  void modelPass() override { update(); }
  void didDisconnect() override { shownDropdown_.reset(); }
  void update();
  void finish();
  void slide(Slide slide);
  void prune(const std::shared_ptr<ui::View>& closing);

  // ---- the blocks of a pass ----
  void header(const NativeSiteControlContext& context);
  void adBlocking(const NativeSiteControlContext& context);
  void permission(const std::string& kind);
  void deviceRows();
  void clearData();
  void certificatePane();

  // ---- placement ----
  // `action` gets the model and `argument` when the row is activated.
  std::shared_ptr<NativeMenuRow> row(const std::string& key, const std::string& title, const std::string& icon,
                                     double height, Action action = nullptr, std::string argument = {});
  void textLabel(const std::string& key, const std::string& text, const ui::Color& color, double x, double width,
                 bool selectable);
  void separator(const std::string& key);
  void disclosure(const std::string& key, const std::string& title, const std::string& icon,
                  const std::function<void()>& children);
  void spinnerIn(const std::string& key, const std::shared_ptr<NativeMenuRow>& row, bool shown);
  void place(const std::shared_ptr<ui::View>& view);

  std::shared_ptr<DomainSpecificOptionsState> state_;
  std::shared_ptr<NativeMenuPanel> panel_ = std::make_shared<NativeMenuPanel>();
  std::shared_ptr<ui::ScrollView> scroll_ = std::make_shared<ui::ScrollView>();
  std::shared_ptr<NativeFlippedView> content_ = std::make_shared<NativeFlippedView>();
  std::map<std::string, std::shared_ptr<NativeMenuRow>> controls_;
  std::map<std::string, std::shared_ptr<ui::TextField>> labels_;
  std::map<std::string, std::shared_ptr<NativeMenuSeparator>> separators_;
  std::map<std::string, std::shared_ptr<NativeFlippedView>> sections_;
  std::map<std::string, std::shared_ptr<NativeLoaderSpinner>> spinners_;
  std::shared_ptr<ui::View> parent_;
  double sectionTop_ = 0;
  // Outer: whether a pass recorded it since present(); inner: the open pane.
  std::optional<std::optional<std::string>> shownDropdown_;
  double resizesUntil_ = 0;
  std::optional<Slide> pendingSlide_;
  std::set<std::string> used_;
  std::vector<std::shared_ptr<NativeMenuRow>> passRows_;
  double y_ = 0;
  double contentHeight_ = 0;
  int passes_ = 0;
};

}  // namespace tamsel_ui
