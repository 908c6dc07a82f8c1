#include "platform/textinput/xkb_layouts.hpp"

#include "common/file/file.hpp"
#include "common/json/reader.hpp"
#include "platform/accessibility/x11_session.hpp"

namespace textinput {
namespace {

constexpr const char* kRules = "/usr/share/X11/xkb/rules/evdev.xml";
constexpr const char* kLanguages = "/usr/share/iso-codes/json/iso_639-2.json";

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The first language code of a layout's own configuration item.
std::string layoutLanguage(const std::string& rules, const std::string& layout) {
  for (std::size_t at = rules.find("<layout>"); at != std::string::npos; at = rules.find("<layout>", at + 1)) {
    std::size_t name = rules.find("<name>", at);
    std::size_t itemEnd = rules.find("</configItem>", at);
    if (name == std::string::npos || itemEnd == std::string::npos || name > itemEnd) continue;
    name += 6;
    if (rules.compare(name, layout.size() + 7, layout + "</name>") != 0) continue;
    std::size_t language = rules.find("<iso639Id>", name);
    if (language == std::string::npos || language > itemEnd) return "";
    language += 10;
    return rules.substr(language, rules.find('<', language) - language);
  }
  return "";
}

// ISO 639-2 (terminology or bibliographic) to ISO 639-1 where there is one.
std::string twoLetter(const json::Value* table, const std::string& code) {
  if (table == nullptr || !table->is_array()) return code;
  for (const json::Value& entry : table->items) {
    const json::Value* alpha3 = entry.find("alpha_3");
    const json::Value* biblio = entry.find("bibliographic");
    bool same = (alpha3 && alpha3->is_string() && alpha3->string == code) ||
                (biblio && biblio->is_string() && biblio->string == code);
    if (!same) continue;
    const json::Value* alpha2 = entry.find("alpha_2");
    return alpha2 && alpha2->is_string() ? alpha2->string : code;
  }
  return code;
}

}  // namespace

std::vector<InputSource> sourcesOfRulesNames(const std::string& rulesNames, const std::string& rules,
                                             const std::string& languagesJson) {
  std::vector<InputSource> sources;
  auto fields = split(rulesNames, '\0');
  if (fields.size() < 3 || fields[2].empty()) return sources;
  auto layouts = split(fields[2], ',');
  auto variants = fields.size() > 3 ? split(fields[3], ',') : std::vector<std::string>{};
  std::optional<json::Value> languages;
  if (auto parsed = json::parse_document(languagesJson)) languages = std::move(*parsed);
  const json::Value* table = languages ? languages->find("639-2") : nullptr;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    std::string variant = i < variants.size() ? variants[i] : "";
    InputSource source;
    source.id = "xkb:" + layouts[i] + (variant.empty() ? "" : "+" + variant);
    std::string language = layoutLanguage(rules, layouts[i]);
    if (!language.empty()) source.languages.push_back(twoLetter(table, language));
    sources.push_back(std::move(source));
  }
  return sources;
}

std::vector<InputSource> xkbLayouts() {
  auto names = x11_session::rootProperty("_XKB_RULES_NAMES");
  if (!names) return {};
  auto rules = file::read_all(kRules);
  auto languages = file::read_all(kLanguages);
  return sourcesOfRulesNames(*names, rules ? *rules : "", languages ? *languages : "");
}

}  // namespace textinput
