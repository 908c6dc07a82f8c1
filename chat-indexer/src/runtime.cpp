#include "runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "transcript.hpp"

namespace chat_indexer {

namespace fs = std::filesystem;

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
                     Ledger ledger, TranscriptQueue queue, int lock_fd)
    : index_dir_(std::move(index_dir)),
      transcript_root_(std::move(transcript_root)),
      start_cpu_(process_cpu_time()),
      start_instant_(std::chrono::steady_clock::now()),
      queue_(std::move(queue)),
      journal_(std::move(journal)),
      ledger_(std::move(ledger)),
      lock_fd_(lock_fd),
      last_activity_(start_instant_),
      mode_(mode) {}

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
  if (writer.joinable() && writer.get_id() != std::this_thread::get_id()) writer.join();
  else if (writer.joinable()) writer.detach();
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
  {
    std::lock_guard lock(queue_mutex_);
  }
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
    discovery_.roots = std::move(roots);
    counters_.discovered_transcripts.store(0);
    counters_.discovery_errors.store(0);
  }
  {
    std::lock_guard lock(queue_mutex_);
  }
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
  if (journal_.failed()) return std::string("operation journal could not be written");

  if (!needs_operation.empty()) {
    std::vector<std::string> to_journal;
    for (auto i : needs_operation) to_journal.push_back(items[i].path);
    auto sequences = journal_.append(to_journal);
    if (!sequences) return std::string("operation journal could not be written");
    for (std::size_t k = 0; k < needs_operation.size(); ++k) items[needs_operation[k]].sequences.push_back((*sequences)[k]);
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

StatusSnapshot ChatIndex::status_snapshot() {
  StatusSnapshot s;
  {
    std::lock_guard lock(queue_mutex_);
    s.queue_depth = queue_.items.size();
    s.compaction_state = queue_.compaction;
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
  s.state = indexing_.load() ? "indexing" : stop_.load() ? "stopped" : "ready";
  return s;
}

void ChatIndex::writer_loop() {
  // Indexing itself comes with the full-text engine; until then the writer
  // only waits for work and for the stop request.
  std::unique_lock lock(queue_mutex_);
  wake_.wait(lock, [this] { return stop_.load(); });
}

namespace {

// Two processes on one index directory would each delete the other's journal
// generations; the second one is refused.
common::Result<int> lock_index_directory(const fs::path& dir) {
  const fs::path path = dir / "chat-index.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return common::Error(std::strerror(errno)).context("open " + path.string());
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
  for (const auto& [sequence, path] : pending)
    if (!is_valid_transcript_path(path)) return common::Error("operation journal contains an invalid pending queue");
  TranscriptQueue queue;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& [sequence, path] : pending) {
    auto [it, fresh] = position.emplace(path, queue.items.size());
    if (fresh) queue.items.push_back(QueuedTranscript{path, {sequence}});
    else queue.items[it->second].sequences.push_back(sequence);
  }
  if (queue.items.size() > kMaxQueuedTranscripts)
    return common::Error("operation journal contains too many pending paths");
  for (const auto& item : queue.items) queue.queued.insert(item.path);
  return queue;
}

}  // namespace

common::Result<std::shared_ptr<ChatIndex>> open_chat_index(const std::string& index_dir,
                                                           const std::string& transcript_root,
                                                           ResourceMode mode) {
  std::error_code ec;
  fs::path root = fs::canonical(transcript_root, ec);
  if (ec) return common::Error(ec.message()).context("transcript root");
  fs::create_directories(index_dir, ec);
  if (ec) return common::Error(ec.message()).context("index directory");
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

  auto ledger = Ledger::load(dir);
  if (!ledger) return std::move(ledger).error();

  auto index = std::make_shared<ChatIndex>(dir, root, mode, std::move(*journal), std::move(*ledger),
                                           std::move(*queue), std::exchange(lock_guard.fd, -1));
  index->counters_.journal_replayed_operations.store(replayed);
  try {
    std::lock_guard lock(index->worker_mutex_);
    ChatIndex* raw = index.get();
    index->writer_ = std::thread([raw] {
      // Linux limits thread names to 15 characters.
      pthread_setname_np(pthread_self(), "chat-idx-writer");
      raw->writer_loop();
    });
  } catch (const std::system_error& e) {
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
