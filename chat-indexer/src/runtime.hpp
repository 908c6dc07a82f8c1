#pragma once
// The open chat index: the state that the request loop and the writer thread
// share, opening and stopping it, and the figures of the status reply.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "chat-indexer/src/index.hpp"
#include "chat-indexer/src/journal.hpp"
#include "chat-indexer/src/ledger.hpp"
#include "chat-indexer/src/pacing.hpp"
#include "chat-indexer/src/search.hpp"
#include "common/error/error.hpp"

namespace chat_indexer {

inline constexpr std::size_t kMaxQueuedTranscripts = 4096;
inline constexpr std::size_t kMaxPendingOperations = 8192;
inline constexpr std::size_t kMaxPendingPaths = 4096;

std::optional<ResourceMode> parse_resource_mode(std::string_view word);
std::string_view resource_mode_word(ResourceMode mode);

// User plus system time of the whole process.
std::chrono::nanoseconds process_cpu_time();

enum class CompactionState : std::uint8_t { Pending = 0, Running = 1, Settled = 2 };

struct QueuedTranscript {
  std::string path;
  std::vector<std::uint64_t> sequences;
};

struct TranscriptQueue {
  std::deque<QueuedTranscript> items;
  std::unordered_set<std::string> queued;
  std::unordered_set<std::string> in_flight;
  CompactionState compaction = CompactionState::Pending;
  // Why the last commit failed; empty once one succeeds.
  std::string write_error;
};

struct DiscoveryState {
  bool running = false;
  bool completed = false;
  std::vector<std::filesystem::path> stack;  // directories still to read, last first
};

struct StatusSnapshot {
  std::uint64_t commit_count = 0;
  std::uint64_t compaction_count = 0;
  std::uint64_t compaction_errors = 0;
  CompactionState compaction_state = CompactionState::Settled;
  std::uint64_t discovered_transcripts = 0;
  std::uint64_t discovery_errors = 0;
  std::string discovery_state = "idle";
  std::uint64_t indexed_transcripts = 0;
  std::uint64_t journal_checkpoint_count = 0;
  std::uint64_t journal_errors = 0;
  std::uint64_t journal_pending_operations = 0;
  std::uint64_t journal_replayed_operations = 0;
  std::uint64_t peak_rss_bytes = 0;
  std::uint64_t process_cpu_ms = 0;
  std::uint64_t queue_depth = 0;
  std::uint64_t rejected_transcripts = 0;
  ResourceMode resource_mode = ResourceMode::Paused;
  std::uint64_t segment_count = 0;
  std::uint64_t skipped_transcript_lines = 0;
  std::string state = "ready";
  std::uint64_t unchanged_transcripts = 0;
  // Why the last commit failed (a full device); empty once one succeeds.
  std::string write_error;
};

struct Counters {
  std::atomic<std::uint64_t> indexed_transcripts{0};
  std::atomic<std::uint64_t> unchanged_transcripts{0};
  std::atomic<std::uint64_t> rejected_transcripts{0};
  std::atomic<std::uint64_t> skipped_transcript_lines{0};
  std::atomic<std::uint64_t> commit_count{0};
  std::atomic<std::uint64_t> discovered_transcripts{0};
  std::atomic<std::uint64_t> discovery_errors{0};
  std::atomic<std::uint64_t> journal_replayed_operations{0};
  std::atomic<std::uint64_t> journal_checkpoint_count{0};
  std::atomic<std::uint64_t> journal_errors{0};
  std::atomic<std::uint64_t> compaction_count{0};
  std::atomic<std::uint64_t> compaction_errors{0};
};

// How one reading of a transcript ended.
enum class ReadVerdict { Ok, Reject, RejectForGood, Stopped };
struct TranscriptRead {
  ReadVerdict verdict = ReadVerdict::Ok;
  std::uint64_t hash = kFnvOffsetBasis;  // of every line read
  std::uint64_t skipped = 0;             // lines too long to parse
  std::uint64_t bytes = 0;               // of the file, up to the end of the last line read
};

struct OpenOptions {
  bool start_writer = true;  // tests that look at the queue keep it still
};

class ChatIndex {
 public:
  ChatIndex(std::filesystem::path index_dir, std::filesystem::path transcript_root, ResourceMode mode,
            OperationJournal journal, Ledger ledger, TranscriptQueue queue, int lock_fd,
            std::unique_ptr<SegmentStore> store);
  ~ChatIndex();
  ChatIndex(const ChatIndex&) = delete;
  ChatIndex& operator=(const ChatIndex&) = delete;

  const std::filesystem::path& index_dir() const { return index_dir_; }
  // Canonical: absolute, links resolved.
  const std::filesystem::path& transcript_root() const { return transcript_root_; }

  StatusSnapshot status_snapshot();
  void mark_foreground_activity();
  void set_resource_mode(ResourceMode mode);
  ResourceMode resource_mode();
  // Adds transcript paths to the writer's queue; the queue length after, or
  // the refusal text.
  common::Result<std::uint64_t, std::string> enqueue(const std::vector<std::string>& paths);
  // Why the index cannot be written now (its last commit failed), else empty.
  std::string write_error();
  // Starts a walk over `roots` unless one runs; a running walk keeps its roots.
  void start_discovery(std::vector<std::filesystem::path> roots);

  // Sets the stop flag, wakes the writer and waits for it.
  void stop();

  // `phases`, when given, adds up where the search's time went.
  common::Result<std::vector<SearchHit>> search(const SearchRequest& request, SearchPhases* phases = nullptr);

  // Test hook: the queue's items in order.
  std::vector<QueuedTranscript> queued_items();
  Counters& counters() { return counters_; }

 private:
  friend common::Result<std::shared_ptr<ChatIndex>> open_chat_index(const std::string&, const std::string&,
                                                                    ResourceMode, OpenOptions);
  void writer_loop();
  bool wait_for_cpu_budget(CpuPacer& pacer);
  ResourceMode read_mode();
  void index_batch(std::vector<QueuedTranscript> batch, CpuPacer& pacer);
  // Under the queue lock.
  void requeue_uncompleted(std::vector<QueuedTranscript>& batch, const std::vector<std::uint64_t>& completed);
  // A transcript too large to hold whole, read again for its documents:
  // Ok once they are all handed over and its earlier ones deleted.
  ReadVerdict stream_transcript(const std::string& path, int fd, const std::function<bool()>& before_read,
                                const TranscriptRead& first, bool saw_user);
  void discovery_pass(CpuPacer& pacer);
  bool compaction_may_continue();
  void compaction_pass(CpuPacer& pacer);
  bool ledger_fingerprint_matches(const std::string& path, const Fingerprint& fp);
  void set_compaction(CompactionState state);

  const std::filesystem::path index_dir_;
  const std::filesystem::path transcript_root_;
  const std::chrono::nanoseconds start_cpu_;
  const std::chrono::steady_clock::time_point start_instant_;

  std::mutex queue_mutex_;
  std::condition_variable wake_;
  TranscriptQueue queue_;
  // Order: the queue lock is the only one under which another is taken.

  std::mutex journal_mutex_;
  OperationJournal journal_;

  std::mutex ledger_mutex_;
  Ledger ledger_;

  // The advisory lock that keeps a second process out of the directory.
  const int lock_fd_;

  std::mutex discovery_mutex_;
  DiscoveryState discovery_;

  std::mutex activity_mutex_;
  std::chrono::steady_clock::time_point last_activity_;

  std::mutex mode_mutex_;
  ResourceMode mode_;

  std::unique_ptr<SegmentStore> store_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> writer_running_{false};
  std::atomic<bool> indexing_{false};
  Counters counters_;

  std::mutex worker_mutex_;
  std::thread writer_;
};

// Opens (or creates) the index in `index_dir` for transcripts under
// `transcript_root` and starts the writer thread.
common::Result<std::shared_ptr<ChatIndex>> open_chat_index(const std::string& index_dir,
                                                           const std::string& transcript_root, ResourceMode mode,
                                                           OpenOptions options = {});

// The roots a discovery walks: root/sessions and <entry>/sessions for each
// other entry of the root, in listing order. None when the root cannot be
// listed.
std::optional<std::vector<std::filesystem::path>> discovery_roots(const std::filesystem::path& root);

}  // namespace chat_indexer
