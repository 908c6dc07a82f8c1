#include "addons/soundtap/mac/log_util.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/text/utf8.hpp"
#include "platform/syslog/system_log.hpp"

namespace soundtap {

namespace {

// Log calls from audio and queue threads share the sink; a replacement waits
// for the calls inside it, so a replaced sink is never called after it went.
std::shared_mutex g_sinkMutex;
LogSink g_logCallback;

// A text object is made from valid UTF-8 only; the platform prints a missing
// one as "(null)".
std::string_view textObject(std::string_view bytes) { return utf8::valid(bytes) ? bytes : "(null)"; }

}  // namespace

std::string FormatLogLine(std::string_view message, std::string_view level) {
  std::string line = "[AudioManager] [";
  line.append(textObject(level));
  line.append("] \x1b[38;5;141m");
  line.append(textObject(message));
  line.append("\x1b[0m");
  return line;
}

void Log(std::string_view message, std::string_view level) {
  system_log::write(FormatLogLine(message, level));
  std::shared_lock lock(g_sinkMutex);
  if (g_logCallback) g_logCallback(std::string(message), std::string(level));
}

void LogError(std::string_view text) { Log(text, "error"); }

void SetLogCallback(LogSink sink) {
  LogSink old;
  {
    std::unique_lock lock(g_sinkMutex);
    old = std::exchange(g_logCallback, std::move(sink));
  }
  // `old` goes here, outside the lock: destroying it may log.
}

}  // namespace soundtap
