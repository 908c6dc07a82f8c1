#pragma once
// What every fillsheet panel shares: the per-panel event channel to the
// host's JavaScript (EventSink, PanelEvent), the borderless non-activating
// panel (AFPanel), the controller base class that attaches a panel to the
// host's browser window, stacks floating panels in its top-right corner and
// runs the two closing paths (AFPanelHost), and the placement, background,
// icon, text and accessibility helpers. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/progress_indicator.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/notification_center.hpp"
#include "platform/ui/window.hpp"

namespace fillsheet {

// Icon of one dropdown row, by ordinal.
enum class Icon : int32_t {
  none = 0,
  key,
  passkey,
  securityKey,
  newPassword,
  person,
  location,
  creditcard,
  settings,
  passwordsApp,
  thisApp,
};

// One event for `onEvent`: its `type`, then its own properties in order.
// Strings are UTF-16 code units, handed over exactly.
struct PanelEvent {
  // A plain object of string properties, set in order (a later duplicate
  // name wins).
  using Properties = std::vector<std::pair<std::u16string, std::u16string>>;
  using Value = std::variant<std::nullptr_t, bool, std::u16string, Properties>;
  std::string type;
  std::vector<std::pair<std::string, Value>> fields;

  static PanelEvent withId(std::string type, std::optional<std::u16string> id);
  bool operator==(const PanelEvent&) const = default;
};

// The channel of one panel. Events queued before Finish are still
// delivered; Cancel (and destruction while open) drops them. Delivery
// happens in a later turn of the host's loop, never inside the call that sent.
class EventSink {
 public:
  struct Queued {
    PanelEvent event;
    // Shared with the sink, so a queued event sees a later cancellation even
    // once the sink is gone.
    std::shared_ptr<bool> cancelled;
  };
  // Where queued events go: Node-API's thread-safe function in the addon
  // (shared_node.cpp), the main queue in the C++ tests.
  class Channel {
   public:
    virtual ~Channel() = default;
    // Non-blocking. False when refused: the event is then lost, unreported.
    virtual bool queue(std::unique_ptr<Queued> event) = 0;
    // The sink will queue nothing more; what is queued still arrives.
    virtual void release() = 0;
  };

  explicit EventSink(std::unique_ptr<Channel> channel);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  void Send(PanelEvent event);
  void Cancel();
  void Finish();

 private:
  std::unique_ptr<Channel> channel_;
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
  bool released_ = false;
};

// The panel every controller shows: borderless, non-activating, clear,
// shadowed, never main; key only when it allows it. Escape while it is key
// calls onEscape and goes no further.
class AFPanel : public ui::Panel {
 public:
  static std::shared_ptr<AFPanel> panelAllowingKey(bool allowsKey);
  AFPanel();
  bool allowsKey() const { return allowsKey_; }
  void setAllowsKey(bool allowsKey) { allowsKey_ = allowsKey; }
  void setOnEscape(std::function<void()> onEscape) { onEscape_ = std::move(onEscape); }
  bool hasOnEscape() const { return static_cast<bool>(onEscape_); }
  bool canBecomeKeyWindow() const override { return allowsKey_; }
  bool canBecomeMainWindow() const override { return false; }
  bool doCommand(const std::string& selector) override;

 private:
  bool allowsKey_ = false;
  std::function<void()> onEscape_;
};

// A button that acts on the first click, even while the application is
// inactive (every press reaches it here).
class AFButton : public ui::Button {
 public:
  using ui::Button::Button;
  std::string className() const override { return "AFButton"; }
};

// The moment a panel's choices last appeared or changed: a press meant for
// what was under the pointer before (the page, an earlier question) must not
// become an answer, so choices take presses only once they have been on
// screen, unchanged, this long. Measured on the main queue's clock.
class AFPressGuard {
 public:
  static constexpr double kSeconds = 0.5;
  void arm();
  bool elapsed() const;

 private:
  double armedAt_ = 0;
};

// A view with its origin at the top left.
class AFFlippedView : public ui::View {
 public:
  using ui::View::View;
  std::string className() const override { return "AFFlippedView"; }
  bool isFlipped() const override { return true; }
};

// The controller base of every panel. Made with `makeHost`, attached once,
// and taken down by exactly one of the closing paths: `closeItself` (the
// panel closed by itself: the subclass's closing event, queued events still
// delivered) or `close` (the host's JavaScript: nothing sent, queued events
// dropped); destruction tears down like `close`.
class AFPanelHost : public ui::WindowDelegate, public std::enable_shared_from_this<AFPanelHost> {
 public:
  AFPanelHost(const std::shared_ptr<ui::Window>& parent, std::shared_ptr<AFPanel> panel,
              std::shared_ptr<EventSink> sink);
  ~AFPanelHost() override;

  // Constructs a host and makes it its panel's delegate.
  template <typename T, typename... Args>
  static std::shared_ptr<T> makeHost(Args&&... args) {
    auto host = std::make_shared<T>(std::forward<Args>(args)...);
    host->panel()->setDelegate(std::weak_ptr<ui::WindowDelegate>(host));
    return host;
  }

  // Shows the panel as a child window of its parent; floating panels stack
  // in the parent's top-right corner.
  void attachFloating(bool floating);
  void restack();
  void parentClosed();
  void windowWillClose(ui::Window& window) override;
  void closeItself();
  void close();
  void tearDown();

  const std::shared_ptr<AFPanel>& panel() const { return panel_; }
  std::shared_ptr<ui::Window> parent() const { return parent_.lock(); }
  std::shared_ptr<EventSink> sink() const { return sink_; }
  bool isClosed() const { return closed_; }

 protected:
  // Called first by closeItself: the subclass queues its closing event.
  virtual void sendClosedEvent() {}
  // Called last by closeItself: the subclass leaves its registry.
  virtual void closedItself() {}

 private:
  std::vector<ui::NotificationCenter::Token> observers_;
  bool floating_ = false;
  bool closed_ = false;
  std::shared_ptr<AFPanel> panel_;
  std::weak_ptr<ui::Window> parent_;
  std::shared_ptr<EventSink> sink_;
};

// Every host attached as floating, in attach order.
std::vector<std::shared_ptr<AFPanelHost>>& FloatingHosts();
void StackFloatingPanels(const std::shared_ptr<ui::Window>& parent);

// Placement (screen coordinates, y up).
ui::Rect VisibleFrameFor(ui::Rect rect, const ui::Window* window);
ui::Rect AnchorInScreen(const ui::Window* window, const ui::Rect& anchor);

// Background.
bool UsesGlass();
double DropdownCornerRadius();
double FloatingCornerRadius();
void InstallBackground(ui::Panel& panel, const std::shared_ptr<ui::View>& content, double radius);
ui::ImagePtr RoundedMask(double radius);

// The image of a row icon at a point size; none for Icon::none.
ui::ImagePtr ImageForIcon(Icon icon, double pointSize);
// A system symbol with its configuration; "key.fill" when the name is unknown.
ui::ImagePtr SymbolImage(const char* name, double pointSize, std::string accessibilityDescription = {});

// Text.
std::shared_ptr<ui::TextField> SingleLineLabel(const std::optional<std::u16string>& text, const ui::Font& font,
                                               const ui::Color& color);
std::shared_ptr<ui::TextField> WrappingLabel(const std::optional<std::u16string>& text, const ui::Font& font,
                                             const ui::Color& color, int maximumLines);
// The width of the text on one line. With limits (0: none), at most
// `widthLimit`, of the lines that start above `heightLimit` (what a frame
// that high shows), and only that much of the text is laid out.
double TextWidth(const ui::TextField& control, double widthLimit = 0, double heightLimit = 0);
double TextHeight(const ui::TextField& control, double width);
// A check box whose title wraps to `width`.
double TextHeight(const ui::Button& control, double width);
bool SameText(const std::optional<std::u16string>& a, const std::optional<std::u16string>& b);
std::string ToUtf8(const std::u16string& text);

// Spinner and accessibility.
std::shared_ptr<ui::ProgressIndicator> SmallSpinner(const std::string& label);
void SetAccessibilityLabel(ui::View& control, const std::string& label);
void Announce(const std::string& text);

}  // namespace fillsheet
