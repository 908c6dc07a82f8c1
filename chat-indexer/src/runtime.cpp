#include "chat-indexer/src/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "chat-indexer/src/pair_filters.hpp"
#include "chat-indexer/src/transcript.hpp"
#include "chat-indexer/src/transcript_reader.hpp"
#include "common/file/private_folder.hpp"
#include "common/text/utf8.hpp"

namespace chat_indexer {

namespace fs = std::filesystem;

// How long the host must have left the index alone before compaction runs.
// The test build shortens it so that compaction can be seen without a minute's
// wait.
#ifndef CHAT_INDEXER_IDLE_MS
#define CHAT_INDEXER_IDLE_MS 60000
#endif
constexpr std::chrono::milliseconds kIdleBeforeCompaction{CHAT_INDEXER_IDLE_MS};
// After a failed commit (a full device), how long the writer waits before it
// tries the batch again.
constexpr std::chrono::seconds kRetryAfterWriteError{1};

std::optional<ResourceMode> parse_resource_mode(std::string_view word) {
  if (word == "migration") return ResourceMode::Migration;
  if (word == "background") return ResourceMode::Background;
  if (word == "updates") return ResourceMode::Updates;
  if (word == "paused") return ResourceMode::Paused;
  return std::nullopt;
}

std::string_view resource_mode_word(ResourceMode mode) {
  switch (mode) {
    case ResourceMode::Migration: return "migration";
    case ResourceMode::Background: return "background";
    case ResourceMode::Updates: return "updates";
    case ResourceMode::Paused: break;
  }
  return "paused";
}

namespace {

std::chrono::nanoseconds timeval_to_duration(const timeval& tv) {
  std::int64_t sec = tv.tv_sec < 0 ? 0 : tv.tv_sec;
  std::int64_t usec = tv.tv_usec < 0 ? 0 : tv.tv_usec;
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

std::uint64_t peak_rss_bytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 1) return 0;
  // Linux reports kilobytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace

std::chrono::nanoseconds process_cpu_time() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::chrono::nanoseconds{0};
  return timeval_to_duration(usage.ru_utime) + timeval_to_duration(usage.ru_stime);
}

ChatIndex::ChatIndex(fs::path index_dir, fs::path transcript_root, ResourceMode mode, OperationJournal journal,
                     Ledger ledger, TranscriptQueue queue, int lock_fd, std::unique_ptr<SegmentStore> store)
    : index_dir_(std::move(index_dir)),
      transcript_root_(std::move(transcript_root)),
      start_cpu_(process_cpu_time()),
      start_instant_(std::chrono::steady_clock::now()),
      queue_(std::move(queue)),
      journal_(std::move(journal)),
      ledger_(std::move(ledger)),
      lock_fd_(lock_fd),
      last_activity_(start_instant_),
      mode_(mode),
      store_(std::move(store)) {}

ChatIndex::~ChatIndex() {
  stop();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void ChatIndex::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  std::thread writer;
  {
    std::lock_guard lock(worker_mutex_);
    writer = std::move(writer_);
  }
  if (writer.joinable() && writer.get_id() != std::this_thread::get_id())
    writer.join();
  else if (writer.joinable())
    writer.detach();
}

void ChatIndex::mark_foreground_activity() {
  std::lock_guard lock(activity_mutex_);
  last_activity_ = std::chrono::steady_clock::now();
}

void ChatIndex::set_resource_mode(ResourceMode mode) {
  {
    std::lock_guard lock(mode_mutex_);
    mode_ = mode;
  }
  { std::lock_guard lock(queue_mutex_); }
  wake_.notify_all();
}

ResourceMode ChatIndex::resource_mode() {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

void ChatIndex::start_discovery(std::vector<fs::path> roots) {
  {
    std::lock_guard lock(discovery_mutex_);
    if (discovery_.running) return;
    discovery_.running = true;
    discovery_.completed = false;
    discovery_.stack = std::move(roots);
    // Last in, first out: the first root is walked first.
    std::reverse(discovery_.stack.begin(), discovery_.stack.end());
    counters_.discovered_transcripts.store(0);
    counters_.discovery_errors.store(0);
  }
  { std::lock_guard lock(queue_mutex_); }
  wake_.notify_one();
}

common::Result<std::uint64_t, std::string> ChatIndex::enqueue(const std::vector<std::string>& paths) {
  for (const auto& path : paths)
    if (!is_valid_transcript_path(path)) return std::string("invalid transcript path");
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const auto& path : paths)
    if (seen.insert(path).second) unique.push_back(path);

  std::unique_lock queue_lock(queue_mutex_);
  mark_foreground_activity();
  std::unique_lock journal_lock(journal_mutex_);

  // Which paths become items, and which of those need a new journal operation.
  std::vector<QueuedTranscript> items;
  std::vector<std::size_t> needs_operation;  // indexes into items
  std::size_t new_journal_paths = 0;
  const auto& by_path = journal_.pending_by_path();
  for (auto& path : unique) {
    if (queue_.queued.count(path)) continue;
    auto pending = by_path.find(path);
    const bool has_pending = pending != by_path.end() && !pending->second.empty();
    if (queue_.in_flight.count(path) || !has_pending) {
      if (!has_pending) ++new_journal_paths;
      needs_operation.push_back(items.size());
      items.push_back(QueuedTranscript{std::move(path), {}});
    } else {
      items.push_back(QueuedTranscript{std::move(path), pending->second});
    }
  }

  if (queue_.items.size() + items.size() > kMaxQueuedTranscripts) return std::string("transcript queue is full");
  if (journal_.pending().size() + needs_operation.size() > kMaxPendingOperations ||
      by_path.size() + new_journal_paths > kMaxPendingPaths)
    return std::string("operation journal is full");

  if (!needs_operation.empty()) {
    std::vector<std::string> to_journal;
    for (auto i : needs_operation) to_journal.push_back(items[i].path);
    auto sequences = journal_.append(to_journal);
    if (!sequences) return std::string("operation journal could not be written");
    for (std::size_t k = 0; k < needs_operation.size(); ++k)
      items[needs_operation[k]].sequences.push_back((*sequences)[k]);
  }

  for (auto& item : items) {
    queue_.queued.insert(item.path);
    queue_.items.push_back(std::move(item));
  }
  const std::uint64_t depth = queue_.items.size();
  journal_lock.unlock();
  queue_lock.unlock();
  wake_.notify_one();
  return depth;
}

std::vector<QueuedTranscript> ChatIndex::queued_items() {
  std::lock_guard lock(queue_mutex_);
  return {queue_.items.begin(), queue_.items.end()};
}

std::string ChatIndex::write_error() {
  std::lock_guard lock(queue_mutex_);
  return queue_.write_error;
}

StatusSnapshot ChatIndex::status_snapshot() {
  StatusSnapshot s;
  {
    std::lock_guard lock(queue_mutex_);
    s.queue_depth = queue_.items.size();
    s.compaction_state = queue_.compaction;
    s.write_error = queue_.write_error;
  }
  {
    std::lock_guard lock(journal_mutex_);
    s.journal_pending_operations = journal_.pending().size();
  }
  {
    std::lock_guard lock(mode_mutex_);
    s.resource_mode = mode_;
  }
  {
    std::lock_guard lock(discovery_mutex_);
    s.discovery_state = discovery_.running ? "running" : discovery_.completed ? "complete" : "idle";
  }
  s.commit_count = counters_.commit_count.load();
  s.compaction_count = counters_.compaction_count.load();
  s.compaction_errors = counters_.compaction_errors.load();
  s.discovered_transcripts = counters_.discovered_transcripts.load();
  s.discovery_errors = counters_.discovery_errors.load();
  s.indexed_transcripts = counters_.indexed_transcripts.load();
  s.journal_checkpoint_count = counters_.journal_checkpoint_count.load();
  s.journal_errors = counters_.journal_errors.load();
  s.journal_replayed_operations = counters_.journal_replayed_operations.load();
  s.rejected_transcripts = counters_.rejected_transcripts.load();
  s.skipped_transcript_lines = counters_.skipped_transcript_lines.load();
  s.unchanged_transcripts = counters_.unchanged_transcripts.load();
  auto cpu = process_cpu_time();
  auto used = cpu > start_cpu_ ? cpu - start_cpu_ : std::chrono::nanoseconds{0};
  s.process_cpu_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(used).count());
  s.peak_rss_bytes = peak_rss_bytes();
  s.segment_count = store_->segment_count();
  // A writer that could not start, or has ended, shows as stopped: its queued
  // work waits in the journal for the next initialize.
  s.state = indexing_.load() ? "indexing" : (stop_.load() || !writer_running_.load()) ? "stopped" : "ready";
  return s;
}

ResourceMode ChatIndex::read_mode() {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

bool ChatIndex::wait_for_cpu_budget(CpuPacer& pacer) {
#ifdef CHAT_INDEXER_UNPACED
  // Built for tests and benchmarks that measure work, not pacing: no
  // processor budget, though a pause still holds the writer.
  while (!stop_.load()) {
    if (read_mode() != ResourceMode::Paused) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
#endif
  while (true) {
    if (stop_.load()) return false;
    pacer.observe_mode(read_mode(), std::chrono::steady_clock::now(), process_cpu_time());
    auto sleep = pacer.step(std::chrono::steady_clock::now(), process_cpu_time());
    if (!sleep) return true;
    std::this_thread::sleep_for(*sleep);
  }
}

bool ChatIndex::ledger_fingerprint_matches(const std::string& path, const Fingerprint& fp) {
  std::lock_guard lock(ledger_mutex_);
  auto entry = ledger_.lookup(path);
  return entry && entry->fingerprint == fp;
}

void ChatIndex::set_compaction(CompactionState state) {
  std::lock_guard lock(queue_mutex_);
  queue_.compaction = state;
}

common::Result<std::vector<SearchHit>> ChatIndex::search(const SearchRequest& request, SearchPhases* phases) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return common::Error("clock before the epoch");
  const std::uint64_t now_ms =
      static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  common::Result<std::vector<SearchHit>> hits = common::Error("search failed");
  auto read = store_->read([&](const Xapian::Database& db, const std::shared_ptr<const PairFilters>& pair_filters) {
    hits = run_search(db, request, now_ms, SearchAids{pair_filters, phases});
  });
  if (!read) return std::move(read).error();
  return hits;
}

void ChatIndex::writer_loop() {
  CpuPacer pacer(read_mode(), std::chrono::steady_clock::now(), process_cpu_time());
  std::unique_lock lock(queue_mutex_);
  while (!stop_.load()) {
    if (!queue_.items.empty()) {
      std::vector<QueuedTranscript> batch;
      while (!queue_.items.empty() && batch.size() < 32) {
        auto item = std::move(queue_.items.front());
        queue_.items.pop_front();
        queue_.queued.erase(item.path);
        queue_.in_flight.insert(item.path);
        batch.push_back(std::move(item));
      }
      lock.unlock();
      index_batch(std::move(batch), pacer);
      lock.lock();
      // A commit that failed (a full device) put its batch back: tried again
      // a while later, not at once and for ever.
      if (!queue_.write_error.empty()) wake_.wait_for(lock, kRetryAfterWriteError, [this] { return stop_.load(); });
      continue;
    }
    bool walking;
    {
      std::lock_guard d(discovery_mutex_);
      walking = discovery_.running;
    }
    const ResourceMode mode = read_mode();
    if (walking && (mode == ResourceMode::Migration || mode == ResourceMode::Background)) {
      // The pass enqueues what it finds, which takes the queue lock.
      lock.unlock();
      discovery_pass(pacer);
      lock.lock();
      continue;
    }
    if (queue_.compaction == CompactionState::Pending && mode == ResourceMode::Background) {
      std::chrono::steady_clock::duration rest;
      {
        std::lock_guard a(activity_mutex_);
        rest = kIdleBeforeCompaction - (std::chrono::steady_clock::now() - last_activity_);
      }
      if (rest <= std::chrono::steady_clock::duration::zero()) {
        queue_.compaction = CompactionState::Running;
        lock.unlock();
        compaction_pass(pacer);
        lock.lock();
        continue;
      }
      wake_.wait_for(lock, rest);
      continue;
    }
    wake_.wait(lock);
  }
}

namespace {

struct BatchOutcome {
  std::vector<std::uint64_t> completed_now;
  std::vector<LedgerOutcome> ledger_now;
  std::vector<std::uint64_t> completed_on_commit;
  std::vector<LedgerOutcome> ledger_on_commit;
  std::set<std::string> deleted_paths;
  std::uint64_t indexed = 0;
  std::uint64_t skipped_lines = 0;
  bool dirty = false;
};

bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// A transcript file larger than this is not held whole while it is indexed.
constexpr std::uint64_t kWholeTranscriptBytes = 8388608;

void hash_line(std::uint64_t& hash, const std::string& line, bool too_long) {
  if (too_long) {
    hash = fnv1a_64(hash, std::string_view("\0too-large\n", 11));
    return;
  }
  hash = fnv1a_64(hash, line);
  hash = fnv1a_64(hash, "\n");
}

}  // namespace

namespace {

// One reading of a transcript from its start: every line checked and hashed,
// the header handed to `header` (false rejects it for good) and each message
// to `message`. One line and one message are held at a time. `limit`: the
// reading ends there, however long the file has grown since.
TranscriptRead read_transcript(int fd, const std::function<bool()>& before_read,
                               const std::function<bool(TranscriptMeta&&)>& header,
                               const std::function<void(const TranscriptMessage&)>& message,
                               std::uint64_t limit = UINT64_MAX) {
  TranscriptRead read;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    read.verdict = ReadVerdict::Reject;
    return read;
  }
  // Stopping and read errors end any reading.
  auto ended = [&read](LineReader::Status status) {
    if (status == LineReader::Status::Stopped) read.verdict = ReadVerdict::Stopped;
    if (status == LineReader::Status::Error) read.verdict = ReadVerdict::Reject;
    return read.verdict != ReadVerdict::Ok;
  };
  LineReader reader(fd, before_read, limit);
  std::string line;
  auto status = reader.next(line);
  if (ended(status)) return read;
  if (status != LineReader::Status::Line) {  // empty file, header too long
    read.verdict = ReadVerdict::RejectForGood;
    return read;
  }
  hash_line(read.hash, line, false);
  auto meta = parse_header_line(line);
  if (!meta || !check_transcript_meta(*meta) || !header(std::move(*meta))) {
    read.verdict = ReadVerdict::RejectForGood;
    return read;
  }
  while (true) {
    read.bytes = reader.position();
    status = reader.next(line);
    if (status == LineReader::Status::End || ended(status)) return read;
    const bool too_long = status == LineReader::Status::TooLong;
    hash_line(read.hash, line, too_long);
    if (too_long) {
      ++read.skipped;
      continue;
    }
    if (line.empty()) continue;
    auto parsed = parse_message_line(line, /*with_identity=*/false);
    if (!parsed) {
      read.verdict = ReadVerdict::RejectForGood;
      return read;
    }
    message(*parsed);
  }
}

}  // namespace

ReadVerdict ChatIndex::stream_transcript(const std::string& path, int fd, const std::function<bool()>& before_read,
                                         const TranscriptRead& first, bool saw_user) {
  // The documents in their order, each role from a reading of its own: the
  // metadata document, the user chunks, the assistant chunks, the tool
  // titles. Each reading must find the file as the first one did, as far as
  // that one read: a transcript that only grew since (the host appends to
  // the one in use) is indexed as of the first reading.
  std::optional<ChatDocument> shared;
  std::vector<std::string> tool_titles;
  bool ok = true;
  auto add = [&](const char* kind, std::string&& text) {
    ChatDocument d = *shared;
    d.document_kind = kind;
    if (std::string_view(kind) == "user") d.user_body = std::move(text);
    if (std::string_view(kind) == "assistant") d.assistant_body = std::move(text);
    if (std::string_view(kind) == "tool") d.tool_title = std::move(text);
    if (std::string_view(kind) == "metadata") d.title = d.display_title;
    ok = ok && store_->stream(d);
  };
  ok = ok && store_->begin_stream(path);
  ReadVerdict verdict = ReadVerdict::Ok;
  for (const bool user : {true, false}) {
    TextChunker chunker([&](std::string&& chunk) { add(user ? "user" : "assistant", std::move(chunk)); });
    std::optional<ContentCollector> collector;
    const TranscriptRead again = read_transcript(
        fd, before_read,
        [&](TranscriptMeta&& meta) {
          if (!shared) {
            shared = shared_document_fields(path, meta, meta.has_user_message.value_or(saw_user));
            add("metadata", {});
          }
          collector.emplace(std::move(meta), [&](bool from_user, std::string&& text) {
            if (from_user == user) chunker.add(text);
          });
          return true;
        },
        [&](const TranscriptMessage& message) { collector->add(message); }, first.bytes);
    if (again.verdict != ReadVerdict::Ok || again.hash != first.hash) {
      verdict = again.verdict == ReadVerdict::Stopped ? ReadVerdict::Stopped : ReadVerdict::Reject;
      break;
    }
    chunker.finish();
    if (!user) tool_titles = std::move(*collector).finish().tool_titles;
  }
  if (verdict == ReadVerdict::Ok)
    for (auto& title : tool_titles) add("tool", std::move(title));
  if (verdict == ReadVerdict::Ok && !ok) verdict = ReadVerdict::Reject;
  if (!store_->end_stream(verdict == ReadVerdict::Ok) && verdict == ReadVerdict::Ok) verdict = ReadVerdict::Reject;
  return verdict;
}

void ChatIndex::index_batch(std::vector<QueuedTranscript> batch, CpuPacer& pacer) {
  if (!wait_for_cpu_budget(pacer)) {
    std::lock_guard lock(queue_mutex_);
    for (const auto& item : batch) queue_.in_flight.erase(item.path);
    return;
  }
  indexing_.store(true);
  BatchOutcome out;
  auto append = [](std::vector<std::uint64_t>& to, const std::vector<std::uint64_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  // A transcript that can never be indexed as it stands (bad records, a link
  // out of the root) completes its operations, so that it cannot hold the
  // journal full; its previous documents stay.
  auto reject_permanently = [&](const QueuedTranscript& item) {
    counters_.rejected_transcripts.fetch_add(1);
    append(out.completed_now, item.sequences);
  };
  // Where the batch ended early, the engine's buffers full: what follows
  // goes back to the front of the queue for the next batch.
  std::size_t rest_from = batch.size();
  for (std::size_t at = 0; at < batch.size(); ++at) {
    const auto& item = batch[at];
    if (stop_.load()) break;
    if (store_->pending_bytes() >= SegmentStore::kStreamCommitBytes) {
      rest_from = at;
      break;
    }
    // A path with a NUL, journaled by an earlier version: the system would
    // read it only up to the NUL, another file's.
    if (item.path.find('\0') != std::string::npos) {
      reject_permanently(item);
      continue;
    }
    const fs::path joined = transcript_root_ / item.path;
    struct stat st;
    if (::stat(joined.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        out.deleted_paths.insert(item.path);
        append(out.completed_on_commit, item.sequences);
        out.ledger_on_commit.push_back(LedgerOutcome{item.path, std::nullopt});
        out.dirty = true;
      } else {
        counters_.rejected_transcripts.fetch_add(1);  // a passing failure: operations stay pending
      }
      continue;
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec || !lies_under(canonical, transcript_root_)) {
      reject_permanently(item);
      continue;
    }
    std::optional<Fingerprint> fingerprint;
    if (::stat(canonical.c_str(), &st) == 0) {
      // A directory, a FIFO or a device under the transcript's name stays
      // what it is until the path is enqueued again.
      if (!S_ISREG(st.st_mode)) {
        reject_permanently(item);
        continue;
      }
      fingerprint = read_fingerprint(st);
    }
    if (fingerprint && ledger_fingerprint_matches(item.path, *fingerprint)) {
      counters_.unchanged_transcripts.fetch_add(1);
      append(out.completed_now, item.sequences);
      continue;
    }
    int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      counters_.rejected_transcripts.fetch_add(1);  // a passing failure: operations stay pending
      continue;
    }
    if (!S_ISREG(st.st_mode)) {  // replaced since the check above
      ::close(fd);
      reject_permanently(item);
      continue;
    }
    const bool whole = static_cast<std::uint64_t>(st.st_size) <= kWholeTranscriptBytes;
    auto before_read = [this, &pacer] { return wait_for_cpu_budget(pacer); };
    // A transcript that fits is collected whole in one reading; a larger one
    // is first only checked and hashed, and read again for its documents.
    std::optional<ContentCollector> collector;
    bool saw_user = false;
    const TranscriptRead read = read_transcript(
        fd, before_read,
        [&](TranscriptMeta&& meta) {
          if (whole) collector.emplace(std::move(meta));
          return true;
        },
        [&](const TranscriptMessage& message) {
          if (whole)
            collector->add(message);
          else
            saw_user = saw_user || message.role == "user";
        });
    if (read.verdict != ReadVerdict::Ok) ::close(fd);
    if (read.verdict == ReadVerdict::Stopped) break;
    if (read.verdict == ReadVerdict::Reject) {
      counters_.rejected_transcripts.fetch_add(1);
      continue;
    }
    if (read.verdict == ReadVerdict::RejectForGood) {
      reject_permanently(item);
      continue;
    }
    const std::uint64_t hash = read.hash;
    const std::uint64_t skipped = read.skipped;

    std::optional<Indexed> known;
    {
      std::lock_guard lock(ledger_mutex_);
      known = ledger_.lookup(item.path);
    }
    if (known && known->content_hash == hash) {
      ::close(fd);
      counters_.unchanged_transcripts.fetch_add(1);
      append(out.completed_now, item.sequences);
      if (fingerprint) out.ledger_now.push_back(LedgerOutcome{item.path, Indexed{*fingerprint, hash}});
      continue;
    }
    if (!whole) {
      const ReadVerdict streamed = stream_transcript(item.path, fd, before_read, read, saw_user);
      ::close(fd);
      out.dirty = true;  // documents of it may be committed already, or deleted
      if (streamed == ReadVerdict::Stopped) break;
      if (streamed != ReadVerdict::Ok) {
        // Changed since the first reading, or the index writer refused it:
        // a passing failure, its operations stay pending.
        counters_.rejected_transcripts.fetch_add(1);
        if (!wait_for_cpu_budget(pacer)) break;
        continue;
      }
    } else {
      ::close(fd);
      // The documents go to the index writer now, so that their cost is paced
      // with this transcript rather than all at once at the commit.
      if (!store_->add(build_transcript_documents(item.path, std::move(*collector).finish()))) {
        counters_.rejected_transcripts.fetch_add(1);
        out.dirty = true;  // the commit that follows fails and drops the batch's new segment
        if (!wait_for_cpu_budget(pacer)) break;
        continue;
      }
    }
    out.deleted_paths.insert(item.path);
    out.skipped_lines += skipped;
    append(out.completed_on_commit, item.sequences);
    if (fingerprint)
      out.ledger_on_commit.push_back(LedgerOutcome{item.path, Indexed{*fingerprint, hash}});
    else
      out.ledger_on_commit.push_back(LedgerOutcome{item.path, std::nullopt});
    ++out.indexed;
    out.dirty = true;
    if (!wait_for_cpu_budget(pacer)) break;
  }

  // Commit and follow-up.
  bool committed = false;
  std::optional<std::string> write_error;
  if (out.dirty) {
    if (auto status = store_->commit(out.deleted_paths)) {
      (void)store_->reload();
      append(out.completed_now, out.completed_on_commit);
      out.ledger_now.insert(out.ledger_now.end(), out.ledger_on_commit.begin(), out.ledger_on_commit.end());
      committed = true;
      write_error = "";
    } else {
      write_error = status.error().message();
    }
  }
  if (!out.ledger_now.empty()) {
    std::lock_guard lock(ledger_mutex_);
    if (!ledger_.record(out.ledger_now)) counters_.journal_errors.fetch_add(1);
  }
  {
    std::lock_guard lock(queue_mutex_);
    if (committed) {
      queue_.compaction = CompactionState::Pending;
      mark_foreground_activity();
    }
    if (!out.completed_now.empty()) {
      std::lock_guard journal_lock(journal_mutex_);
      if (journal_.checkpoint(out.completed_now))
        counters_.journal_checkpoint_count.fetch_add(1);
      else
        counters_.journal_errors.fetch_add(1);
    }
    for (const auto& item : batch) queue_.in_flight.erase(item.path);
    if (write_error) queue_.write_error = *write_error;
    if (write_error && !write_error->empty()) {
      requeue_uncompleted(batch, out.completed_now);
    } else if (rest_from < batch.size()) {
      std::vector<QueuedTranscript> rest(
          std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(rest_from)),
          std::make_move_iterator(batch.end()));
      requeue_uncompleted(rest, {});
    }
  }
  if (committed) {
    counters_.commit_count.fetch_add(1);
    counters_.indexed_transcripts.fetch_add(out.indexed);
    counters_.skipped_transcript_lines.fetch_add(out.skipped_lines);
  }
  indexing_.store(false);
}

// The batch of a commit that failed goes back to the front of the queue with
// its operations, so that what was acknowledged is indexed once the index
// can be written again, without waiting for the next initialize. A path
// enqueued again meanwhile keeps its place and takes these operations too.
void ChatIndex::requeue_uncompleted(std::vector<QueuedTranscript>& batch, const std::vector<std::uint64_t>& completed) {
  const std::unordered_set<std::uint64_t> done(completed.begin(), completed.end());
  for (auto item = batch.rbegin(); item != batch.rend(); ++item) {
    std::vector<std::uint64_t> pending;
    for (auto seq : item->sequences)
      if (!done.count(seq)) pending.push_back(seq);
    if (pending.empty() && !item->sequences.empty()) continue;
    if (queue_.queued.count(item->path)) {
      for (auto& queued : queue_.items)
        if (queued.path == item->path) queued.sequences.insert(queued.sequences.end(), pending.begin(), pending.end());
      continue;
    }
    queue_.queued.insert(item->path);
    queue_.items.push_front(QueuedTranscript{std::move(item->path), std::move(pending)});
  }
}

void ChatIndex::discovery_pass(CpuPacer& pacer) {
  std::vector<std::string> found;
  bool finished = false;
  while (found.size() < 32 && !stop_.load() && wait_for_cpu_budget(pacer)) {
    fs::path dir;
    {
      std::lock_guard lock(discovery_mutex_);
      if (discovery_.stack.empty()) {
        discovery_.running = false;
        discovery_.completed = true;
        finished = true;
        break;
      }
      dir = std::move(discovery_.stack.back());
      discovery_.stack.pop_back();
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
      counters_.discovery_errors.fetch_add(1);
      continue;
    }
    bool stopping = false;
    while (true) {
      errno = 0;
      dirent* entry = readdir(d);
      if (!entry) {
        if (errno != 0) counters_.discovery_errors.fetch_add(1);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!wait_for_cpu_budget(pacer)) {
        stopping = true;
        break;
      }
      struct stat st;
      if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        counters_.discovery_errors.fetch_add(1);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        std::lock_guard lock(discovery_mutex_);
        discovery_.stack.push_back(dir / std::string(name));
        continue;
      }
      if (!S_ISREG(st.st_mode) || name != "transcript.jsonl") continue;
      const fs::path full = dir / std::string(name);
      std::string relative;
      bool ok = lies_under(full, transcript_root_);
      if (ok) {
        auto p = full.begin();
        for (auto r = transcript_root_.begin(); r != transcript_root_.end(); ++r) ++p;
        for (; p != full.end(); ++p) {
          const std::string part = p->string();
          if (part.empty() || part == "." || part == ".." || !utf8::valid(part)) ok = false;
          if (!relative.empty()) relative += '/';
          relative += part;
        }
      }
      if (!ok || !is_valid_transcript_path(relative)) {
        counters_.discovery_errors.fetch_add(1);
        continue;
      }
      counters_.discovered_transcripts.fetch_add(1);
      auto fp = read_fingerprint(st);
      if (fp && ledger_fingerprint_matches(relative, *fp)) {
        counters_.unchanged_transcripts.fetch_add(1);
        continue;
      }
      found.push_back(std::move(relative));
    }
    closedir(d);
    if (stopping) return;
  }
  (void)finished;  // the last pass of a walk hands over what it found too
  if (!found.empty() && !enqueue(found)) counters_.discovery_errors.fetch_add(1);
}

bool ChatIndex::compaction_may_continue() {
  if (stop_.load()) return false;
  if (read_mode() != ResourceMode::Background) return false;
  {
    std::lock_guard lock(queue_mutex_);
    if (!queue_.items.empty()) return false;
  }
  {
    std::lock_guard lock(activity_mutex_);
    if (std::chrono::steady_clock::now() - last_activity_ < kIdleBeforeCompaction) return false;
  }
  std::lock_guard lock(discovery_mutex_);
  return !discovery_.running;
}

void ChatIndex::compaction_pass(CpuPacer& pacer) {
  while (true) {
    if (!compaction_may_continue()) return set_compaction(CompactionState::Pending);
#ifdef CHAT_INDEXER_UNPACED
    break;
#endif
    pacer.observe_mode(ResourceMode::Background, std::chrono::steady_clock::now(), process_cpu_time());
    auto sleep = pacer.step(std::chrono::steady_clock::now(), process_cpu_time());
    if (!sleep) break;
    std::this_thread::sleep_for(*sleep);
  }
  auto plan = plan_compaction(store_->segments(), &SegmentStore::segment_bytes);
  if (!plan) {
    counters_.compaction_errors.fetch_add(1);
    return set_compaction(CompactionState::Settled);
  }
  const auto& chosen = *plan;
  if (chosen.empty()) {
    // Nothing left to merge: the room that writing in place left free is
    // given back before compaction settles.
    if (!store_->tidy()) counters_.compaction_errors.fetch_add(1);
    return set_compaction(CompactionState::Settled);
  }
  if (!compaction_may_continue()) return set_compaction(CompactionState::Pending);
  if (!store_->merge(chosen)) {
    counters_.compaction_errors.fetch_add(1);
    return set_compaction(CompactionState::Settled);
  }
  if (!store_->reload()) {
    counters_.compaction_errors.fetch_add(1);
    return set_compaction(CompactionState::Settled);
  }
  counters_.compaction_count.fetch_add(1);
  set_compaction(CompactionState::Pending);
}

namespace {

// Two processes on one index directory would each delete the other's journal
// generations; the second one is refused.
common::Result<int> lock_index_directory(const fs::path& dir) {
  const fs::path path = dir / "chat-index.lock";
  auto opened = open_own_file(path, O_RDWR | O_CREAT);
  if (!opened) return std::move(opened).error();
  const int fd = *opened;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return common::Error("another process holds the index directory");
  }
  return fd;
}

// The queue rebuilt from the pending operations: each path once, in the
// order of its lowest pending sequence, carrying all its sequences.
common::Result<TranscriptQueue> queue_from_pending(const PendingMap& pending) {
  if (pending.size() > kMaxPendingOperations)
    return common::Error("operation journal contains an invalid pending queue");
  // Earlier versions journaled paths with a NUL; the writer refuses them for
  // good, which completes their operations.
  for (const auto& [sequence, path] : pending)
    if (!is_valid_transcript_path(path) && path.find('\0') == std::string::npos)
      return common::Error("operation journal contains an invalid pending queue");
  TranscriptQueue queue;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& [sequence, path] : pending) {
    auto [it, fresh] = position.emplace(path, queue.items.size());
    if (fresh)
      queue.items.push_back(QueuedTranscript{path, {sequence}});
    else
      queue.items[it->second].sequences.push_back(sequence);
  }
  if (queue.items.size() > kMaxQueuedTranscripts)
    return common::Error("operation journal contains too many pending paths");
  for (const auto& item : queue.items) queue.queued.insert(item.path);
  return queue;
}

#ifdef CHAT_INDEXER_UNPACED
// The test build only: with TAMSEL_CHAT_INDEXER_TEST_HOLD naming a folder,
// the pairs file's writer, at the second write of the first append that has
// one, makes "held" there and waits until "go" appears (or ten minutes pass),
// so that a test can change the file between two writes.
void hold_pair_filters_writer(std::size_t write) {
  static std::atomic<bool> held{false};
  const char* folder = std::getenv("TAMSEL_CHAT_INDEXER_TEST_HOLD");
  if (!folder || write != 2 || held.exchange(true)) return;
  const fs::path dir(folder);
  std::error_code ec;
  { std::ofstream(dir / "held") << "held\n"; }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!fs::exists(dir / "go", ec) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
#endif

}  // namespace

common::Result<std::shared_ptr<ChatIndex>> open_chat_index(const std::string& index_dir,
                                                           const std::string& transcript_root, ResourceMode mode,
                                                           OpenOptions options) {
#ifdef CHAT_INDEXER_UNPACED
  set_pair_filters_flush_hook(&hold_pair_filters_writer);
#endif
  std::error_code ec;
  fs::path root = fs::canonical(transcript_root, ec);
  if (ec) return common::Error(ec.message()).context("transcript root");
  // Whoever else could rename or replace a folder on the way could plant a
  // link the next commit writes through, or read the words indexed.
  auto held = file::open_private_folder(index_dir, file::MissingFolders::Create);
  if (!held) return std::move(held).error().context("index directory");
  const fs::path dir(index_dir);

  auto lock_fd = lock_index_directory(dir);
  if (!lock_fd) return std::move(lock_fd).error();
  struct LockGuard {
    int fd;
    ~LockGuard() {
      if (fd >= 0) ::close(fd);
    }
  } lock_guard{*lock_fd};

  auto journal = OperationJournal::open(dir);
  if (!journal) return std::move(journal).error();
  auto queue = queue_from_pending(journal->pending());
  if (!queue) return std::move(queue).error();
  const std::uint64_t replayed = journal->pending().size();

  auto store = SegmentStore::open(dir);
  if (!store) return std::move(store).error();

  auto ledger = Ledger::load(dir);
  if (!ledger) return std::move(ledger).error();

  auto index = std::make_shared<ChatIndex>(dir, root, mode, std::move(*journal), std::move(*ledger), std::move(*queue),
                                           std::exchange(lock_guard.fd, -1), std::move(*store));
  index->counters_.journal_replayed_operations.store(replayed);
  if (!options.start_writer) return index;
  try {
    std::lock_guard lock(index->worker_mutex_);
    ChatIndex* raw = index.get();
    raw->writer_running_.store(true);
    index->writer_ = std::thread([raw] {
      // Linux limits thread names to 15 characters.
      pthread_setname_np(pthread_self(), "chat-idx-writer");
      raw->writer_loop();
      raw->writer_running_.store(false);
    });
  } catch (const std::system_error& e) {
    index->writer_running_.store(false);
    return common::Error(e.what()).context("writer thread");
  }
  return index;
}

std::optional<std::vector<fs::path>> discovery_roots(const fs::path& root) {
  std::vector<fs::path> roots;
  auto is_dir = [](const fs::path& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (is_dir(root / "sessions")) roots.push_back(root / "sessions");
  DIR* dir = opendir(root.c_str());
  if (!dir) return std::nullopt;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == "sessions") continue;
    fs::path candidate = root / name / "sessions";
    if (is_dir(candidate)) roots.push_back(candidate);
  }
  closedir(dir);
  return roots;
}

}  // namespace chat_indexer
