#pragma once
// The operation journal: every accepted enqueue is written and flushed to the
// storage device before it is answered, and replayed after a crash. A
// checkpoint rewrites the journal as a new generation holding only what is
// still pending.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error/error.hpp"

namespace chat_indexer {

using PendingMap = std::map<std::uint64_t, std::string>;  // sequence -> path
using PendingByPath = std::unordered_map<std::string, std::vector<std::uint64_t>>;

// Small file helpers shared by the journal, the ledger, the schema and the
// lock. The index folder's own files are reached by their name alone: a link
// someone put at a name is never followed (its target stays untouched), and
// an open never waits on a FIFO; only a regular file is kept.
common::Result<std::string> read_whole_file(const std::filesystem::path& path);
// `flags` is O_RDONLY, O_WRONLY or O_RDWR with O_APPEND or O_CREAT as needed.
common::Result<int> open_own_file(const std::filesystem::path& path, int flags);
// A temporary file made afresh: whatever stood at the name (a link, a FIFO, an
// earlier temporary) is removed, never written through.
common::Result<int> create_fresh_file(const std::filesystem::path& path);
common::Status write_all(int fd, std::string_view bytes);

struct JournalFile {
  std::uint64_t generation = 0;
  std::filesystem::path path;
};

// Journal files of `dir` in directory order.
common::Result<std::vector<JournalFile>> list_journal_files(const std::filesystem::path& dir);
// The generation in a file name, when it is a journal file's name.
std::optional<std::uint64_t> journal_generation(std::string_view name);

struct ParsedJournal {
  PendingMap pending;
  std::uint64_t next_sequence = 1;
};
common::Result<ParsedJournal> parse_journal(std::string_view contents);

struct RecoveredJournal {
  std::uint64_t generation = 0;
  std::uint64_t next_sequence = 1;
  PendingMap pending;
};
common::Result<RecoveredJournal> recover_journal(const std::filesystem::path& dir);

PendingByPath index_pending_by_path(const PendingMap& pending);

class OperationJournal {
 public:
  // Recovers the newest complete generation, starts the next one from it and
  // deletes the older files.
  static common::Result<OperationJournal> open(const std::filesystem::path& dir);

  OperationJournal(OperationJournal&& other) noexcept;
  OperationJournal& operator=(OperationJournal&&) = delete;
  ~OperationJournal();

  // Journals one enqueue of `paths`; the sequences they received.
  common::Result<std::vector<std::uint64_t>> append(const std::vector<std::string>& paths);
  // Rotates to a new generation without the completed sequences.
  common::Status checkpoint(const std::vector<std::uint64_t>& completed);

  const PendingMap& pending() const { return pending_; }
  const PendingByPath& pending_by_path() const { return by_path_; }
  std::uint64_t next_sequence() const { return next_sequence_; }
  std::uint64_t generation() const { return generation_; }
  bool failed() const { return failed_; }

  // Tests: make the next writes go to `fd` (taken over).
  void replace_file_for_testing(int fd);

 private:
  OperationJournal() = default;
  // After a failed write (a full device) the file may end in a torn record:
  // appends go on in a new generation holding what is pending, once one can
  // be written.
  common::Status resume();

  std::filesystem::path dir_;
  std::filesystem::path current_path_;
  int fd_ = -1;
  std::uint64_t generation_ = 0;
  std::uint64_t next_sequence_ = 1;
  PendingMap pending_;
  PendingByPath by_path_;
  bool failed_ = false;
};

}  // namespace chat_indexer
