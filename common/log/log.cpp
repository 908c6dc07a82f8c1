#include "common/log/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace logging {
namespace {

std::mutex g_sink_mu;
// Never destroyed: the exit handler that writes out gathered lines may run
// after every static is gone.
std::shared_ptr<Sink>& sink_slot() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
  return *sink;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mu);
  return sink_slot();
}

void append_hex_escape(std::string& out, unsigned value) { out += fmt::format("\\u{{{:x}}}", value); }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

const FieldValue* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string render_value(const FieldValue& value) {
  struct V {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(V{}, value);
}

namespace {
// Control characters never reach the terminal raw, whatever a caller forgot.
void append_guarded(std::string& out, std::string_view text) {
  const auto control = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  };
  // Most text has none: copied whole.
  auto it = std::find_if(text.begin(), text.end(), control);
  out.append(text.begin(), it);
  for (; it != text.end(); ++it) {
    if (control(*it)) {
      append_hex_escape(out, static_cast<unsigned char>(*it));
    } else {
      out += *it;
    }
  }
}
}  // namespace

// Written into one string as it goes: a line is rendered for every request,
// several times over.
std::string render_line(const Event& event) {
  std::string line;
  line.reserve(64 + event.target.size() + event.message.size() + 32 * event.fields.size());
  line += level_name(event.level);
  line += ' ';
  line += event.target;
  line += ':';
  if (!event.message.empty()) {
    line += ' ';
    append_guarded(line, event.message);
  }
  for (const auto& f : event.fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (const auto* text = std::get_if<std::string>(&f.value)) {
      append_guarded(line, *text);
    } else {
      append_guarded(line, render_value(f.value));
    }
  }
  return line;
}

namespace {

// One lock for every buffered sink, so that `fork` can take it first: a
// child must never inherit it held by a thread that does not exist there.
std::mutex g_buffer_mu;
// Counts the forks this process came from; a buffer filled in another
// generation holds the parent's lines.
std::atomic<unsigned> g_fork_generation{0};

void flush_at_exit() { flush(); }

void install_process_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork([] { g_buffer_mu.lock(); }, [] { g_buffer_mu.unlock(); },
                   [] {
                     g_fork_generation.fetch_add(1);
                     g_buffer_mu.unlock();
                   });
    std::atexit(flush_at_exit);
  });
}

}  // namespace

struct StderrSink::Buffer {
  int fd;
  BufferLimits limits;
  std::unique_ptr<std::condition_variable> wake = std::make_unique<std::condition_variable>();
  // Woken when a batch was written, for `flush`.
  std::unique_ptr<std::condition_variable> written = std::make_unique<std::condition_variable>();
  // Guarded by g_buffer_mu.
  std::string pending;
  std::chrono::steady_clock::time_point first_at;
  unsigned generation = 0;
  bool flusher_running = false;
  // Set by the flusher once it waits: a fork never finds it half-started.
  bool flusher_parked = false;
  bool stopping = false;
  bool urgent = false;        // write what is gathered without waiting for the delay
  bool writing = false;       // the flusher has a batch out of the lock
  std::uint64_t batches = 0;  // batches written, the progress `flush` watches
  std::uint64_t unreported_drops = 0;
  std::atomic<std::uint64_t> dropped{0};

  // Takes a line when there is room; a full queue drops it and counts.
  void queue(const std::string& line) {
    if (pending.size() + line.size() > limits.max_queued_bytes) {
      ++unreported_drops;
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (pending.empty()) first_at = std::chrono::steady_clock::now();
    pending += line;
  }

  // A failed write drops the batch: there is nowhere left to report it.
  static void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  // The batch to write, with the count of the lines dropped before it.
  std::string take_batch() {
    std::string batch;
    batch.swap(pending);
    if (unreported_drops > 0) {
      batch += fmt::format("WARN logging: {} log lines dropped: the output was not taking them\n", unreported_drops);
      unreported_drops = 0;
    }
    urgent = false;
    return batch;
  }

  // A buffer carried over a fork holds the parent's lines, and its flusher
  // thread did not come along.
  void adopt_generation() {
    const unsigned now = g_fork_generation.load();
    if (generation == now) return;
    generation = now;
    pending.clear();
    unreported_drops = 0;
    flusher_running = false;
    flusher_parked = false;
    writing = false;
    // The inherited condition variables still count the parent's flusher
    // (or a flush) among their waiters, and signalling them here would wait
    // for that thread for ever. They are set aside, still reachable, and
    // never destroyed.
    static auto* inherited = new std::vector<std::unique_ptr<std::condition_variable>>();
    inherited->push_back(std::move(wake));
    inherited->push_back(std::move(written));
    wake = std::make_unique<std::condition_variable>();
    written = std::make_unique<std::condition_variable>();
  }

  void start_flusher(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Buffer>& self) {
    if (flusher_running) return;
    flusher_running = true;
    std::thread(&Buffer::run_flusher, self).detach();
    // A fork while the new thread is still being set up could leave the
    // child with the thread library's or the allocator's locks held.
    wake->wait(lock, [&] { return flusher_parked; });
  }

  // The only writer of the descriptor: it writes outside the lock, so a
  // descriptor nobody reads stops this thread alone.
  static void run_flusher(std::shared_ptr<Buffer> self) {
    std::unique_lock lock(g_buffer_mu);
    const unsigned generation = self->generation;
    self->flusher_parked = true;
    self->wake->notify_all();
    for (;;) {
      self->wake->wait(lock, [&] { return self->stopping || !self->pending.empty(); });
      if (generation != g_fork_generation.load()) return;
      if (!self->stopping) {
        self->wake->wait_until(lock, self->first_at + self->limits.max_delay, [&] {
          return self->stopping || self->urgent || self->pending.empty() ||
                 self->pending.size() >= self->limits.max_bytes;
        });
      }
      if (!self->pending.empty() || self->unreported_drops > 0) {
        std::string batch = self->take_batch();
        self->writing = true;
        lock.unlock();
        write_all(self->fd, batch);
        lock.lock();
        if (generation != g_fork_generation.load()) return;
        self->writing = false;
        ++self->batches;
        self->written->notify_all();
      }
      if (self->stopping && self->pending.empty()) return;
    }
  }

  // Under the lock: until everything is out, or the flusher is stuck.
  void drain(std::unique_lock<std::mutex>& lock) {
    if (!flusher_running) {
      // No thread to wait for (nothing was queued in this process yet).
      if (!pending.empty()) write_all(fd, take_batch());
      return;
    }
    urgent = true;
    wake->notify_all();
    std::uint64_t seen = batches;
    while (!pending.empty() || writing) {
      if (!written->wait_for(lock, limits.flush_patience, [&] { return batches != seen; })) return;
      seen = batches;
      if (!pending.empty()) {
        urgent = true;
        wake->notify_all();
      }
    }
  }
};

StderrSink::StderrSink(Level min_level, int fd, BufferLimits limits)
    : min_level_(min_level), buffer_(std::make_shared<Buffer>()) {
  buffer_->fd = fd;
  buffer_->limits = limits;
  buffer_->generation = g_fork_generation.load();
}

StderrSink::~StderrSink() {
  std::unique_lock lock(g_buffer_mu);
  buffer_->adopt_generation();
  buffer_->drain(lock);
  buffer_->stopping = true;
  buffer_->wake->notify_all();
}

void StderrSink::write(const Event& event) {
  std::string line = render_line(event);
  line += '\n';
  queue_line(line, event.level >= Level::Error);
}

void StderrSink::write_text(std::string_view text) {
  std::string line(text);
  line += '\n';
  queue_line(line, false);
}

void StderrSink::queue_line(const std::string& line, bool urgent) {
  install_process_hooks();
  std::unique_lock lock(g_buffer_mu);
  Buffer& b = *buffer_;
  b.adopt_generation();
  const bool first = b.pending.empty();
  b.queue(line);
  b.start_flusher(lock, buffer_);
  if (urgent || b.limits.max_delay.count() <= 0) b.urgent = true;
  // Only news wakes the flusher: waking it for every line would cost the
  // system call the batching saves.
  if (first || b.urgent || b.pending.size() >= b.limits.max_bytes) b.wake->notify_all();
}

void StderrSink::flush() {
  std::unique_lock lock(g_buffer_mu);
  buffer_->adopt_generation();
  buffer_->drain(lock);
}

std::uint64_t StderrSink::dropped_lines() const { return buffer_->dropped.load(std::memory_order_relaxed); }

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

void CaptureSink::write_text(std::string_view line) {
  std::lock_guard lock(mu_);
  events_.push_back(Event{Level::Info, "", std::string(line), {}});
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> CaptureSink::messages(std::string_view target) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (target.empty() || e.target == target) out.push_back(e.message);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mu);
  std::swap(sink_slot(), sink);
  return sink;
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)) {}

ScopedCapture::~ScopedCapture() { set_sink(std::move(previous_)); }

bool enabled(Level level, std::string_view target) {
  auto sink = current_sink();
  return sink && sink->enabled(level, target);
}

void emit(Event event) {
  auto sink = current_sink();
  if (sink && sink->enabled(event.level, event.target)) sink->write(event);
}

void flush() {
  if (auto sink = current_sink()) sink->flush();
}

void log(Level level, std::string_view target, std::string message) {
  emit(Event{level, std::string(target), std::move(message), {}});
}

void print_line(std::string_view line) {
  if (auto sink = current_sink()) sink->write_text(line);
}

void print_lines(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    print_line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      switch (u) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (u < 0x20 || u == 0x7F) {
            append_hex_escape(out, u);
          } else {
            out += static_cast<char>(u);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes are escaped one by one.
    std::size_t len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC2 ? 2 : 0;
    unsigned cp = len == 4 ? (u & 0x07) : len == 3 ? (u & 0x0F) : (u & 0x1F);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
      if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += fmt::format("\\x{:02x}", u);
      ++i;
      continue;
    }
    // C1 controls and the Unicode line and paragraph separators.
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      append_hex_escape(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

}  // namespace logging
