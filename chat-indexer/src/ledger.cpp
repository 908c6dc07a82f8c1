#include "chat-indexer/src/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "chat-indexer/src/journal.hpp"
#include "common/json/decode.hpp"
#include "common/json/reader.hpp"

namespace chat_indexer {

namespace fs = std::filesystem;
namespace dec = json::decode;
using common::Error;
using json::Presence;
using json::Record;
using json::Value;

namespace {
constexpr const char* kLedgerName = "indexed-transcripts.ndjson";
constexpr const char* kLedgerTmpName = "indexed-transcripts.ndjson.tmp";
}  // namespace

std::uint64_t fnv1a_64(std::uint64_t state, std::string_view bytes) {
  for (unsigned char b : bytes) {
    state ^= b;
    state *= 0x100000001b3ull;
  }
  return state;
}

void append_ledger_record(std::string& out, std::string_view path, const std::optional<Indexed>& indexed) {
  nlohmann::ordered_json j;
  j["path"] = std::string(path);
  if (indexed) {
    nlohmann::ordered_json fp;
    fp["size"] = indexed->fingerprint.size;
    fp["modifiedNs"] = indexed->fingerprint.modified_ns;
    nlohmann::ordered_json ix;
    ix["fingerprint"] = std::move(fp);
    ix["contentHash"] = indexed->content_hash;
    j["indexed"] = std::move(ix);
  } else {
    j["indexed"] = nullptr;
  }
  out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out += '\n';
}

std::optional<LedgerOutcome> read_ledger_record(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  LedgerOutcome outcome;
  Record r("struct Record");
  r.field("path", Presence::Required, outcome.path, dec::string)
      .field("indexed", Presence::Default, [&outcome](const Value& v) -> json::Status {
        if (v.is_null()) {
          outcome.indexed.reset();
          return {};
        }
        if (!v.is_object()) return json::invalid_type(v, "struct Indexed");
        Indexed ix;
        Record ir("struct Indexed");
        ir.field("fingerprint", Presence::Required, [&ix](const Value& f) -> json::Status {
            if (!f.is_object()) return json::invalid_type(f, "struct Fingerprint");
            Record fr("struct Fingerprint");
            fr.field("size", Presence::Required, ix.fingerprint.size, dec::u64)
                .field("modifiedNs", Presence::Required, ix.fingerprint.modified_ns, dec::u64);
            return fr.read_members(f.members);
          }).field("contentHash", Presence::Required, ix.content_hash, dec::u64);
        if (auto s = ir.read_members(v.members); !s) return s;
        outcome.indexed = ix;
        return {};
      });
  if (!r.read_members(doc->members)) return std::nullopt;
  return outcome;
}

common::Result<Ledger> Ledger::load(const fs::path& dir) {
  const fs::path path = dir / kLedgerName;
  std::string contents;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto read = read_whole_file(path);
    if (!read) return std::move(read).error();
    contents = std::move(*read);
  }

  Ledger ledger;
  std::size_t valid = 0;
  for (std::size_t start = 0;;) {
    std::size_t nl = contents.find('\n', start);
    std::string_view piece = std::string_view(contents).substr(start, nl == std::string::npos ? nl : nl - start);
    if (auto record = read_ledger_record(piece)) {
      ++valid;
      if (record->indexed)
        ledger.entries_[record->path] = *record->indexed;
      else
        ledger.entries_.erase(record->path);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  if (valid > ledger.entries_.size() + 1024) {
    std::string compacted;
    for (const auto& [p, ix] : ledger.entries_) append_ledger_record(compacted, p, ix);
    const fs::path tmp = dir / kLedgerTmpName;
    auto fd = create_fresh_file(tmp);
    if (!fd) return std::move(fd).error();
    auto written = write_all(*fd, compacted);
    ::close(*fd);
    if (!written) return std::move(written).error();
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return Error(std::strerror(errno)).context("rename ledger");
    contents = compacted;
  }

  // Nor a link or FIFO swapped in since the read.
  auto fd = open_own_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return std::move(fd).error();
  ledger.fd_ = *fd;
  // A last line cut short by a crash would otherwise swallow the first line
  // appended after it; ending it first keeps the new lines whole.
  if (!contents.empty() && contents.back() != '\n') {
    if (auto s = write_all(ledger.fd_, "\n"); !s) return std::move(s).error();
  }
  return ledger;
}

Ledger::Ledger(Ledger&& other) noexcept : entries_(std::move(other.entries_)), fd_(std::exchange(other.fd_, -1)) {}

Ledger::~Ledger() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Indexed> Ledger::lookup(const std::string& path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

common::Status Ledger::record(const std::vector<LedgerOutcome>& outcomes) {
  std::string buffer;
  for (const auto& outcome : outcomes) {
    auto it = entries_.find(outcome.path);
    if (outcome.indexed) {
      if (it != entries_.end() && it->second == *outcome.indexed) continue;
      append_ledger_record(buffer, outcome.path, outcome.indexed);
      entries_[outcome.path] = *outcome.indexed;
    } else {
      if (it == entries_.end()) continue;
      append_ledger_record(buffer, outcome.path, std::nullopt);
      entries_.erase(it);
    }
  }
  if (buffer.empty()) return {};
  return write_all(fd_, buffer);
}

}  // namespace chat_indexer
