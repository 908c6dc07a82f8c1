#include "TamselUI/surfaces/permissions-dialog/PermissionsDialogState.hpp"

#include <glib.h>

#include <cmath>
#include <cstddef>

#include "common/text/utf16.hpp"
#include "common/text/utf8.hpp"
#include "platform/ui/text_layout.hpp"

namespace tamsel_ui {

namespace {

using Action = PermissionsDialogState::Action;

constexpr std::string_view kQuote = "\"";

std::string inQuotes(std::string_view name) { return std::string(kQuote) + std::string(name) + std::string(kQuote); }

// The text with its first character (one grapheme cluster) in lower case by
// the Unicode mapping, the rest unchanged.
std::string lowercasingFirst(const std::string& text) {
  if (text.empty() || !utf8::valid(text)) return text;
  std::u16string units = utf16::from_utf8(text);
  // The first unit past the first character: the first whose character
  // starts after 0. Halving the range keeps a character of any length (a
  // letter with thousands of marks) from costing time quadratic in it.
  std::size_t inside = 0, end = units.size();
  while (end - inside > 1) {
    const std::size_t middle = inside + (end - inside) / 2;
    if (ui::composedCharacterStart(units, middle) == 0)
      inside = middle;
    else
      end = middle;
  }
  std::string first = utf16::to_utf8(std::u16string_view(units).substr(0, end));
  char* lowered = g_utf8_strdown(first.data(), static_cast<gssize>(first.size()));
  std::string out = lowered ? lowered : first;
  g_free(lowered);
  return out + text.substr(first.size());
}

}  // namespace

// ---- the model ---------------------------------------------------------------

std::string_view PermissionsDialogState::rawValue(Action action) {
  switch (action) {
    case Action::accept: return "accept";
    case Action::reject: return "reject";
    case Action::rememberAllow: return "rememberAllow";
    case Action::rememberDeny: return "rememberDeny";
    case Action::useTamsel: return "useTamsel";
    case Action::keepBoth: return "keepBoth";
    case Action::addAnyway: return "addAnyway";
  }
  return {};
}

std::optional<Action> PermissionsDialogState::action(std::string_view raw) {
  for (Action a : {Action::accept, Action::reject, Action::rememberAllow, Action::rememberDeny, Action::useTamsel,
                   Action::keepBoth, Action::addAnyway})
    if (rawValue(a) == raw) return a;
  return std::nullopt;
}

std::shared_ptr<PermissionsDialogState> PermissionsDialogState::make(std::shared_ptr<NativeBridge> bridge,
                                                                     dispatch::MainQueue& queue,
                                                                     dispatch::BackgroundPool& pool) {
  return std::make_shared<PermissionsDialogState>(std::move(bridge), queue, pool);
}

PermissionsDialogState::PermissionsDialogState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue,
                                               dispatch::BackgroundPool& pool)
    : images_(bridge, kRetainedIconBytes, queue, pool), bridge_(std::move(bridge)), queue_(queue) {}

void PermissionsDialogState::connect() {
  std::weak_ptr<PermissionsDialogState> weak = weak_from_this();
  const auto& scope = bridge_->scope();
  std::vector<dispatch::Cancellable> next;
  // A late-arriving icon redraws the prompt.
  next.push_back(ui::forwardChanges(images(), weak));
  next.push_back(
      bridge_->subscribe("ui.permissionPrompt", scope.windowId + ":" + scope.layerId, [weak](const NativeValue& value) {
        if (auto self = weak.lock()) self->receive(value);
      }));
  subscriptions_ = std::move(next);
}

void PermissionsDialogState::disconnect() {
  subscriptions_.clear();
  images().suspend();
  context = std::nullopt;
}

void PermissionsDialogState::receive(const NativeValue& value) {
  auto decoded = value["context"].decode<NativePermissionPromptContext>();
  std::optional<NativePermissionPromptContext> next;
  if (decoded.ok()) next = std::move(*decoded);
  const auto& current = context.get();
  bool newQuestion = current.has_value() != next.has_value() || (current && current->generation != next->generation);
  if (newQuestion) {
    remember = false;
    addingAnyway = false;
    expandedWarnings = std::set<std::int64_t>{};
  }
  // The same generation may carry other texts, answers or icons: a question
  // that changes under the pointer is a new one to the user's eye, so the
  // guard starts again (only the page address, which nothing shows, may change
  // freely).
  if (newQuestion || (current && next && !showsTheSame(*current, *next)))
    allowsKeyboardAfter_ = uptime() + kKeyboardGuardSeconds;
  std::vector<std::string> icon;
  if (next && next->extensionIconUrl) icon.push_back(*next->extensionIconUrl);
  context = std::move(next);
  images().load(icon, kIconPixels);
}

bool PermissionsDialogState::showsTheSame(const NativePermissionPromptContext& shown,
                                          NativePermissionPromptContext next) {
  next.pageUrl = shown.pageUrl;
  return next == shown;
}

void PermissionsDialogState::toggleWarning(std::int64_t index) {
  auto expanded = expandedWarnings.get();
  if (!expanded.erase(index)) expanded.insert(index);
  expandedWarnings = std::move(expanded);
}

bool PermissionsDialogState::isExtension() const { return context.get() && context.get()->extensionName; }

bool PermissionsDialogState::hasHandOff() const {
  return context.get() && context.get()->adBlockerHandOff && !addingAnyway.get();
}

PermissionsDialogState::Kind PermissionsDialogState::kind() const {
  const auto& c = context.get();
  if (!c) return Kind::none;
  if (hasHandOff()) return Kind::handOff;
  if (c->uninstall) return Kind::uninstall;
  if (c->unsupported == true) return Kind::unsupported;
  if (isExtension()) return c->requestsAdditionalPermissions == true ? Kind::extraAccess : Kind::install;
  return Kind::site;
}

std::string PermissionsDialogState::title() const {
  const auto& c = context.get();
  std::string name = c ? c->extensionName.value_or("") : "";
  switch (kind()) {
    case Kind::none: return "";
    case Kind::handOff:
      return c->adBlockerHandOff->tamselBlockerOn ? "Tamsel already blocks ads" : "Use Tamsel's ad blocker?";
    case Kind::uninstall: return "Delete " + inQuotes(name) + "?";
    case Kind::unsupported: return name + " is not supported yet";
    case Kind::extraAccess: return inQuotes(name) + " wants more access";
    case Kind::install: return "Add " + inQuotes(name) + " to Tamsel?";
    case Kind::site: {
      std::string asking = c->requestingName.value_or(c->domain.value_or("This site"));
      return inQuotes(asking) + " wants to " + lowercasingFirst(c->message.value_or(""));
    }
  }
  return "";
}

std::optional<std::string> PermissionsDialogState::description() const {
  const auto& c = context.get();
  bool noWarnings = c && (!c->warnings || c->warnings->empty());
  switch (kind()) {
    case Kind::none:
    case Kind::site: return std::nullopt;
    case Kind::handOff: {
      const auto& handOff = *c->adBlockerHandOff;
      if (handOff.moment == "install") return "Use the built-in blocker or add " + handOff.extension.name + ".";
      return "Switching turns off " + handOff.extension.name + ". You can turn it back on in Settings.";
    }
    case Kind::uninstall:
      if (c->uninstall->triggeringExtensionName)
        return inQuotes(*c->uninstall->triggeringExtensionName) +
               " wants to delete this extension. This will uninstall it and delete its data.";
      return "This will uninstall the extension and delete its data.";
    case Kind::unsupported: return c->message.value_or("This extension is not currently compatible with Tamsel.");
    case Kind::extraAccess: return noWarnings ? "It doesn't ask for any extra permissions." : "It would be able to:";
    case Kind::install: return noWarnings ? "It doesn't ask for any extra permissions." : "It can:";
  }
  return std::nullopt;
}

std::vector<std::pair<Action, std::string>> PermissionsDialogState::actions() const {
  const auto& c = context.get();
  switch (kind()) {
    case Kind::none: return {};
    case Kind::handOff: {
      const auto& handOff = *c->adBlockerHandOff;
      if (handOff.moment == "install") return {{Action::addAnyway, "Add anyway"}, {Action::useTamsel, "Use Tamsel"}};
      return {{Action::keepBoth, handOff.tamselBlockerOn ? "Keep both" : "Keep " + handOff.extension.name},
              {Action::useTamsel, "Use Tamsel"}};
    }
    case Kind::uninstall: return {{Action::reject, "Cancel"}, {Action::accept, "Delete"}};
    case Kind::unsupported: return {{Action::reject, "OK"}};
    case Kind::extraAccess: return {{Action::reject, "Don't Allow"}, {Action::accept, "Allow"}};
    case Kind::install: return {{Action::reject, "Cancel"}, {Action::accept, "Add to Tamsel"}};
    case Kind::site: {
      std::vector<std::pair<Action, std::string>> out{{Action::accept, "Allow"}, {Action::reject, "Don't Allow"}};
      if (c->persistType == "always-allow") out.emplace_back(Action::rememberAllow, "Always allow");
      if (c->persistType == "always-deny") out.emplace_back(Action::rememberDeny, "Always deny");
      return out;
    }
  }
  return {};
}

std::optional<Action> PermissionsDialogState::defaultAction() const {
  const auto& c = context.get();
  if (!c) return std::nullopt;
  // Return alone never deletes, not even behind a hand-off.
  if (c->uninstall) return std::nullopt;
  if (hasHandOff()) return Action::useTamsel;
  if (c->unsupported == true) return Action::reject;
  return Action::accept;
}

bool PermissionsDialogState::showsWarnings() const {
  const auto& c = context.get();
  return isExtension() && !hasHandOff() && !c->uninstall && c->unsupported != true;
}

void PermissionsDialogState::perform(Action action) {
  const auto& c = context.get();
  if (!c) return;
  switch (action) {
    case Action::addAnyway:
      allowsKeyboardAfter_ = uptime() + kKeyboardGuardSeconds;
      addingAnyway = true;
      return;
    case Action::useTamsel:
    case Action::keepBoth:
      bridge_->command("extensions", "answerAdBlockerHandOff",
                       NativeObject{{"choice", action == Action::useTamsel ? "use-tamsel" : "keep-both"}});
      return;
    case Action::accept:
    case Action::reject:
    case Action::rememberAllow:
    case Action::rememberDeny: {
      bool accepted = action == Action::accept || action == Action::rememberAllow;
      bool remembered = action == Action::rememberAllow || action == Action::rememberDeny || remember.get();
      bridge_->command("ui", "answerPermissionPrompt",
                       NativeObject{{"generation", c->generation}, {"accepted", accepted}, {"remember", remembered}});
      return;
    }
  }
}

void PermissionsDialogState::cancel() {
  if (hasHandOff() && context.get()->adBlockerHandOff->moment == "installed")
    perform(Action::keepBoth);
  else
    perform(Action::reject);
}

NativeValue PermissionsDialogState::reloadState() const {
  NativeArray expanded;
  for (std::int64_t i : expandedWarnings.get()) expanded.emplace_back(i);
  return NativeObject{{"generation", context.get() ? context.get()->generation : -1.0},
                      {"remember", remember.get()},
                      {"addingAnyway", addingAnyway.get()},
                      {"expanded", std::move(expanded)}};
}

void PermissionsDialogState::restore(const NativeValue& state) {
  const auto& c = context.get();
  auto generation = state["generation"].number();
  // Only the question it was saved for.
  if (generation ? !c || c->generation != *generation : c.has_value()) return;
  remember = state["remember"].boolean() == true;
  addingAnyway = state["addingAnyway"].boolean() == true;
  std::set<std::int64_t> expanded;
  for (const auto& entry : state["expanded"].array()) {
    auto n = entry.number();
    if (!n || !std::isfinite(*n)) continue;
    double whole = std::trunc(*n);
    // Beyond the integer range the conversion would be undefined.
    if (whole < -0x1p63 || whole >= 0x1p63) continue;
    expanded.insert(static_cast<std::int64_t>(whole));
  }
  expandedWarnings = std::move(expanded);
}

}  // namespace tamsel_ui
