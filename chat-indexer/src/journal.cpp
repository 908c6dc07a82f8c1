#include "chat-indexer/src/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json/decode.hpp"
#include "common/json/reader.hpp"
#include "common/text/utf8.hpp"

namespace chat_indexer {

namespace fs = std::filesystem;
namespace dec = json::decode;
using common::Error;
using json::Presence;
using json::Record;
using json::Value;

namespace {

constexpr std::string_view kPrefix = "operation-journal-";
constexpr std::string_view kSuffix = ".ndjson";

Error os_error(const std::string& what) { return Error(std::strerror(errno)).context(what); }

// ---- records ----------------------------------------------------------------

struct PendingOperation {
  std::uint64_t sequence = 0;
  std::string path;
};

struct JournalRecord {
  enum class Kind { Checkpoint, Enqueue } kind = Kind::Checkpoint;
  std::uint32_t version = 0;
  std::uint64_t next_sequence = 0;           // checkpoint
  std::vector<PendingOperation> operations;  // checkpoint: pending; enqueue: operations
};

json::Status read_operations(const Value& v, std::vector<PendingOperation>& out) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  out.clear();
  for (const auto& item : v.items) {
    if (!item.is_object()) return json::invalid_type(item, "struct PendingOperation");
    PendingOperation op;
    Record r("struct PendingOperation");
    r.field("sequence", Presence::Required, op.sequence, dec::u64)
        .field("path", Presence::Required, op.path, dec::string);
    if (auto s = r.read_members(item.members); !s) return s;
    out.push_back(std::move(op));
  }
  return {};
}

// One line: exactly one object, tagged by "kind", strict about every type.
std::optional<JournalRecord> read_record(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Value* kind = doc->find("kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  JournalRecord record;
  std::string kind_text;
  Record r("enum JournalRecord");
  r.field("kind", Presence::Required, kind_text, dec::string)
      .field("version", Presence::Required, record.version, dec::u32);
  if (kind->string == "checkpoint") {
    record.kind = JournalRecord::Kind::Checkpoint;
    r.field("nextSequence", Presence::Required, record.next_sequence, dec::u64)
        .field("pending", Presence::Required,
               [&record](const Value& v) { return read_operations(v, record.operations); });
  } else if (kind->string == "enqueue") {
    record.kind = JournalRecord::Kind::Enqueue;
    r.field("operations", Presence::Required,
            [&record](const Value& v) { return read_operations(v, record.operations); });
  } else {
    return std::nullopt;
  }
  if (!r.read_members(doc->members)) return std::nullopt;
  return record;
}

nlohmann::ordered_json operations_json(const std::vector<std::pair<std::uint64_t, std::string>>& ops) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& [sequence, path] : ops) {
    nlohmann::ordered_json op;
    op["sequence"] = sequence;
    op["path"] = path;
    list.push_back(std::move(op));
  }
  return list;
}

std::string checkpoint_line(std::uint64_t next_sequence, const PendingMap& pending) {
  nlohmann::ordered_json j;
  j["kind"] = "checkpoint";
  j["version"] = 1;
  j["nextSequence"] = next_sequence;
  j["pending"] = operations_json({pending.begin(), pending.end()});
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string enqueue_line(const std::vector<std::pair<std::uint64_t, std::string>>& ops) {
  nlohmann::ordered_json j;
  j["kind"] = "enqueue";
  j["version"] = 1;
  j["operations"] = operations_json(ops);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

common::Result<int> open_own_file(const fs::path& path, int flags) {
  // Whatever another hand put at the name (a FIFO, whose open would wait for
  // a writer for good) is opened without waiting.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0 && errno == ELOOP) return Error("a symbolic link stands at its name").context(path.string());
  if (fd < 0) return os_error("open " + path.string());
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("not a regular file").context(path.string());
  }
  return fd;
}

common::Result<int> create_fresh_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("remove " + path.string());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_error("create " + path.string());
  return fd;
}

common::Result<std::string> read_whole_file(const fs::path& path) {
  auto opened = open_own_file(path, O_RDONLY);
  if (!opened) return std::move(opened).error();
  const int fd = *opened;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      auto e = os_error("read " + path.string());
      ::close(fd);
      return e;
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

common::Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error("write");
    if (w == 0) return Error("write made no progress");
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// The storage-device flush. Linux has no F_FULLFSYNC; fsync is its closest
// equivalent (it waits for the device to report the data durable).
common::Status flush_to_device(int fd) {
  int rc;
  do rc = fsync(fd);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error("flush");
  return {};
}

namespace {

common::Status write_journal_record(int fd, std::string_view json_text) {
  if (auto s = write_all(fd, json_text); !s) return s;
  if (auto s = write_all(fd, "\n"); !s) return s;
  return flush_to_device(fd);
}

struct NewGeneration {
  fs::path path;
  int fd;
  std::uint64_t generation;
};

common::Result<NewGeneration> start_journal_generation(const fs::path& dir, std::uint64_t previous,
                                                       std::uint64_t next_sequence, const PendingMap& pending) {
  std::uint64_t g = previous + 1;
  if (g == 0) return Error("operation journal generation exhausted");
  int fd;
  fs::path path;
  while (true) {
    path = dir / (std::string(kPrefix) + std::to_string(g) + std::string(kSuffix));
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST) return os_error("create " + path.string());
    if (++g == 0) return Error("operation journal generation exhausted");
  }
  auto written = write_journal_record(fd, checkpoint_line(next_sequence, pending));
  if (written) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      written = os_error("open directory");
    } else {
      written = flush_to_device(dfd);
      ::close(dfd);
    }
  }
  if (!written) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::move(written).error();
  }
  return NewGeneration{path, fd, g};
}

void remove_stale_journals(const fs::path& dir, const fs::path& current) {
  auto files = list_journal_files(dir);
  if (!files) return;
  for (const auto& f : *files)
    if (f.path != current) ::unlink(f.path.c_str());
}

}  // namespace

std::optional<std::uint64_t> journal_generation(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (middle.starts_with('+')) middle.remove_prefix(1);
  if (middle.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : middle) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

common::Result<std::vector<JournalFile>> list_journal_files(const fs::path& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return os_error("list " + dir.string());
  std::vector<JournalFile> files;
  errno = 0;
  while (dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    struct stat st;
    if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      auto e = os_error("examine " + std::string(name));
      closedir(d);
      return e;
    }
    if (!S_ISREG(st.st_mode) || !utf8::valid(name)) continue;
    if (auto g = journal_generation(name)) files.push_back(JournalFile{*g, dir / std::string(name)});
    errno = 0;
  }
  const int read_errno = errno;
  closedir(d);
  if (read_errno != 0) {
    errno = read_errno;
    return os_error("list " + dir.string());
  }
  return files;
}

common::Result<ParsedJournal> parse_journal(std::string_view contents) {
  std::size_t last = contents.rfind('\n');
  if (last == std::string_view::npos) return Error("operation journal has no complete checkpoint");
  contents = contents.substr(0, last + 1);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start < contents.size();) {
    std::size_t nl = contents.find('\n', start);
    if (nl > start) pieces.push_back(contents.substr(start, nl - start));
    start = nl + 1;
  }
  if (pieces.empty()) return Error("operation journal is empty");

  auto first = read_record(pieces[0]);
  if (!first) return Error("operation journal contains an invalid record");
  if (first->kind != JournalRecord::Kind::Checkpoint)
    return Error("operation journal does not start with a checkpoint");
  if (first->version != 1) return Error("operation journal format version is unsupported");
  if (first->next_sequence == 0) return Error("operation journal checkpoint has an invalid sequence");
  ParsedJournal parsed;
  for (auto& op : first->operations) {
    if (op.sequence == 0 || op.sequence >= first->next_sequence)
      return Error("operation journal checkpoint contains an invalid pending sequence");
    if (!parsed.pending.emplace(op.sequence, std::move(op.path)).second)
      return Error("operation journal checkpoint contains a duplicate sequence");
  }
  std::uint64_t expected = first->next_sequence;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto record = read_record(pieces[i]);
    if (!record) return Error("operation journal contains an invalid record");
    if (record->kind == JournalRecord::Kind::Checkpoint) return Error("operation journal contains a second checkpoint");
    if (record->version != 1) return Error("operation journal format version is unsupported");
    if (record->operations.empty()) return Error("operation journal contains an empty enqueue");
    for (auto& op : record->operations) {
      if (op.sequence != expected) return Error("operation journal enqueue sequence is not contiguous");
      parsed.pending[op.sequence] = std::move(op.path);
      if (++expected == 0) return Error("operation journal sequence exhausted");
    }
  }
  parsed.next_sequence = expected;
  return parsed;
}

common::Result<RecoveredJournal> recover_journal(const fs::path& dir) {
  auto files = list_journal_files(dir);
  if (!files) return std::move(files).error();
  std::sort(files->begin(), files->end(),
            [](const JournalFile& a, const JournalFile& b) { return a.generation < b.generation; });
  for (auto it = files->rbegin(); it != files->rend(); ++it) {
    auto contents = read_whole_file(it->path);
    if (!contents) return std::move(contents).error();
    auto parsed = parse_journal(*contents);
    if (parsed) return RecoveredJournal{it->generation, parsed->next_sequence, std::move(parsed->pending)};
    if (parsed.error().message() != "operation journal has no complete checkpoint") return std::move(parsed).error();
  }
  return RecoveredJournal{};
}

PendingByPath index_pending_by_path(const PendingMap& pending) {
  PendingByPath by_path;
  for (const auto& [sequence, path] : pending) by_path[path].push_back(sequence);
  return by_path;
}

common::Result<OperationJournal> OperationJournal::open(const fs::path& dir) {
  auto recovered = recover_journal(dir);
  if (!recovered) return std::move(recovered).error();
  auto started = start_journal_generation(dir, recovered->generation, recovered->next_sequence, recovered->pending);
  if (!started) return std::move(started).error();
  remove_stale_journals(dir, started->path);
  OperationJournal journal;
  journal.dir_ = dir;
  journal.current_path_ = started->path;
  journal.fd_ = started->fd;
  journal.generation_ = started->generation;
  journal.next_sequence_ = recovered->next_sequence;
  journal.pending_ = std::move(recovered->pending);
  journal.by_path_ = index_pending_by_path(journal.pending_);
  return journal;
}

OperationJournal::OperationJournal(OperationJournal&& other) noexcept
    : dir_(std::move(other.dir_)),
      current_path_(std::move(other.current_path_)),
      fd_(std::exchange(other.fd_, -1)),
      generation_(other.generation_),
      next_sequence_(other.next_sequence_),
      pending_(std::move(other.pending_)),
      by_path_(std::move(other.by_path_)),
      failed_(other.failed_) {}

OperationJournal::~OperationJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void OperationJournal::replace_file_for_testing(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

common::Status OperationJournal::resume() {
  if (!failed_) return {};
  auto started = start_journal_generation(dir_, generation_, next_sequence_, pending_);
  if (!started) return Error("operation journal append is unavailable");
  ::close(fd_);
  fd_ = started->fd;
  current_path_ = started->path;
  generation_ = started->generation;
  remove_stale_journals(dir_, current_path_);
  failed_ = false;
  return {};
}

common::Result<std::vector<std::uint64_t>> OperationJournal::append(const std::vector<std::string>& paths) {
  if (auto s = resume(); !s) return std::move(s).error();
  std::vector<std::pair<std::uint64_t, std::string>> ops;
  std::uint64_t sequence = next_sequence_;
  for (const auto& path : paths) {
    if (sequence == UINT64_MAX) return Error("operation journal sequence exhausted");
    ops.emplace_back(sequence++, path);
  }
  if (ops.empty()) return std::vector<std::uint64_t>{};
  if (auto s = write_journal_record(fd_, enqueue_line(ops)); !s) {
    failed_ = true;
    return std::move(s).error();
  }
  next_sequence_ = sequence;
  std::vector<std::uint64_t> sequences;
  for (auto& [seq, path] : ops) {
    by_path_[path].push_back(seq);
    pending_.emplace(seq, std::move(path));
    sequences.push_back(seq);
  }
  return sequences;
}

common::Status OperationJournal::checkpoint(const std::vector<std::uint64_t>& completed) {
  if (auto s = resume(); !s) return s;
  for (auto seq : completed)
    if (!pending_.count(seq)) return Error("operation journal checkpoint references an unknown sequence");
  PendingMap remaining = pending_;
  for (auto seq : completed) remaining.erase(seq);
  auto started = start_journal_generation(dir_, generation_, next_sequence_, remaining);
  if (!started) return std::move(started).error();
  ::close(fd_);
  fd_ = started->fd;
  current_path_ = started->path;
  generation_ = started->generation;
  pending_ = std::move(remaining);
  by_path_ = index_pending_by_path(pending_);
  remove_stale_journals(dir_, current_path_);
  return {};
}

}  // namespace chat_indexer
