#include "TamselUI/surfaces/browser-action-list/NativeRoute_ui_browser_action_list.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/SettingsOutsidePages.hpp"
#include "TamselUI/kit/controls/NativeTextDrawing.hpp"
#include "common/text/base64.hpp"
#include "platform/ui/image_codec.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

// ---- the surface -------------------------------------------------------------

NativeRoute_ui_browser_action_list::NativeRoute_ui_browser_action_list(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge), extensions_(ExtensionsState::make(bridge)), tabs_(TabsState::make(bridge)) {
  drawFrom(extensions_);
}

std::function<void()> NativeRoute_ui_browser_action_list::bound(
    std::function<void(NativeRoute_ui_browser_action_list&)> action) {
  std::weak_ptr<NativeRoute_ui_browser_action_list> weak =
      std::static_pointer_cast<NativeRoute_ui_browser_action_list>(sharedView());
  return [weak, action = std::move(action)] {
    if (auto self = weak.lock()) action(*self);
  };
}

void NativeRoute_ui_browser_action_list::loadView() {
  setAccessibilityLabel("Extensions");
  panel_->setAccessibilityLabel("Extensions");
  scroll_->setDocumentView(content_);
  addSubview(panel_);
  panel_->addSubview(scroll_);
  footer_->setOnActivate(
      bound([](auto& self) { self.open(SettingsOutsidePages::extensionStore() + "/category/extensions"); }));
  footerRule_->setAlphaValue(0.6);
  panel_->addSubview(footerRule_);
  panel_->addSubview(footer_);
  views_ = std::make_unique<NativeViewSet>(content_);
  setOnEscape([weak = std::weak_ptr<NativeRoute_ui_browser_action_list>(
                   std::static_pointer_cast<NativeRoute_ui_browser_action_list>(sharedView()))] {
    auto self = weak.lock();
    return self && self->escape();
  });
}

std::shared_ptr<ui::View> NativeRoute_ui_browser_action_list::keyed(const std::string& key) const {
  auto it = views_->views().find(key);
  return it == views_->views().end() ? nullptr : it->second;
}

void NativeRoute_ui_browser_action_list::dismiss() {
  NativeModelSurface::dismiss();
  views_->removeAll();
  setRows({});
}

// The change notification comes before the change: the rebuild runs on a
// later turn, once for any number of changes in this one.

void NativeRoute_ui_browser_action_list::open(const std::string& url) {
  tabs_->openURL(url, "menu");
  bridge()->command("ui", "setExtensionMenuTransient", {{"transientUi", nullptr}, {"dismiss", true}});
}

bool NativeRoute_ui_browser_action_list::escape() {
  if (extensions_->transient.get()["kind"].string() == "remove-dialog") {
    extensions_->dismissDialog(false);
    return true;
  }
  if (selectedMenu_) {
    selectedMenu_.reset();
    rebuild();
    return true;
  }
  return false;
}

void NativeRoute_ui_browser_action_list::label(const std::string& text, double height, ui::FontWeight weight) {
  auto field = views_->view<ui::TextField>("label:" + text, [&] { return nativeLabel(text, 12, weight); });
  field->setFrame({6, contentHeight_ + 6, 256, height});
  contentHeight_ += height + 12;
}

std::shared_ptr<NativeMenuRow> NativeRoute_ui_browser_action_list::row(
    const std::string& key, const std::string& title, const char* icon,
    std::function<void(NativeRoute_ui_browser_action_list&)> action) {
  auto made = views_->view<NativeMenuRow>(key, [&] { return NativeMenuRow::make(title); });
  made->reuse(title, std::nullopt, icon ? NativeIcons::image(icon) : nullptr, bound(std::move(action)));
  made->setFrame({0, contentHeight_, 268, 32});
  contentHeight_ += 32;
  building_.push_back(made);
  return made;
}

void NativeRoute_ui_browser_action_list::rebuild() {
  using Self = NativeRoute_ui_browser_action_list;
  views_->begin();
  building_.clear();
  contentHeight_ = 6;
  bool showsFooter = false;
  auto& state = *extensions_;
  if (const auto& error = state.error.get()) label(*error, 36, ui::FontWeight::regular);

  const NativeValue transient = state.transient.get();
  const auto kind = transient["kind"].string();
  const auto actions = state.actions();
  const auto dialogId = transient["extensionId"].string();
  auto item = [&](const std::string& id) -> const NativeExtensionToolbarSnapshotActionsItem* {
    auto it = std::ranges::find(actions, id, &NativeExtensionToolbarSnapshotActionsItem::id);
    return it == actions.end() ? nullptr : &*it;
  };
  const NativeExtensionToolbarSnapshotActionsItem* menuItem = selectedMenu_ ? item(*selectedMenu_) : nullptr;

  if (kind == "install-toast") {
    label(transient["extensionName"].string().value_or("Extension") + " has been added to Tamsel", 40,
          ui::FontWeight::medium);
    label("Manage your extensions by clicking Extensions in the toolbar.", 36, ui::FontWeight::regular);
    row("done", "Done", "check", [](Self& self) { self.extensions_->dismissDialog(true); });
  } else if (kind == "remove-dialog" && dialogId) {
    const auto* target = item(*dialogId);
    label("Remove " + (target ? target->name : std::string("this extension")) + "?", 36, ui::FontWeight::medium);
    row("report", "Report abuse", "shield-check", [](Self& self) {
      self.extensions_->reportAbuse = !self.extensions_->reportAbuse;
      self.rebuild();
    })->setAccessory(NativeMenuRow::Accessory::check(state.reportAbuse));
    row("cancel", "Cancel", nullptr, [](Self& self) { self.extensions_->dismissDialog(false); });
    row("confirm-remove", state.busy.get() ? "Removing…" : "Remove from Tamsel", "trash", [id = *dialogId](Self& self) {
      self.selectedMenu_.reset();
      self.extensions_->remove(id);
    })->setEnabled(!state.busy.get());
  } else if (menuItem) {
    const std::string id = menuItem->id;
    row("back", menuItem->name, "chevron-left", [](Self& self) {
      self.selectedMenu_.reset();
      self.rebuild();
    });
    bool pinned = state.toolbar.get() && std::ranges::find(state.toolbar.get()->pinnedExtensionIds, id) !=
                                             state.toolbar.get()->pinnedExtensionIds.end();
    row("pin", pinned ? "Unpin from toolbar" : "Pin to toolbar", "pin", [id](Self& self) {
      self.extensions_->togglePin(id);
      self.selectedMenu_.reset();
      self.rebuild();
    });
    row("manage", "Manage extensions", "settings", [](Self& self) { self.open("tamsel://settings/extensions"); });
    row("remove", "Remove from Tamsel", "trash", [id](Self& self) { self.extensions_->showRemove(id); });
  } else {
    label("Extensions", 20, ui::FontWeight::medium);
    contentHeight_ += 2;
    if (state.toolbar.get() && state.toolbar.get()->reloadRequired) {
      label("To apply your updated settings to this site, reload this page", 36, ui::FontWeight::regular);
      row("reload", "Reload", "refresh", [](Self& self) { self.extensions_->reloadForSiteAccess(); });
    } else {
      for (const auto& action : actions) {
        if (!action.requestsAccess) continue;
        label(action.name + " wants access to this site", 30, ui::FontWeight::regular);
        row("allow:" + action.id, "Allow", "check",
            [id = action.id](Self& self) { self.extensions_->answerAccess(id, true); });
        row("dismiss:" + action.id, "Dismiss", "x",
            [id = action.id](Self& self) { self.extensions_->answerAccess(id, false); });
      }
    }
    if (!state.toolbar.get())
      label("Loading extensions…", 20, ui::FontWeight::regular);
    else if (actions.empty())
      label("No extensions yet. Add one from the Chrome Web Store.", 36, ui::FontWeight::regular);
    for (const auto& action : actions) {
      auto made = views_->view<ExtensionActionRow>("action:" + action.id, [] { return ExtensionActionRow::make(); });
      std::function<void(Self&)> activate = [](Self&) {};
      if (action.enabled) activate = [id = action.id](Self& self) { self.extensions_->activate(id, false); };
      made->reuse(action.name, std::nullopt, nullptr, bound(std::move(activate)));
      made->setOnContextMenu(bound([id = action.id](Self& self) { self.extensions_->activate(id, true); }));
      auto icon = state.icons->find(action.id);
      made->setIcon(icon == state.icons->end() ? nullptr : icon->second);
      made->setShowsInitial(state.iconsKnown.get());
      made->setBadge(ExtensionActionRow::Badge::of(action));
      made->setActionEnabled(action.enabled);
      made->setToolTip(action.title.empty() ? action.name : action.title);
      made->setFrame({2, contentHeight_, 264, 36});
      contentHeight_ += 38;
      made->menuButton()->setOnActivate(bound([id = action.id](Self& self) {
        self.selectedMenu_ = id;
        self.rebuild();
      }));
      made->menuButton()->setAccessibilityLabel("Actions for " + action.name);
      building_.push_back(made);
      building_.push_back(made->menuButton());
    }
    building_.push_back(footer_);
    showsFooter = true;
  }

  views_->end();
  setRows(std::exchange(building_, {}));
  footer_->setHidden(!showsFooter);
  footerRule_->setHidden(!showsFooter);
  contentHeight_ += 6;
  content_->setFrame({0, 0, 268, contentHeight_});

  double cap = 860;
  if (auto w = window(); w && w->contentView()) cap = std::max(w->contentView()->bounds().height() - 40, 100.0);
  double height = std::min(contentHeight_ + 20 + (showsFooter ? 45 : 0), cap);
  reportSize({kWidth, height});
  setNeedsLayout(true);
}

void NativeRoute_ui_browser_action_list::layout() {
  NativeMenuSurface::layout();
  double panelHeight = std::max(bounds().height() - 20, 1.0);
  panel_->setFrame({10, 8, 280, panelHeight});
  double list = footer_->isHidden() ? panelHeight : panelHeight - 45;
  scroll_->setFrame({6, 0, 268, std::max(list, 1.0)});
  footerRule_->setFrame({1, list, 278, 1});
  footer_->setFrame({8, list + 9, 264, 28});
}

}  // namespace tamsel_ui
