#pragma once
// The unified log's loggers: a subsystem and a category, and messages at the
// default or error level, each one line on standard error through
// system_log::write with the subsystem, category and level before it:
//
//   [zed.uriduzozovoze.reradodud:daemon] default: startup: ...
//
// Messages are the platform's fixed formats with "%{public}s" placeholders;
// each is replaced by the next argument, as text, never formatted again.

#include <initializer_list>
#include <string>
#include <string_view>

namespace system_log {

enum class Level { Default, Error };

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void log(Level level, std::string_view format, std::initializer_list<std::string_view> arguments = {}) const;
  void info(std::string_view format, std::initializer_list<std::string_view> arguments = {}) const {
    log(Level::Default, format, arguments);
  }
  void error(std::string_view format, std::initializer_list<std::string_view> arguments = {}) const {
    log(Level::Error, format, arguments);
  }

 private:
  std::string subsystem_;
  std::string category_;
};

// The line a logger writes, without its line feed.
std::string render(const Logger& logger, Level level, std::string_view format,
                   std::initializer_list<std::string_view> arguments);

}  // namespace system_log
