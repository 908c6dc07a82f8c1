#pragma once
// Structured logging: an event has a level, a target (the module it comes
// from), an optional message and named fields in order. Events go to one
// process-wide sink; the default sink writes one line per event to standard
// error, gathered in memory and written in batches. Tests install a capturing
// sink to read back exactly what was logged.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace logging {

enum class Level { Trace, Debug, Info, Warn, Error };
std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// A field without a value is kept (it is part of the event's shape) and
// rendered as empty.
using FieldValue = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, bool>;

struct Field {
  std::string name;
  FieldValue value;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;  // may be empty for pure field events
  std::vector<Field> fields;

  // The value of the named field, when present and holding a value.
  const FieldValue* field(std::string_view name) const;
};

// The text form of a field value as the plain sink writes it.
std::string render_value(const FieldValue& value);
// "LEVEL target: message name=value ...", control characters escaped.
std::string render_line(const Event& event);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
  // A finished line that is no event (a program's own diagnostic, without
  // its line end), kept in order with the events. Ignored by default.
  virtual void write_text(std::string_view line) { (void)line; }
  // Writes out what the sink still holds.
  virtual void flush() {}
};

// When gathered lines go out at the latest, and how much may wait.
struct BufferLimits {
  std::size_t max_bytes = 64 * 1024;
  std::chrono::milliseconds max_delay{50};
  // Lines waiting to be written, at most: past it new lines are dropped and
  // counted, never waited for.
  std::size_t max_queued_bytes = 1024 * 1024;
  // How long `flush` (and the exit) waits for a writer that makes no
  // progress, its descriptor not being read.
  std::chrono::milliseconds flush_patience{500};
};

// Writes rendered lines to a descriptor (standard error by default) from
// `min_level` up. Logging never waits for the descriptor: a thread of the
// sink's own (started with the first line) does every write, so a program
// whose standard error nobody reads goes on serving. Lines are gathered in
// memory and written together, sparing a busy program a system call per
// line: once they reach `max_bytes`, `max_delay` after the first of them, at
// once after an Error line (what led to a failure goes out before the
// failure's consequences), on `flush`, when the sink is destroyed and when
// the process exits through `exit`. While `max_queued_bytes` wait unwritten,
// further lines are dropped and counted; the count is written as a line of
// its own once the descriptor takes lines again. A child made by `fork`
// drops the lines it inherited: they are its parent's to write.
class StderrSink : public Sink {
 public:
  explicit StderrSink(Level min_level = Level::Info, int fd = STDERR_FILENO, BufferLimits limits = {});
  ~StderrSink() override;
  StderrSink(const StderrSink&) = delete;
  StderrSink& operator=(const StderrSink&) = delete;
  bool enabled(Level level, std::string_view) const override { return level >= min_level_; }
  void write(const Event& event) override;
  void write_text(std::string_view line) override;
  // Waits until what the sink holds is written, or until the writer has
  // made no progress for `flush_patience`.
  void flush() override;
  // Lines dropped so far because too many were waiting.
  std::uint64_t dropped_lines() const;

  struct Buffer;  // shared with the thread that writes delayed lines

 private:
  void queue_line(const std::string& line, bool urgent);
  Level min_level_;
  std::shared_ptr<Buffer> buffer_;
};

// Keeps every event (all levels) for later inspection.
class CaptureSink : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Event& event) override;
  // Kept as an Info event of no target whose message is the line.
  void write_text(std::string_view line) override;
  std::vector<Event> events() const;
  // Messages of the events of one target, in order.
  std::vector<std::string> messages(std::string_view target = {}) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Replaces the process-wide sink; returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Installs a CaptureSink for the lifetime of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

bool enabled(Level level, std::string_view target);
void emit(Event event);
// Writes out what the process-wide sink holds; for a program about to leave
// without running `exit`'s handlers (`_exit`, after `fork`).
void flush();
void log(Level level, std::string_view target, std::string message);
// A line for standard error that is not an event (see Sink::write_text):
// through the process-wide sink, so it never waits for the descriptor.
void print_line(std::string_view line);
// Each line of a text that ends its lines (an error report, a usage text)
// through `print_line`; a last line without its line end is printed too.
void print_lines(std::string_view text);

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  log(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// Text that came from outside (a client's host, method or path, a configured
// value) is passed through `escape` before it goes into a log message, so that
// it cannot forge log lines or terminal sequences: backslash, quotes are kept
// unambiguous and every control character, invalid UTF-8 byte and Unicode line
// separator is written as an escape.
std::string escape(std::string_view text);

// A URL fit for a log line: the user name, password, query and fragment are
// removed ("https://u:p@h/x?q" -> "https://h/x"). Text without "://" is only
// cut at the first '?' or '#'.
std::string redact_url(std::string_view url);

}  // namespace logging
