// The main menu's flyouts: what each section's column holds, row by row, the
// zoom strip of the tools flyout and its nested "Save & share" column. Every
// builder starts from a column that rebuild() has just reset and reads the
// states afresh; rows and controls are reused by key, so a builder sets every
// field of a row it touches.

#include "TamselUI/surfaces/settings-options/SettingsFlyouts.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeProfileColorSlider.hpp"
#include "TamselUI/surfaces/settings-options/NativeRoute_ui_settings_options.hpp"
#include "TamselUI/surfaces/settings-options/SettingsAppearanceControls.hpp"
#include "TamselUI/surfaces/settings-options/SettingsProfileRow.hpp"
#include "common/text/unicode_space.hpp"
#include "common/url/url.hpp"
#include "platform/ui/graphics_context.hpp"

namespace tamsel_ui {

std::int64_t settingsZoomPercent(double factor) {
  const double percent = std::round(factor * 100);
  if (!std::isfinite(percent)) return 100;
  // 2^63 is exact as a double; anything at or past it does not fit.
  constexpr double kEnd = 9223372036854775808.0;
  if (percent >= kEnd) return std::numeric_limits<std::int64_t>::max();
  if (percent < -kEnd) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(percent);
}

ui::ImagePtr PlanLogoPair::image() {
  static const ui::ImagePtr pair = []() -> ui::ImagePtr {
    auto chat = NativeIcons::image("varnoa-chat");
    auto claude = NativeIcons::image("claude");
    if (!chat || !claude) return nullptr;
    return ui::Image::withDrawingHandler({15, 15}, false, [chat, claude](const ui::Rect&) {
      auto* context = ui::currentContext();
      if (!context) return false;
      const ui::Rect first{0, 6, 9, 9};
      context->saveGState();
      context->clip(first);
      context->beginTransparencyLayer();
      context->drawImage(*chat, first);
      // Only where the mark was drawn, in this appearance's foreground.
      context->setBlendMode(ui::BlendMode::sourceAtop);
      context->fill(first, tamselForeground().cgColor());
      context->endTransparencyLayer();
      context->restoreGState();
      context->drawImage(*claude, {6, 0, 9, 9});
      return true;
    });
  }();
  return pair;
}

namespace {

using Menu = NativeRoute_ui_settings_options;
using Action = std::function<void(Menu&)>;

// One line of a fixed list of item rows; a separator where `title` is empty.
struct Entry {
  std::string title;
  std::optional<std::string> icon;
  std::optional<std::string> shortcut;
  Action act;
};

const Entry kSeparator{};

Action opens(std::string url) {
  return [url = std::move(url)](Menu& menu) { menu.navigate(url); };
}

Action sends(std::string domain, std::string action, NativeObject payload = {}) {
  return [domain = std::move(domain), action = std::move(action), payload = std::move(payload)](Menu& menu) {
    menu.command(domain, action, payload);
  };
}

// The history subtitle: the page's host without "www.", or the text itself
// when it is not a URL with a host.
std::string historySubtitle(const std::string& address) {
  std::string text = address;
  if (auto parsed = url::parse(address); parsed && parsed->host && !parsed->host->empty()) text = *parsed->host;
  if (text.starts_with("www.")) text.erase(0, 4);
  return text;
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Adds `entries` to `column` as the menu's item rows, in order.
void addEntries(Menu& menu, const std::weak_ptr<Menu>& weak, NativeMenuColumn& column,
                const std::vector<Entry>& entries) {
  for (const auto& entry : entries) {
    if (entry.title.empty()) {
      column.separator();
      continue;
    }
    menu.item(column, entry.title, entry.icon, std::nullopt, entry.shortcut, [weak, act = entry.act] {
      if (auto self = weak.lock()) act(*self);
    });
  }
}

}  // namespace

void NativeRoute_ui_settings_options::buildFlyout(Section section) {
  switch (section) {
    case Section::account: return buildAccount();
    case Section::profiles: return buildProfiles();
    case Section::tabs: return buildTabs();
    case Section::bookmarks: return buildBookmarks();
    case Section::history: return buildHistory();
    case Section::extensions:
      return addEntries(
          *this, weakSelf(), *flyout_,
          {
              {"Manage extensions", "settings-extension", std::nullopt, opens("tamsel://settings/extensions")},
              {"Visit Chrome Web Store", "external-link", std::nullopt,
               opens(SettingsOutsidePages::extensionStore() + "/category/extensions")},
          });
    case Section::appearance: return buildAppearance();
    case Section::tools: return buildTools();
    case Section::help: return buildHelp();
  }
}

// ---- account ------------------------------------------------------------------

void NativeRoute_ui_settings_options::buildAccount() {
  auto weak = weakSelf();
  const auto& identity = auth_->snapshot.get();
  const auto& overview = account_->snapshot.get();
  const bool busy = account_->busy();
  // Card actions close the menu only once the host says they succeeded.
  auto closesOnSuccess = [weak] {
    return [weak] {
      if (auto menu = weak.lock()) menu->closeMenu();
    };
  };
  const auto red = ui::Color::systemRed();

  flyout_->label(identity && identity->user ? identity->user->email : "Account");
  flyout_->separator();
  if (overview && overview->teamCard) {
    auto row =
        item(*flyout_, overview->teamCard->title, "credit-card", std::nullopt, std::nullopt, [weak, closesOnSuccess] {
          if (auto self = weak.lock()) self->account_->addCard(closesOnSuccess());
        });
    row->setEnabled(!busy);
    if (auto failure = account_->error(AccountState::Action::addCard)) flyout_->note(*failure, red);
    flyout_->separator();
  }
  if (overview && overview->ownCard) {
    const auto& card = *overview->ownCard;
    auto row = item(*flyout_, card.title, "credit-card", card.subtitle, std::nullopt, [weak, closesOnSuccess] {
      if (auto self = weak.lock()) self->account_->addPersonalCard(closesOnSuccess());
    });
    row->setEnabled(!busy);
    if (card.refusalMessage) flyout_->note(*card.refusalMessage, red);
    if (auto failure = account_->error(AccountState::Action::addPersonalCard)) flyout_->note(*failure, red);
    flyout_->separator();
  }
  addEntries(*this, weak, *flyout_,
             {
                 {"My account", "user", std::nullopt, opens("tamsel://settings/account")},
                 {"Manage credits", "chart-pie", std::nullopt, opens("tamsel://settings/credits#billing")},
             });
  if (overview && overview->planConnection) {
    const auto& plans = overview->planConnection->plans;
    ui::ImagePtr logo;
    if (plans.size() >= 2)
      logo = PlanLogoPair::image();
    else
      logo = NativeIcons::image(plans.size() == 1 && plans[0] == "claude_plan" ? "claude" : "varnoa-chat");
    auto row = item(*flyout_, overview->planConnection->title, std::nullopt, std::nullopt, std::nullopt, [weak] {
      if (auto self = weak.lock()) self->navigate("tamsel://settings/ai-provider");
    });
    row->setRowImage(std::move(logo));
  }
  flyout_->separator();
  auto invite =
      item(*flyout_, overview ? overview->inviteTitle : "Invite friends", "gift", std::nullopt, std::nullopt, [weak] {
        if (auto self = weak.lock()) self->command("settings", "showInvites");
      });
  accentStyle(*invite);
  flyout_->separator();
  // The menu closes at once; a failed sign-out reaches the user as a toast.
  item(*flyout_, "Sign out", "logout", std::nullopt, std::nullopt, [weak] {
    if (auto self = weak.lock()) {
      self->auth_->signOut();
      self->closeMenu();
    }
  });
}

// ---- profiles -------------------------------------------------------------------

void NativeRoute_ui_settings_options::buildProfiles() {
  auto weak = weakSelf();
  const auto current = profiles_->current();
  if (current) {
    auto row = flyout_->row(current->name, "user-filled", std::nullopt, 30, [] {});
    profileIcon(*row, current->color);
    row->setEnabled(false);
    row->setDimsWhenDisabled(false);
    row->setAccessory(NativeMenuRow::Accessory::selection());
  } else {
    flyout_->label(profiles_->error.get().value_or("Loading profiles\u2026"));
  }
  flyout_->separator();
  addEntries(*this, weak, *flyout_,
             {
                 {"Customize profile", "pencil", std::nullopt, opens("tamsel://settings/profiles")},
                 {"Password Manager", "key", std::nullopt, opens("tamsel://passwords")},
             });
  flyout_->separator();
  flyout_->label("Other Profiles");

  std::vector<std::optional<std::string>> badges;
  if (current) badges.push_back(current->color);
  if (const auto& snapshot = profiles_->snapshot.get()) {
    for (const auto& profile : snapshot->profiles) {
      if (current && profile.id == current->id) continue;
      badges.push_back(profile.color);
      auto row = item(*flyout_, profile.name, std::nullopt, std::nullopt, std::nullopt, [weak, id = profile.id] {
        if (auto self = weak.lock()) {
          self->profiles_->open(id);
          self->closeMenu();
        }
      });
      profileIcon(*row, profile.color);
    }
  }
  flyout_->separator();

  // The badges' colour ids are the row's key: new colours make a new row.
  if (badges.size() > 3) badges.resize(3);
  std::string id = "manage-profiles:";
  std::vector<ui::Color> colors;
  for (std::size_t i = 0; i < badges.size(); ++i) {
    if (i > 0) id += ",";
    id += badges[i].value_or("");
    colors.push_back(colorForProfile(badges[i]));
  }
  flyout_->row<SettingsProfileRow>(id, 30, [&] {
    return SettingsProfileRow::make(colors, [weak] {
      if (auto self = weak.lock()) self->navigate("tamsel://settings/profiles");
    });
  });
  addEntries(*this, weak, *flyout_,
             {{"Import from another browser", "login", std::nullopt, [](Menu& menu) {
                 menu.command("profile", "requestBrowserImport", NativeObject{{"browser", NativeValue()}}, false);
                 menu.navigate("tamsel://settings/profiles?import=browser");
               }}});
}

// ---- tabs, bookmarks, history, help ------------------------------------------------

void NativeRoute_ui_settings_options::buildTabs() {
  addEntries(
      *this, weakSelf(), *flyout_,
      {
          {"New tab", "plus", "tab.new", opens("tamsel://newtab")},
          {"New window", "square-plus-2", "window.new", sends("tabs", "newWindow", NativeObject{{"incognito", false}})},
          {"New incognito window", "spy", "window.newIncognito",
           sends("tabs", "newWindow", NativeObject{{"incognito", true}})},
          kSeparator,
          {"Search tabs", "search", "tab.search", sends("ui", "searchTabs")},
      });
}

void NativeRoute_ui_settings_options::buildBookmarks() {
  auto weak = weakSelf();
  std::vector<Entry> entries{
      {"Bookmark this tab", "bookmark-plus", "bookmarks.add", sends("tabs", "bookmarkActivePage")}};
  if (const auto& snapshot = settings_->snapshot.get(); snapshot && !snapshot->isDevelopment) {
    entries.push_back({"Bookmark all tabs", "bookmarks", std::nullopt, sends("tabs", "bookmarkAllPages")});
    entries.push_back(kSeparator);
  }
  addEntries(*this, weak, *flyout_, entries);
  auto bar =
      item(*flyout_, "Always show bookmarks bar", "layout-navbar", std::nullopt, "view.toggleBookmarksBar", [weak] {
        if (auto self = weak.lock()) self->settings_->toggleBookmarksBar();
      });
  bar->setAccessory(NativeMenuRow::Accessory::toggle(settings_->bookmarksBar.get() == "always"));
  addEntries(*this, weak, *flyout_,
             {{"Bookmark manager", "bookmark", "bookmarks.manager", opens("tamsel://bookmarks")}});
}

void NativeRoute_ui_settings_options::buildHistory() {
  auto weak = weakSelf();
  addEntries(*this, weak, *flyout_, {{"Open history", "history", "nav.history", opens("tamsel://history")}});
  flyout_->separator();
  flyout_->label("Recent History");
  const auto& snapshot = history_->snapshot.get();
  if (!snapshot || snapshot->entries.empty()) {
    std::string text = snapshot ? "No recent history" : history_->error.get().value_or("Loading recent history...");
    auto row = flyout_->row(text, "history", std::nullopt, 30, [] {});
    row->setForegroundColor(tamselMuted());
    row->setEnabled(false);
    row->setDimsWhenDisabled(false);
    return;
  }
  const bool dark = isDark();
  for (const auto& entry : snapshot->entries) {
    std::string title(unicode_space::trim(entry.title));
    if (title.empty()) title = entry.url;
    auto row = flyout_->row(title, std::nullopt, historySubtitle(entry.url), 44, [weak, url = entry.url] {
      if (auto self = weak.lock()) self->navigate(url);
    });
    auto favicon = history_->favicon(entry.url, dark);
    row->setRowImage(favicon ? favicon : NativeIcons::image("globe"));
    row->setIconSize(16);
    row->setTextInset(34);
    row->setKeepsSubtitleEnd(true);  // a host name: never without its registrable domain
    flyout_->fitKeptEnds(row);
  }
}

void NativeRoute_ui_settings_options::buildHelp() {
  const std::string site = SettingsOutsidePages::webSite();
  addEntries(*this, weakSelf(), *flyout_,
             {
                 {"What's new", "gift", std::nullopt, opens(site + "/updates/latest")},
                 {"Share feedback", "heart", std::nullopt, opens(site + "/feedback")},
                 {"Report an issue", "alert-triangle", "app.reportIssue", sends("utility", "openReportIssueDialog")},
                 kSeparator,
                 {"Join Discord", "brand-discord", std::nullopt, opens(SettingsOutsidePages::discordInvite())},
                 {"Join Slack", "brand-slack", std::nullopt, opens(site + "/join-slack")},
                 kSeparator,
                 {"Check for updates", "download", std::nullopt, sends("utility", "checkForUpdates")},
                 {"About Tamsel", "tamsel", std::nullopt, opens("tamsel://settings/about")},
             });
}

// ---- appearance -------------------------------------------------------------------

void NativeRoute_ui_settings_options::buildAppearance() {
  auto weak = weakSelf();
  // Each control is made once per id and shown the current values after
  // every rebuild, so a reused picker moves from its old choice to the new.
  const std::string theme = settings_->theme.get();
  flyout_->label("Theme");
  auto themePicker = flyout_->control<SettingsThemePicker>("theme", 40, [&] {
    return SettingsThemePicker::make(theme, [weak](const std::string& id) {
      if (auto self = weak.lock()) self->settings_->setTheme(id);
    });
  });
  themePicker->update(theme);
  flyout_->separator(10);

  flyout_->label("Profile Color");
  const auto& snapshot = settings_->snapshot.get();
  NativeProfileColorSlider::Colors colors = snapshot ? snapshot->colors : NativeProfileColorSlider::Colors{};
  const auto selected = profiles_->selectedColor();
  auto slider = flyout_->control<NativeProfileColorSlider>("profile-color", 26, [&] {
    return std::make_shared<NativeProfileColorSlider>(colors, selected, [weak](const std::string& color) {
      if (auto self = weak.lock()) self->profiles_->setColor(color);
    });
  });
  slider->update(colors, selected);
  slider->setEnabled(profiles_->current().has_value());
  flyout_->separator(10);

  flyout_->label("Layout");
  const ui::Color chrome = previewChromeColor();
  auto layoutPicker = flyout_->control<SettingsLayoutPicker>("layout", 84, [&] {
    return SettingsLayoutPicker::make(orientation_, chrome, [weak](const std::string& id) {
      if (auto self = weak.lock()) self->settings_->setOrientation(id);
    });
  });
  layoutPicker->update(orientation_, chrome);
  flyout_->gap(8);
}

// ---- tools ----------------------------------------------------------------------------

void NativeRoute_ui_settings_options::buildTools() {
  auto weak = weakSelf();
  auto adBlock = item(*flyout_, "Ad blocker", std::nullopt, std::nullopt, std::nullopt, [weak] {
    if (auto self = weak.lock()) self->settings_->toggleAdBlock();
  });
  adBlock->setTextInset(8);
  adBlock->setAccessory(NativeMenuRow::Accessory::toggle(settings_->adBlockEnabled.get()));
  flyout_->separator();
  addEntries(*this, weak, *flyout_,
             {
                 {"Print", "printer", "app.print", sends("tabs", "printActivePage")},
                 {"Find on page", "search", "find.find", sends("tabs", "findInActivePage")},
             });

  // "Save & share" opens the nested column level with itself.
  const double y = flyout_->contentHeight() - 6;
  auto share = flyout_->row("Save & share", "share-2", std::nullopt, 30, [weak, y] {
    if (auto self = weak.lock()) {
      self->nestedOpen_ = !self->nestedOpen_;
      self->nestedY_ = y;
      self->rebuild();
    }
  });
  share->setOnHover([weak, y] {
    auto self = weak.lock();
    if (!self || self->nestedOpen_) return;
    self->nestedOpen_ = true;
    self->nestedY_ = y;
    self->rebuild();
  });
  share->setAccessory(NativeMenuRow::Accessory::submenu());
  share->setIsCurrent(nestedOpen_);
  const auto& page = tabs_->activePage.get();
  share->setEnabled(page && page->canSave);
  flyout_->separator();

  // The strip is made anew whenever what it shows changes, and reused otherwise.
  const auto& zoom = zoom_->snapshot.get();
  const std::int64_t percent = zoom ? settingsZoomPercent(zoom->factor) : 100;
  const std::string id =
      "zoom:" + std::to_string(percent) + ":" + flag(!zoom || zoom->canZoomOut) + ":" + flag(!zoom || zoom->canZoomIn);
  flyout_->control<NativeFlippedView>(
      id, 30,
      [&] {
        auto strip = std::make_shared<NativeFlippedView>();
        zoomControls(*strip, percent);
        return strip;
      },
      6);
  flyout_->separator();
  addEntries(*this, weak, *flyout_,
             {
                 {"Rename window", "settings-window", std::nullopt, sends("ui", "renameWindow")},
                 kSeparator,
                 {"Search engine", "globe", std::nullopt, opens("tamsel://settings/search-engine")},
                 {"Cache & cookies", "database", std::nullopt, opens("tamsel://settings/privacy")},
                 kSeparator,
                 {"Developer tools", "code", "dev.devTools", sends("tabs", "toggleActivePageDevTools")},
             });
}

void NativeRoute_ui_settings_options::zoomControls(NativeFlippedView& container, std::int64_t percent) {
  auto weak = weakSelf();
  auto title = NativeMenuRow::make("Zoom", std::nullopt, NativeIcons::image("zoom-in"), [] {});
  title->setFrame({0, 0, 104, 30});
  container.addSubview(title);

  const auto& zoom = zoom_->snapshot.get();
  struct Button {
    const char* label;
    const char* id;
    const char* icon;
    bool enabled;
    double width;
  };
  const Button buttons[] = {
      {"Zoom out", "out", "zoom-minus", !zoom || zoom->canZoomOut, 19},
      {"Reset zoom", "reset", nullptr, true, 44},
      {"Zoom in", "in", "zoom-plus", !zoom || zoom->canZoomIn, 19},
      {"Toggle fullscreen", "fullscreen", "zoom-maximize", true, 19},
  };
  double x = 104;
  for (const auto& b : buttons) {
    const std::string id = b.id;
    if (id == "fullscreen") {
      container.addSubview(std::make_shared<NativeMenuSeparator>(ui::Rect{x + 4, 8, 1, 14}));
      x += 9;
    }
    auto button = NativeMenuRow::make(b.icon ? "" : std::to_string(percent) + "%", std::nullopt,
                                      b.icon ? NativeIcons::image(b.icon) : nullptr, [weak, id] {
                                        auto self = weak.lock();
                                        if (!self) return;
                                        if (id == "fullscreen")
                                          self->command("ui", "toggleFullscreen", {}, false);
                                        else
                                          self->zoom_->change(id);
                                      });
    button->setAccessibilityLabel(b.label);
    button->setTextInset(3);
    button->setTextSize(12);
    button->setTextWeight(ui::FontWeight::medium);
    if (!b.icon) button->setTextAlignment(ui::TextAlignment::center);
    button->setIconInset((b.width - 15) / 2);
    button->setEnabled(b.enabled);
    button->setFrame({x, 0, b.width, 30});
    container.addSubview(button);
    x += b.width;
  }
}

// ---- save & share -----------------------------------------------------------------------

void NativeRoute_ui_settings_options::buildSaveShare() {
  auto saves = [](const char* format) { return sends("tabs", "saveActivePage", NativeObject{{"format", format}}); };
  addEntries(*this, weakSelf(), *nested_,
             {
                 {"Copy page as Markdown", "copy", std::nullopt, saves("markdown")},
                 {"Copy screenshot", "camera", std::nullopt, saves("screenshot")},
                 {"Save as PDF", "file-type-pdf", std::nullopt, saves("pdf")},
                 {"Save page", "device-floppy", std::nullopt, saves("mhtml")},
             });
}

}  // namespace tamsel_ui
