#include "platform/textinput/xkb_layouts.hpp"

#include <map>

#include "common/file/file.hpp"
#include "common/json/reader.hpp"
#include "platform/accessibility/x11_session.hpp"

namespace textinput {
namespace {

constexpr const char* kRules = "/usr/share/X11/xkb/rules/evdev.xml";
constexpr const char* kLanguages = "/usr/share/iso-codes/json/iso_639-2.json";

// XKB switches between four groups at most: a longer list (any client may
// write the root window's property) names nothing more.
constexpr std::size_t kMaxGroups = 4;

// The first `count` fields of `text`, as split gives them.
std::vector<std::string> firstFields(const std::string& text, char separator, std::size_t count) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < count) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// ISO 639-2 codes (terminology and bibliographic) to ISO 639-1 where there is one.
std::map<std::string, std::string> twoLetterCodes(const std::string& languagesJson) {
  std::map<std::string, std::string> codes;
  auto parsed = json::parse_document(languagesJson);
  const json::Value* table = parsed ? parsed->find("639-2") : nullptr;
  if (table == nullptr || !table->is_array()) return codes;
  for (const json::Value& entry : table->items) {
    const json::Value* alpha2 = entry.find("alpha_2");
    if (!alpha2 || !alpha2->is_string()) continue;
    for (const char* key : {"alpha_3", "bibliographic"}) {
      const json::Value* code = entry.find(key);
      if (code && code->is_string()) codes.emplace(code->string, alpha2->string);
    }
  }
  return codes;
}

}  // namespace

LayoutLanguages::LayoutLanguages(const std::string& rules, const std::string& languagesJson) {
  auto codes = twoLetterCodes(languagesJson);
  // Each layout's own configuration item: its name, then its first language code.
  for (std::size_t at = rules.find("<layout>"); at != std::string::npos; at = rules.find("<layout>", at + 1)) {
    std::size_t name = rules.find("<name>", at);
    std::size_t itemEnd = rules.find("</configItem>", at);
    if (name == std::string::npos || itemEnd == std::string::npos || name > itemEnd) continue;
    name += 6;
    std::size_t nameEnd = rules.find('<', name);
    if (nameEnd == std::string::npos || nameEnd > itemEnd) continue;
    std::string layout = rules.substr(name, nameEnd - name);
    std::string language;
    std::size_t code = rules.find("<iso639Id>", nameEnd);
    if (code != std::string::npos && code < itemEnd) {
      code += 10;
      language = rules.substr(code, rules.find('<', code) - code);
      auto two = codes.find(language);
      if (two != codes.end()) language = two->second;
    }
    // The first item of a name is the one that counts.
    languages_.emplace(std::move(layout), std::move(language));
  }
}

std::string LayoutLanguages::languageOf(const std::string& layout) const {
  auto found = languages_.find(layout);
  return found == languages_.end() ? "" : found->second;
}

std::vector<InputSource> sourcesOfRulesNames(const std::string& rulesNames, const LayoutLanguages& languages) {
  std::vector<InputSource> sources;
  auto fields = firstFields(rulesNames, '\0', 4);
  if (fields.size() < 3 || fields[2].empty()) return sources;
  auto layouts = firstFields(fields[2], ',', kMaxGroups);
  auto variants = fields.size() > 3 ? firstFields(fields[3], ',', kMaxGroups) : std::vector<std::string>{};
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    std::string variant = i < variants.size() ? variants[i] : "";
    InputSource source;
    source.id = "xkb:" + layouts[i] + (variant.empty() ? "" : "+" + variant);
    std::string language = languages.languageOf(layouts[i]);
    if (!language.empty()) source.languages.push_back(std::move(language));
    sources.push_back(std::move(source));
  }
  return sources;
}

std::vector<InputSource> sourcesOfRulesNames(const std::string& rulesNames, const std::string& rules,
                                             const std::string& languagesJson) {
  return sourcesOfRulesNames(rulesNames, LayoutLanguages(rules, languagesJson));
}

std::vector<InputSource> xkbLayouts() {
  auto names = x11_session::rootProperty("_XKB_RULES_NAMES");
  if (!names) return {};
  // The system's data is read once, on the first call: it changes only with
  // a package update, which a running host does not see either way.
  static const auto* languages = [] {
    auto rules = file::read_all(kRules);
    auto table = file::read_all(kLanguages);
    return new LayoutLanguages(rules ? *rules : "", table ? *table : "");
  }();
  return sourcesOfRulesNames(*names, *languages);
}

}  // namespace textinput
