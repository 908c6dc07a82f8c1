#pragma once
// Prompt panels: small floating dialogs, any number at once, each with its
// id (1, 2, 3 … per process, never reused), a title, up to 16 fields and up to
// 6 buttons. Every button press becomes a `button` event carrying the value
// of every field; the panel never closes or changes on a press, the host
// answers with an update or a hide. A press by click or Return counts only
// once the question has shown, unchanged, for half a second; Escape is
// never held back. A prompt takes the keyboard only when the
// user clicks one of its editable fields.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/fillsheet/mac/addon.hpp"
#include "addons/fillsheet/mac/shared.hpp"
#include "platform/ui/controls/progress_indicator.hpp"
#include "platform/ui/controls/secure_text_field.hpp"
#include "platform/ui/controls/text_field.hpp"

namespace fillsheet {

// Editable fields take the first click of an inactive panel; here every
// click reaches them, so they differ from their bases in name only.
class AFPromptTextField : public ui::TextField {
 public:
  using ui::TextField::TextField;
  std::string className() const override { return "AFPromptTextField"; }
};

class AFPromptSecureField : public ui::SecureTextField {
 public:
  using ui::SecureTextField::SecureTextField;
  std::string className() const override { return "AFPromptSecureField"; }
};

struct PromptFieldViews {
  std::u16string id;
  std::shared_ptr<ui::View> control;
};

class AFPromptController : public AFPanelHost, public ui::TextFieldDelegate {
 public:
  AFPromptController(int32_t promptId, const std::shared_ptr<ui::Window>& parent, std::shared_ptr<EventSink> sink);
  // Builds the views (they reach the controller weakly, so not in the constructor).
  static std::shared_ptr<AFPromptController> make(int32_t promptId, const std::shared_ptr<ui::Window>& parent,
                                                  const PromptOptions& options, std::shared_ptr<EventSink> sink);

  void present();
  std::shared_ptr<ui::View> controlForField(const PromptField& field);
  void setFields(const std::vector<PromptField>& fields);
  std::optional<std::u16string> focusedFieldId() const;
  void setButtons(const std::vector<PromptButton>& buttons);
  void styleDestructiveButton(AFButton& button);
  double buttonsWidth() const;
  void layoutPanel();
  void applyUpdate(const PromptUpdate& update);
  void setBusy(bool busy);
  bool doCommandBySelector(ui::TextField& control, const std::string& selector) override;
  void pressCancelButton();
  void buttonClicked(const std::u16string& buttonId);
  void stopSpinner();
  int32_t promptId() const { return promptId_; }

 protected:
  void sendClosedEvent() override;
  void closedItself() override;

 private:
  void build(const PromptOptions& options);
  std::shared_ptr<AFFlippedView> root_;
  std::shared_ptr<ui::TextField> title_;
  std::shared_ptr<ui::TextField> error_;
  std::shared_ptr<ui::ProgressIndicator> spinner_;
  std::vector<PromptFieldViews> fields_;
  std::vector<std::shared_ptr<AFButton>> leadingButtons_;
  std::vector<std::shared_ptr<AFButton>> trailingButtons_;
  bool busy_ = false;
  int32_t promptId_;
  // What the question shows, to tell an update that changes it.
  std::u16string shownTitle_;
  std::vector<PromptField> shownFields_;
  std::vector<PromptButton> shownButtons_;
  AFPressGuard pressGuard_;
  bool escaping_ = false;
};

// Every open prompt by id.
std::map<int32_t, std::shared_ptr<AFPromptController>>& Prompts();
int32_t ShowPrompt(const std::shared_ptr<ui::Window>& window, const PromptOptions& options,
                   std::shared_ptr<EventSink> sink);
void UpdatePrompt(int32_t id, const PromptUpdate& update);
void HidePrompt(int32_t id);
void HideAllPrompts();

}  // namespace fillsheet
