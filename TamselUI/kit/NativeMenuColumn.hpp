#pragma once
// The column of the main menu and its flyouts: a rounded panel with a
// vertically scrolling column inside, filled top to bottom in passes (reset,
// declare, finish). Views are reused by key from one pass to the next.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeViewSet.hpp"
#include "TamselUI/kit/controls/NativeMenuPanel.hpp"
#include "TamselUI/kit/controls/NativeMenuRow.hpp"
#include "platform/ui/controls/scroll_view.hpp"

namespace tamsel_ui {

// A one-line section label.
class NativeMenuLabel : public NativeFlippedView {
 public:
  explicit NativeMenuLabel(std::string text);
  std::string className() const override { return "NativeMenuLabel"; }
  const std::string& text() const { return text_; }
  const ui::Color& color() const { return color_; }
  void setColor(ui::Color color);
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 private:
  std::string text_;
  ui::Color color_;
};

// Wrapped secondary text.
class NativeMenuNote : public NativeFlippedView {
 public:
  explicit NativeMenuNote(std::string text);
  std::string className() const override { return "NativeMenuNote"; }
  const std::string& text() const { return text_; }
  const ui::Color& color() const { return color_; }
  void setColor(ui::Color color);
  double height(double width) const;
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;

 private:
  ui::AttributedString attributed() const;
  std::string text_;
  ui::Color color_;
};

// A one-point rule in the border colour.
class NativeMenuSeparator : public NativeFlippedView {
 public:
  explicit NativeMenuSeparator(ui::Rect frame = {}) : NativeFlippedView(frame) {}
  std::string className() const override { return "NativeMenuSeparator"; }
  void draw(ui::GraphicsContext& context, const ui::Rect& dirty) override;
};

// A menu's scrolling list: no background, border or automatic insets, and
// an overlay scroller that shows only while the content is taller.
std::shared_ptr<ui::ScrollView> nativeMenuScrollView();

class NativeMenuColumn : public NativeMenuPanel {
 public:
  // Builds a column with its scroll view in place.
  static std::shared_ptr<NativeMenuColumn> make(ui::Rect frame = {});
  explicit NativeMenuColumn(ui::Rect frame = {});
  std::string className() const override { return "NativeMenuColumn"; }

  void reset(double width = 236);
  void removeAll();
  std::shared_ptr<NativeMenuRow> row(
      const std::string& title, std::optional<std::string> icon = std::nullopt,
      std::optional<std::string> subtitle = std::nullopt, double height = 30, std::function<void()> action = [] {});
  // A custom row of a NativeMenuRow subclass.
  template <class Row, class Make>
  std::shared_ptr<Row> row(const std::string& id, double height, Make&& make) {
    auto r = views().template view<Row>(id, std::forward<Make>(make));
    placeRow(r, height);
    return r;
  }
  void gap(double amount) { contentHeight_ += amount; }
  // Grows the last row placed by what its kept host ends need
  // (NativeMenuRow::keptEndsExtraHeight), moving what follows down.
  void fitKeptEnds(const std::shared_ptr<NativeMenuRow>& r);
  void separator(double margin = 6);
  void label(const std::string& text, double height = 26, std::optional<ui::Color> color = std::nullopt);
  void note(const std::string& text, std::optional<ui::Color> color = std::nullopt);
  template <class View, class Make>
  std::shared_ptr<View> control(const std::string& id, double height, Make&& make, double inset = 12) {
    auto v = views().template view<View>(id, std::forward<Make>(make));
    v->setFrame({inset, contentHeight_, panelWidth_ - 2 - 2 * inset, height});
    contentHeight_ += height;
    return v;
  }
  void finish(double maxHeight);
  void resize(double maxHeight);

  const std::vector<std::shared_ptr<NativeMenuRow>>& menuRows() const { return menuRows_; }
  double contentHeight() const { return contentHeight_; }
  double panelWidth() const { return panelWidth_; }
  const std::shared_ptr<NativeFlippedView>& content() const { return content_; }
  const std::shared_ptr<ui::ScrollView>& scroll() const { return scroll_; }

 private:
  NativeViewSet& views();
  void placeRow(const std::shared_ptr<NativeMenuRow>& r, double height);

  std::shared_ptr<NativeFlippedView> content_ = std::make_shared<NativeFlippedView>();
  std::shared_ptr<ui::ScrollView> scroll_;
  std::vector<std::shared_ptr<NativeMenuRow>> menuRows_;
  double contentHeight_ = 6;
  double panelWidth_ = 236;
  std::optional<NativeViewSet> views_;
};

}  // namespace tamsel_ui
