#pragma once
// The leveled log lines of soundtap. `Log` writes "[AudioManager] [level] "
// and the message coloured with colour 141 of the 256-colour palette to the
// system log, and hands (message, level) to the installed sink, if any: the
// host's log callback receives the same lines. Callable from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace soundtap {

using LogSink = std::function<void(const std::string& message, const std::string& level)>;

void Log(std::string_view message, std::string_view level);
void LogError(std::string_view text);
// The text of one log line, as written to the system log.
std::string FormatLogLine(std::string_view message, std::string_view level);

// Replaces the sink; an empty function removes it. Once it returns, no `Log`
// call is still inside the sink it replaced, so that sink may be destroyed.
void SetLogCallback(LogSink sink);

}  // namespace soundtap
