#include "platform/syslog/logger.hpp"

#include "platform/syslog/system_log.hpp"

namespace system_log {

namespace {
constexpr std::string_view kPublicString = "%{public}s";
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string render(const Logger& logger, Level level, std::string_view format,
                   std::initializer_list<std::string_view> arguments) {
  std::string line = "[" + logger.subsystem() + ":" + logger.category() + "] ";
  line += level == Level::Error ? "error: " : "default: ";
  auto next = arguments.begin();
  while (!format.empty()) {
    std::size_t at = format.find(kPublicString);
    line.append(format.substr(0, at));
    if (at == std::string_view::npos) break;
    // A placeholder without an argument shows as the platform shows a missing one.
    line.append(next != arguments.end() ? *next++ : std::string_view("<decode: missing data>"));
    format.remove_prefix(at + kPublicString.size());
  }
  return line;
}

void Logger::log(Level level, std::string_view format, std::initializer_list<std::string_view> arguments) const {
  write(render(*this, level, format, arguments));
}

}  // namespace system_log
