#include "TamselUI/surfaces/settings-options/NativeRoute_ui_settings_options.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TamselUI/bridge/NativeText.hpp"
#include "TamselUI/kit/NativeIcons.hpp"
#include "TamselUI/kit/NativePalette.hpp"
#include "TamselUI/kit/controls/NativeHexColor.hpp"
#include "TamselUI/surfaces/settings-options/SettingsAccountRow.hpp"
#include "common/text/unicode_space.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/window.hpp"

namespace tamsel_ui {

namespace {

using Section = NativeRoute_ui_settings_options::Section;

constexpr std::array<std::pair<Section, std::string_view>, 9> kSections{{
    {Section::account, "account"},
    {Section::profiles, "profiles"},
    {Section::tabs, "tabs"},
    {Section::bookmarks, "bookmarks"},
    {Section::history, "history"},
    {Section::extensions, "extensions"},
    {Section::appearance, "appearance"},
    {Section::tools, "tools"},
    {Section::help, "help"},
}};

}  // namespace

std::string_view NativeRoute_ui_settings_options::sectionName(Section section) {
  for (const auto& [s, name] : kSections)
    if (s == section) return name;
  return {};
}

std::optional<Section> NativeRoute_ui_settings_options::sectionNamed(std::string_view name) {
  for (const auto& [s, n] : kSections)
    if (n == name) return s;
  return std::nullopt;
}

NativeRoute_ui_settings_options::NativeRoute_ui_settings_options(std::shared_ptr<NativeBridge> bridge)
    : NativeModelSurface(bridge),
      profiles_(ProfileState::make(bridge)),
      settings_(SettingsState::make(bridge)),
      history_(HistoryState::make(bridge)),
      auth_(AuthState::make(bridge)),
      account_(AccountState::make(bridge)),
      usage_(UsageState::make(bridge)),
      tabs_(TabsState::make(bridge)),
      zoom_(ZoomState::make(bridge)),
      shortcuts_(ShortcutsState::make(bridge)),
      hotswap_(HotswapState::make(bridge)) {
  // In the order they connect.
  drawFrom(tabs_);
  drawFrom(profiles_);
  drawFrom(settings_);
  drawFrom(history_);
  drawFrom(auth_);
  drawFrom(account_);
  drawFrom(usage_);
  drawFrom(zoom_);
  drawFrom(shortcuts_);
  drawFrom(hotswap_);
}

NativeRoute_ui_settings_options::~NativeRoute_ui_settings_options() = default;

std::weak_ptr<NativeRoute_ui_settings_options> NativeRoute_ui_settings_options::weakSelf() {
  return std::static_pointer_cast<NativeRoute_ui_settings_options>(sharedView());
}

void NativeRoute_ui_settings_options::loadView() {
  setAccessibilityLabel("Tamsel settings");
  for (const auto& column : {main_, flyout_, nested_}) addSubview(column);
  flyout_->setHidden(true);
  nested_->setHidden(true);
  setOnEscape([weak = weakSelf()] {
    auto self = weak.lock();
    return self && self->escape();
  });
}

// ---- presentation ----------------------------------------------------------

void NativeRoute_ui_settings_options::observe(std::vector<dispatch::Cancellable>& observations) {
  observations.push_back(
      bridge()->subscribe("ui.settingsMenu", bridge()->scope().windowId, [weak = weakSelf()](const NativeValue& value) {
        if (auto self = weak.lock()) self->applyMenuState(value);
      }));
}

// The models' snapshots stay: the next presentation starts from them.
void NativeRoute_ui_settings_options::didDisconnect() {
  section_ = std::nullopt;
  nestedOpen_ = false;
  submenuSide_ = "left";
  accent_ = std::nullopt;
  orientation_ = "horizontal";
  setAnchor({});
  for (const auto& column : {main_, flyout_, nested_}) column->removeAll();
  setRows({});
}

void NativeRoute_ui_settings_options::applyMenuState(const NativeValue& value) {
  if (value["phase"].string() == "idle") return;
  submenuSide_ = value["submenuSide"].string().value_or("left");
  accent_ = value["accentRow"].string();
  orientation_ = value["tabOrientation"].string().value_or("horizontal");
  setAnchor({.right = submenuSide_ == "left", .bottom = value["popupVerticalPlacement"].string() == "bottom"});
  scheduleModelPass();
}

// ---- reload state ------------------------------------------------------------

NativeValue NativeRoute_ui_settings_options::reloadState() const {
  return NativeObject{{"section", section_ ? NativeValue(sectionName(*section_)) : NativeValue()},
                      {"sectionY", sectionY_},
                      {"nestedOpen", nestedOpen_},
                      {"nestedY", nestedY_}};
}

void NativeRoute_ui_settings_options::restoreReloadState(const NativeValue& state) {
  auto name = state["section"].string();
  section_ = name ? sectionNamed(*name) : std::nullopt;
  sectionY_ = state["sectionY"].number().value_or(0);
  // The nested column opens from a flyout: without one there is none.
  nestedOpen_ = section_ && state["nestedOpen"].boolean().value_or(false);
  nestedY_ = state["nestedY"].number().value_or(0);
  rebuild();
}

// ---- columns -------------------------------------------------------------------

void NativeRoute_ui_settings_options::rebuild() {
  ui::TransactionScope transaction(true);
  main_->reset(kColumnWidth);
  nested_->reset(kColumnWidth);
  flyout_->reset(section_ == Section::appearance ? kWideColumnWidth : kColumnWidth);
  buildMain();
  main_->finish(mainColumnLimit());

  const double width = nestedOpen_ ? 800 : 642;
  const bool left = submenuSide_ == "left";
  const double mainHeight = main_->frame().height();
  main_->setFrameOrigin({left ? width - kMargin - kColumnWidth : kMargin, kMargin});

  flyout_->setHidden(!section_);
  if (section_) {
    buildFlyout(*section_);
    flyout_->finish(mainHeight);
    ui::Rect f = flyout_->frame();
    double x = left ? main_->frame().minX() - kColumnGap - f.width() : main_->frame().maxX() + kColumnGap;
    double y = kMargin + std::min(std::max(sectionY_, 0.0), std::max(mainHeight - f.height(), 0.0));
    flyout_->setFrameOrigin({x, y});
  }

  nested_->setHidden(!nestedOpen_);
  if (nestedOpen_) {
    buildSaveShare();
    nested_->finish(mainHeight);
    ui::Rect f = flyout_->frame(), n = nested_->frame();
    double x = left ? f.minX() - kColumnGap - kColumnWidth : f.maxX() + kColumnGap;
    double y = std::min(f.minY() + nestedY_, std::max(mainHeight - n.height(), 0.0) + kMargin);
    nested_->setFrameOrigin({x, y});
  }

  setRows(nestedOpen_ ? nested_->menuRows() : section_ ? flyout_->menuRows() : main_->menuRows());
  layoutSubtreeIfNeeded();
  reportSize({width, mainHeight + 2 * kMargin});
}

double NativeRoute_ui_settings_options::mainColumnLimit() const {
  auto w = window();
  if (!w || !w->contentView()) return 804;
  return std::max(w->contentView()->frame().height() - 96, 200.0);
}

void NativeRoute_ui_settings_options::open(Section section, double y) {
  if (section_ == section) return;
  section_ = section;
  sectionY_ = y;
  nestedOpen_ = false;
  rebuild();
}

void NativeRoute_ui_settings_options::toggle(Section section, double y) {
  if (section_ != section) return open(section, y);
  section_ = std::nullopt;
  nestedOpen_ = false;
  rebuild();
}

void NativeRoute_ui_settings_options::hoverPlainRow(const NativeMenuColumn& column) {
  if (&column == main_.get() && (section_ || nestedOpen_)) {
    section_ = std::nullopt;
    nestedOpen_ = false;
    rebuild();
  } else if (&column == flyout_.get() && nestedOpen_) {
    nestedOpen_ = false;
    rebuild();
  }
}

bool NativeRoute_ui_settings_options::escape() {
  if (nestedOpen_) {
    nestedOpen_ = false;
  } else if (section_) {
    section_ = std::nullopt;
  } else {
    return false;
  }
  rebuild();
  return true;
}

// ---- commands ----------------------------------------------------------------------

void NativeRoute_ui_settings_options::closeMenu() {
  bridge()->command("ui", "nativeComponentInteraction", NativeObject{{"kind", "dismiss"}});
}

void NativeRoute_ui_settings_options::navigate(const std::string& url) {
  tabs_->openURL(url);
  closeMenu();
}

void NativeRoute_ui_settings_options::command(std::string_view domain, std::string_view action, NativeObject payload,
                                              bool close) {
  bridge()->command(domain, action, std::move(payload));
  if (close) closeMenu();
}

// ---- row builders ----------------------------------------------------------------------

// Hover closures may rebuild, which refills the very row whose hook runs:
// they copy what they need before acting and touch nothing of theirs after.
std::shared_ptr<NativeMenuRow> NativeRoute_ui_settings_options::item(NativeMenuColumn& column, const std::string& title,
                                                                     std::optional<std::string> icon,
                                                                     std::optional<std::string> subtitle,
                                                                     std::optional<std::string> shortcut,
                                                                     std::function<void()> action) {
  double height = subtitle ? 44 : 30;
  auto row = column.row(title, std::move(icon), std::move(subtitle), height, std::move(action));
  std::optional<std::string> trailing;
  if (shortcut) {
    const auto& labels = shortcuts_->labels.get();
    if (auto it = labels.find(*shortcut); it != labels.end()) trailing = it->second;
  }
  row->setTrailing(std::move(trailing));
  std::weak_ptr<NativeMenuColumn> weakColumn = std::static_pointer_cast<NativeMenuColumn>(column.sharedView());
  row->setOnHover([weak = weakSelf(), weakColumn] {
    auto self = weak.lock();
    auto owner = weakColumn.lock();
    if (self && owner) self->hoverPlainRow(*owner);
  });
  return row;
}

std::shared_ptr<NativeMenuRow> NativeRoute_ui_settings_options::submenu(const std::string& title, Section section,
                                                                        const std::string& icon) {
  const double y = main_->contentHeight() - 6;
  auto weak = weakSelf();
  auto row = main_->row(title, icon, std::nullopt, 30, [weak, section, y] {
    if (auto self = weak.lock()) self->toggle(section, y);
  });
  row->setAccessory(NativeMenuRow::Accessory::submenu());
  row->setIsCurrent(section_ == section);
  row->setOnHover([weak, section, y] {
    if (auto self = weak.lock()) self->open(section, y);
  });
  return row;
}

// ---- colours -----------------------------------------------------------------------------

bool NativeRoute_ui_settings_options::isDark() const { return effectiveAppearance().isDark(); }

const NativeAppearanceSnapshotColorsItem* NativeRoute_ui_settings_options::colorEntry(
    const std::optional<std::string>& colorId) const {
  const auto& snapshot = settings_->snapshot.get();
  if (!snapshot) return nullptr;
  const auto& colors = snapshot->colors;
  auto find = [&](const std::string& id) -> const NativeAppearanceSnapshotColorsItem* {
    auto it = std::find_if(colors.begin(), colors.end(), [&](const auto& c) { return c.id == id; });
    return it == colors.end() ? nullptr : &*it;
  };
  if (colorId)
    if (const auto* entry = find(*colorId)) return entry;
  return find("orange");
}

ui::Color NativeRoute_ui_settings_options::colorForProfile(const std::optional<std::string>& colorId) const {
  const auto* entry = colorEntry(colorId);
  if (!entry) return tamselForeground();
  return colorWithHex(isDark() ? entry->dark : entry->light).value_or(tamselForeground());
}

ui::Color NativeRoute_ui_settings_options::profileColor() const { return colorForProfile(profiles_->selectedColor()); }

ui::Color NativeRoute_ui_settings_options::chromeColor() const {
  if (!settings_->useProfileColorTheme.get()) return tamselChrome();
  const auto* entry = colorEntry(profiles_->selectedColor());
  if (!entry) return tamselChrome();
  return colorWithHex(isDark() ? entry->chromeDark : entry->chromeLight).value_or(tamselChrome());
}

ui::Color NativeRoute_ui_settings_options::previewChromeColor() const {
  if (!settings_->useProfileColorTheme.get()) return tamselPreviewChrome();
  const auto* entry = colorEntry(profiles_->selectedColor());
  if (!entry) return tamselChrome();
  return colorWithHex(isDark() ? entry->previewDark : entry->previewLight).value_or(tamselChrome());
}

void NativeRoute_ui_settings_options::profileIcon(NativeMenuRow& row, const std::optional<std::string>& colorId) const {
  row.setRowImage(NativeIcons::image("profile-user"));
  row.setIconBackground(colorForProfile(colorId));
}

void NativeRoute_ui_settings_options::accentStyle(NativeMenuRow& row) const {
  row.setStyle(NativeMenuRow::Style::accent(profileColor(), chromeColor()));
}

double NativeRoute_ui_settings_options::accountRowHeight() const {
  const auto& credits = usage_->snapshot.get();
  return (credits && credits->balance) || usage_->loading.get() ? 62 : 58;
}

// ---- the main column -----------------------------------------------------------------------

void NativeRoute_ui_settings_options::buildMain() {
  auto weak = weakSelf();
  buildAccountArea();
  buildPlanRows();
  main_->separator();
  const auto current = profiles_->current();
  auto profilesRow = submenu(current ? current->name : "Profiles", Section::profiles, "profile-user");
  profileIcon(*profilesRow, profiles_->selectedColor());
  main_->separator();
  submenu("Tabs", Section::tabs, "layers-subtract");
  submenu("Bookmarks", Section::bookmarks, "star");
  submenu("History", Section::history, "history");
  item(*main_, "Downloads", "circle-arrow-down", std::nullopt, "nav.downloads", [weak] {
    if (auto self = weak.lock()) self->navigate("tamsel://downloads");
  });
  item(*main_, "Password Manager", "key", std::nullopt, std::nullopt, [weak] {
    if (auto self = weak.lock()) self->navigate("tamsel://passwords");
  });
  submenu("Extensions", Section::extensions, "settings-extension");
  main_->separator();
  submenu("Appearance", Section::appearance, "palette");
  submenu("More tools", Section::tools, "tool");
  main_->separator();
  if (accent_) {
    bool update = *accent_ == "update";
    auto row = item(*main_, update ? "Update ready" : "Set as default browser",
                    update ? "arrow-big-up-filled" : "compass", std::nullopt, std::nullopt, [weak, update] {
                      if (auto self = weak.lock())
                        self->command("utility", update ? "installUpdate" : "setDefaultBrowser");
                    });
    accentStyle(*row);
    main_->separator();
  }
  submenu("Help", Section::help, "help");
  const NativeValue& swap = hotswap_->presentation.get();
  if (swap["canSwap"].boolean() == true)
    item(*main_, "Build hotswap", "arrows-exchange", std::nullopt, std::nullopt, [weak] {
      if (auto self = weak.lock()) {
        self->hotswap_->openSelector();
        self->closeMenu();
      }
    });
  if (auto origin = swap["returnTo"].string())
    item(*main_, "Return to " + *origin, "arrow-back-up", std::nullopt, std::nullopt, [weak] {
      if (auto self = weak.lock()) {
        self->hotswap_->returnToOrigin();
        self->closeMenu();
      }
    });
  item(*main_, "Settings", "settings", std::nullopt, "app.settings", [weak] {
    if (auto self = weak.lock()) self->navigate("tamsel://settings");
  });
}

void NativeRoute_ui_settings_options::buildAccountArea() {
  auto weak = weakSelf();
  const auto& identity = auth_->snapshot.get();
  const auto& credits = usage_->snapshot.get();
  if (identity && identity->user) {
    const auto& user = *identity->user;
    std::string trimmed(unicode_space::trim(user.fullName.value_or("")));
    std::string name = trimmed.find(' ') != std::string::npos ? trimmed : user.email;
    std::string initial = upperCasedInitial(!trimmed.empty() ? trimmed : user.email);
    if (initial.empty()) initial = "?";
    const double y = main_->contentHeight() - 6;
    auto row = main_->row<SettingsAccountRow>("account", accountRowHeight(), [] { return SettingsAccountRow::make(); });
    row->show(name, initial, account_->avatar(), profileColor(), credits, usage_->loading.get() && !credits, [weak] {
      if (auto self = weak.lock()) self->navigate("tamsel://settings/credits");
    });
    row->setIsCurrent(section_ == Section::account);
    row->setOnHover([weak, y] {
      if (auto self = weak.lock()) self->open(Section::account, y);
    });
  } else if (!identity && auth_->loading.get()) {
    auto row = main_->row<SettingsAccountRow>("account", accountRowHeight(), [] { return SettingsAccountRow::make(); });
    row->showLoading(usage_->loading.get());
  } else {
    auto row = item(*main_, "Sign in to Tamsel", "login", std::nullopt, std::nullopt, [weak] {
      if (auto self = weak.lock()) self->navigate("tamsel://settings/account");
    });
    accentStyle(*row);
  }
}

void NativeRoute_ui_settings_options::buildPlanRows() {
  const auto& overview = account_->snapshot.get();
  if (!overview) return;
  auto weak = weakSelf();
  if (const auto& ending = overview->planEnding) {
    main_->gap(8);
    main_->label(ending->label, 36, ui::Color::systemOrange());
    main_->gap(6);
    bool keeping = account_->running.get() == AccountState::Action::keepPlan;
    auto row = main_->row(keeping ? "Keeping plan..." : ending->keepLabel, std::nullopt, std::nullopt, 32, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->account_->keepPlan([weak] {
        if (auto menu = weak.lock()) menu->closeMenu();
      });
    });
    row->setStyle(NativeMenuRow::Style::filled(profileColor()));
    row->setEnabled(!account_->busy());
  }
  if (const auto& upgrade = overview->upgradeAction) {
    main_->gap(6);
    auto row = main_->row(*upgrade == "request_upgrade" ? "Request upgrade" : "View plans", std::nullopt, std::nullopt,
                          32, [weak] {
                            if (auto self = weak.lock()) {
                              self->account_->upgrade();
                              self->closeMenu();
                            }
                          });
    row->setStyle(NativeMenuRow::Style::filled(profileColor()));
  }
  if (auto failure = account_->error(AccountState::Action::keepPlan))
    main_->label(*failure, 44, ui::Color::systemRed());
}

}  // namespace tamsel_ui
