#pragma once
// The indexed-transcripts ledger: which version of each transcript is in the
// index, so unchanged transcripts are skipped, also across restarts. An
// append-only file, compacted when it is opened.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat-indexer/src/transcript.hpp"
#include "common/error/error.hpp"

namespace chat_indexer {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
std::uint64_t fnv1a_64(std::uint64_t state, std::string_view bytes);

struct Indexed {
  Fingerprint fingerprint;
  std::uint64_t content_hash = 0;
  bool operator==(const Indexed&) const = default;
};

struct LedgerOutcome {
  std::string path;
  std::optional<Indexed> indexed;  // none: the path no longer has an entry
};

// One ledger line (the JSON object and its line feed) appended to `out`.
void append_ledger_record(std::string& out, std::string_view path, const std::optional<Indexed>& indexed);
// A ledger line read back; none when the line is not a valid record.
std::optional<LedgerOutcome> read_ledger_record(std::string_view line);

class Ledger {
 public:
  // Reads the ledger of `dir`, compacts it when it holds more than 1024
  // superseded lines, and opens it for appending.
  static common::Result<Ledger> load(const std::filesystem::path& dir);

  Ledger(Ledger&& other) noexcept;
  Ledger& operator=(Ledger&&) = delete;
  ~Ledger();

  std::optional<Indexed> lookup(const std::string& path) const;
  // Applies one batch; the map keeps its changes even when the write fails.
  common::Status record(const std::vector<LedgerOutcome>& outcomes);

  const std::unordered_map<std::string, Indexed>& entries() const { return entries_; }

 private:
  Ledger() = default;
  std::unordered_map<std::string, Indexed> entries_;
  int fd_ = -1;
};

}  // namespace chat_indexer
