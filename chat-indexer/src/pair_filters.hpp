#pragma once
// The Bloom filters of the pairs of neighbouring tokens in a document's
// bodies, and the file beside the engine database that holds a copy of
// them for the phrase checks.
//
// The engine keeps each filter in a value column, and hands a reader the
// whole value (a kilobyte or more) through a B-tree cursor, where a check
// needs two bits a pair. The file "pair-filters" copies the column of
// committed documents, in document order, each record checked by a hash; a
// search reads only the bytes a check needs, with one pread. Nothing in it
// is trusted beyond what the engine holds:
// - a record is written only once its document is committed, and a
//   committed document's number is never given again within one database
//   (its UUID is in the file's header; a rewritten database has another);
// - the reader stops at the first record that is cut short, fails its hash
//   or does not follow the one before, and a document without a record is
//   checked through the column, as an index without the file is;
// - the writer checks the whole file at open and writes it afresh (to a
//   temporary name, then renamed) when it belongs to another database,
//   names a document the database never reached, or is cut short; a file
//   in use is never shortened in place, and one whose length another hand
//   changed under the writer, or whose name leads elsewhere, is written
//   afresh before the next append;
// - an append is written at the file's end, never at an offset of the
//   writer's own, and the length is checked after every write: a cut
//   leaves the file short rather than grown back over zeros, and a check
//   reads its record's head with its bits, so that a record whose bytes are
//   no longer its own is read through the column meanwhile;
// - the reader takes only a regular file, opened without following a link
//   or waiting (a FIFO put at the name).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Xapian {
class Database;
}  // namespace Xapian

namespace chat_indexer {

// Neighbouring tokens, each given as fnv1a_64 of its lower-cased text, as
// one hash.
std::uint64_t pair_hash(std::uint64_t first, std::uint64_t second);
// The filter of a document's pairs: a power of two bytes, two bits a pair.
std::string pairs_filter(const std::vector<std::uint64_t>& pairs);
// Whether a filter may hold each of the pairs; false is certain. A filter of
// another size than pairs_filter makes may hold anything.
bool pairs_hold(std::string_view filter, const std::vector<std::uint64_t>& pairs);

// The file's records as the reader last checked them: immutable, shared by
// the searches that took it.
class PairFilters {
 public:
  ~PairFilters();
  PairFilters(const PairFilters&) = delete;
  PairFilters& operator=(const PairFilters&) = delete;

  // The UUID of the database whose columns the records copy.
  const std::string& database_uuid() const { return uuid_; }
  std::size_t size() const { return docids_.size(); }
  // What one caller read last. A phrase check asks about documents in
  // ascending order, often most of those the file holds: where the records
  // it asks about lie close together, a block of them is read at once
  // rather than a pread each (a system call costs more than the bytes).
  struct Reads {
    std::string block;
    std::uint64_t block_at = 0;
    std::uint64_t last_end = 0;  // where the last record asked about ends
  };
  // Whether document `docid`'s filter may hold every one of `pairs`; nullopt
  // when the file holds no filter for it (or cannot be read).
  std::optional<bool> may_hold(std::uint32_t docid, const std::vector<std::uint64_t>& pairs, Reads& reads) const;

 private:
  friend class PairFilterReader;
  PairFilters() = default;
  std::shared_ptr<const int> fd_;  // the open file, closed with the last snapshot
  std::string uuid_;
  std::vector<std::uint32_t> docids_;  // ascending
  std::vector<std::uint64_t> places_;  // per record: offset of its filter << 8 | log2 of its size
};

// The search's side: the file's records, checked from where the last
// refresh stopped.
class PairFilterReader {
 public:
  explicit PairFilterReader(std::filesystem::path file) : file_(std::move(file)) {}
  // The records as the file holds them now, for a database of `uuid`;
  // nullptr when there is no such file.
  std::shared_ptr<const PairFilters> refresh(const std::string& uuid);

 private:
  std::filesystem::path file_;
  std::shared_ptr<const PairFilters> current_;
  std::uint64_t inode_ = 0, checked_end_ = 0;
};

// The writer's side, on the writer's thread only. Every failure leaves the
// file without the records that were not written (removed when a record
// may have been cut short), never with a wrong one.
class PairFilterWriter {
 public:
  explicit PairFilterWriter(std::filesystem::path file) : file_(std::move(file)) {}
  ~PairFilterWriter();
  PairFilterWriter(const PairFilterWriter&) = delete;
  PairFilterWriter& operator=(const PairFilterWriter&) = delete;

  // At open: keeps a file that copies `db` so far and adds what it lacks,
  // else writes it afresh.
  void open(const Xapian::Database& db);
  // After a commit: adds the records of the documents committed since.
  void sync(const Xapian::Database& db);
  // After the database was rewritten (new numbers, new UUID).
  void rewrite(const Xapian::Database& db);

 private:
  void close();
  bool append_from(const Xapian::Database& db, int fd, std::uint64_t& end, std::uint32_t& last);

  std::filesystem::path file_;
  int fd_ = -1;
  std::string uuid_;
  std::uint64_t end_ = 0;   // where the next record goes
  std::uint32_t last_ = 0;  // the last document with a record
};

// Called before each write of an append with its number (1, 2, ...). Only
// the program built for tests sets one (runtime.cpp), to hold the writer
// between two writes while a test changes the file.
using PairFiltersFlushHook = void (*)(std::size_t write);
void set_pair_filters_flush_hook(PairFiltersFlushHook hook);

// The file's name in the index directory.
inline constexpr const char* kPairFiltersFile = "pair-filters";

}  // namespace chat_indexer
