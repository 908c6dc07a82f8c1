#include "updater/update-progress/arguments.hpp"

#include <locale.h>

#include <cstdlib>
#include <limits>
#include <map>

namespace update_progress {

namespace {

// An optional sign, then ASCII digits only, within signed 32 bits.
std::optional<std::int32_t> parse_int32(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// strtod in the C locale, consuming the whole text; no leading white space.
std::optional<double> parseDouble(const std::string& text) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  if (text.empty() || std::string(" \t\n\v\f\r").find(text[0]) != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double value = ::strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Arguments> parse(const std::vector<std::string>& argv) {
  std::map<std::string, std::string> options;
  std::size_t i = 1;
  for (; i + 1 < argv.size() && argv[i].rfind("--", 0) == 0; i += 2) options[argv[i].substr(2)] = argv[i + 1];
  if (i != argv.size() || options.empty()) return std::nullopt;

  auto value = [&](const char* key) -> const std::string* {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
  };
  const std::string *session = value("session"), *pid = value("parent-pid"), *app = value("app"),
                    *x = value("center-x"), *y = value("center-y"), *appearance = value("appearance");
  if (!session || !pid || !app || !x || !y || !appearance) return std::nullopt;

  Arguments arguments;
  auto parent = parse_int32(*pid);
  if (!parent || *parent < 1) return std::nullopt;
  auto cx = parseDouble(*x);
  auto cy = parseDouble(*y);
  if (!cx || !cy) return std::nullopt;
  if (*appearance != "dark" && *appearance != "light") return std::nullopt;
  arguments.sessionPath = *session;
  arguments.parentPID = *parent;
  arguments.appPath = *app;
  arguments.center = {*cx, *cy};
  arguments.isDark = *appearance == "dark";
  if (const std::string* version = value("version")) arguments.version = *version;
  return arguments;
}

}  // namespace update_progress
