#pragma once
// The pairing-code panel: at most one per process, a floating panel asking
// for a six-digit code in six boxes. A complete code is reported once with
// `submit`; the host moves the panel through enter-code, verifying,
// choose-replace and unavailable, and the user gives up with `cancel` or
// answers the replace question with `done`. Unlike a prompt it takes the
// keyboard when shown, and takes it back once per code entry when the
// application is left without a key window before a digit is typed.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/fillsheet/mac/addon.hpp"
#include "addons/fillsheet/mac/shared.hpp"
#include "platform/ui/controls/progress_indicator.hpp"
#include "platform/ui/controls/text_field.hpp"

namespace fillsheet {

// A digit box: a click selects its digit, so the next key replaces it.
class AFDigitField : public ui::TextField {
 public:
  using ui::TextField::TextField;
  std::string className() const override { return "AFDigitField"; }
  void mouseDown(const ui::Event& e) override;
};

class AFPairingController : public AFPanelHost, public ui::TextFieldDelegate {
 public:
  AFPairingController(const std::shared_ptr<ui::Window>& parent, std::shared_ptr<EventSink> sink);
  // Builds the views (they reach the controller weakly, so not in the constructor).
  static std::shared_ptr<AFPairingController> make(const std::shared_ptr<ui::Window>& parent,
                                                   const PairingOptions& options, std::shared_ptr<EventSink> sink);

  void present();
  void applyState(const PairingState& state);
  void layoutPanel();
  void windowDidResignKey(ui::Window& window) override;
  void takeKeyboardBack();
  void focusBox(std::size_t index);
  std::u16string currentCode() const;
  void submitIfComplete();
  void controlTextDidChange(ui::TextField& control) override;
  bool doCommandBySelector(ui::TextField& control, const std::string& selector) override;
  void sendCancel();
  void sendDoneWithReplace(bool replace);
  void escapePressed();
  void stopSpinner();

 protected:
  void sendClosedEvent() override;
  void closedItself() override;

 private:
  void build(const PairingOptions& options);
  // The index of a box, or none for another control.
  std::optional<std::size_t> boxIndex(const ui::TextField& control) const;
  std::shared_ptr<AFFlippedView> root_;
  std::shared_ptr<ui::TextField> title_;
  std::vector<std::shared_ptr<AFDigitField>> boxes_;
  std::shared_ptr<ui::TextField> detail_;
  std::shared_ptr<AFButton> checkbox_;
  std::shared_ptr<AFButton> doneButton_;
  std::shared_ptr<AFButton> closeButton_;
  std::shared_ptr<ui::ProgressIndicator> spinner_;
  std::optional<std::u16string> lastSubmitted_;
  PairingStateKind kind_ = PairingStateKind::enterCode;
  bool hasKind_ = false;
  bool tookKeyboardBack_ = false;
};

// The one open pairing panel.
std::shared_ptr<AFPairingController>& gPairing();
void ShowPairing(const std::shared_ptr<ui::Window>& window, const PairingOptions& options,
                 std::shared_ptr<EventSink> sink);
void UpdatePairing(const PairingState& state);
void HidePairing();

}  // namespace fillsheet
