#include "chat-indexer/src/pair_filters.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <xapian.h>

#include "chat-indexer/src/engine.hpp"

namespace chat_indexer {

std::uint64_t pair_hash(std::uint64_t first, std::uint64_t second) {
  std::uint64_t x = first * 0x9E3779B97F4A7C15ull + second;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  return x ^ (x >> 29);
}

// Two bits a pair, about eight bits a token: a phrase check reads it before
// the text, and passes over most documents whose text does not hold the
// phrase without reading that.
std::string pairs_filter(const std::vector<std::uint64_t>& pairs) {
  std::size_t bytes = 8;
  while (bytes < pairs.size()) bytes *= 2;
  std::string filter(bytes, '\0');
  const std::uint64_t mask = bytes * 8 - 1;
  for (std::uint64_t h : pairs)
    for (std::uint64_t bit : {h & mask, (h >> 32) & mask}) filter[bit >> 3] |= static_cast<char>(1u << (bit & 7));
  return filter;
}

bool pairs_hold(std::string_view filter, const std::vector<std::uint64_t>& pairs) {
  if (filter.empty() || (filter.size() & (filter.size() - 1)) != 0) return true;
  const std::uint64_t mask = filter.size() * 8 - 1;
  for (std::uint64_t h : pairs)
    for (std::uint64_t bit : {h & mask, (h >> 32) & mask})
      if (!(static_cast<unsigned char>(filter[bit >> 3]) >> (bit & 7) & 1)) return false;
  return true;
}

namespace {

// The file: a header of kHeaderBytes (the magic, then the database's UUID,
// padded with NULs), then records, each at a multiple of 8: the document
// number and the filter's size (32 bits each, little-endian), a 64-bit hash
// of those and the filter, the filter, padding.
constexpr std::string_view kMagic = "tamsel pairs 1\n";
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kRecordHead = 16;
// A filter is a power of two bytes (pairs_filter); past this one the column
// is read (a chunk of 32768 bytes has fewer pairs than bits in 8 KiB).
constexpr std::size_t kMaxFilterBytes = std::size_t{1} << 20;
// A phrase check's reads (PairFilters::Reads): a record within this much of
// the one asked about before counts as close, and then this much is read.
constexpr std::uint64_t kDenseGap = 16384;
constexpr std::uint64_t kBlockBytes = 65536;

bool is_filter_size(std::size_t n) { return n >= 8 && n <= kMaxFilterBytes && (n & (n - 1)) == 0; }

unsigned log2_of(std::size_t n) {
  unsigned k = 0;
  while ((std::size_t{1} << k) < n) ++k;
  return k;
}

std::uint64_t round8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}
std::uint64_t get_le(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes; i-- > 0;) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// Catches a record cut short or never written whole (a crash, a full
// device), not a forger: the file is as trusted as the engine's own.
std::uint64_t record_hash(std::uint32_t docid, std::string_view filter) {
  std::uint64_t h = 0x6a09e667f3bcc909ull ^ (std::uint64_t{docid} << 32 | filter.size());
  auto mix = [&h](std::uint64_t w) {
    h ^= w;
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  };
  mix(h);
  std::size_t i = 0;
  for (; i + 8 <= filter.size(); i += 8) mix(get_le(filter.data() + i, 8));
  if (i < filter.size()) mix(get_le(filter.data() + i, static_cast<int>(filter.size() - i)) + 1);
  return h;
}

std::string header_for(const std::string& uuid) {
  std::string header(kMagic);
  header += uuid.substr(0, kHeaderBytes - kMagic.size());
  header.resize(kHeaderBytes, '\0');
  return header;
}

bool read_all(int fd, char* out, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t got = pread(fd, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Up to `n` bytes at `at`: fewer at the end of the file or on an error.
std::size_t read_some(int fd, char* out, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool file_size_is(int fd, std::uint64_t size) {
  struct stat st {};
  return fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
}

// `bytes` added at the end of a file opened O_APPEND that holds `at` bytes.
// Written at the end, never at an offset of our own: were the file cut
// meanwhile, a write at our offset would leave zeros in place of the
// records a search checked, at a length that matches again. Written at the
// end it leaves the length short, which the check after the write finds
// (and the reader's check of each record's head meanwhile).
bool append_at_end(int fd, std::string_view bytes, std::uint64_t at) {
  if (!file_size_is(fd, at)) return false;
  const std::uint64_t end = at + bytes.size();
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return file_size_is(fd, end);
}

// The UUID a file's header names; nullopt when it is no such file.
std::optional<std::string> header_uuid(int fd) {
  char header[kHeaderBytes];
  if (!read_all(fd, header, kHeaderBytes, 0)) return std::nullopt;
  if (std::string_view(header, kMagic.size()) != kMagic) return std::nullopt;
  std::string_view uuid(header + kMagic.size(), kHeaderBytes - kMagic.size());
  return std::string(uuid.substr(0, uuid.find('\0')));
}

// Where a scan of the records stopped.
struct Scanned {
  std::uint64_t end = 0;   // after the last good record
  std::uint32_t last = 0;  // its document
  bool whole = false;      // every byte up to `size` was a good record
};

// Checks the records in [from, size), each after `last`, in blocks read
// through a buffer of the scan's own, and hands each good one to `take`.
template <typename Take>
Scanned scan_records(int fd, std::uint64_t from, std::uint64_t size, std::uint32_t last, Take&& take) {
  constexpr std::size_t kBlock = 262144;
  std::string buffer;
  std::uint64_t buffer_at = from;
  Scanned out{from, last, false};
  // Bytes [at, at + n) of the file, from the buffer, refilled as needed.
  auto bytes = [&](std::uint64_t at, std::size_t n) -> const char* {
    if (at + n > size) return nullptr;
    if (at < buffer_at || at + n > buffer_at + buffer.size()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(kBlock, n), size - at));
      buffer.resize(want);
      buffer_at = at;
      if (!read_all(fd, buffer.data(), want, at)) {
        buffer.clear();
        return nullptr;
      }
    }
    return buffer.data() + (at - buffer_at);
  };
  std::uint64_t at = from;
  while (at < size) {
    const char* head = bytes(at, kRecordHead);
    if (!head) return out;
    const auto docid = static_cast<std::uint32_t>(get_le(head, 4));
    const auto length = static_cast<std::size_t>(get_le(head + 4, 4));
    const std::uint64_t hash = get_le(head + 8, 8);
    if (docid <= out.last || !is_filter_size(length)) return out;
    const char* filter = bytes(at + kRecordHead, length);
    if (!filter || record_hash(docid, std::string_view(filter, length)) != hash) return out;
    const std::uint64_t next = round8(at + kRecordHead + length);
    if (next > size) return out;
    take(docid, at + kRecordHead, log2_of(length));
    out.end = at = next;
    out.last = docid;
  }
  out.whole = true;
  return out;
}

}  // namespace

// ---- reader -------------------------------------------------------------------

PairFilters::~PairFilters() = default;

std::optional<bool> PairFilters::may_hold(std::uint32_t docid, const std::vector<std::uint64_t>& pairs,
                                          Reads& reads) const {
  const auto it = std::lower_bound(docids_.begin(), docids_.end(), docid);
  if (it == docids_.end() || *it != docid) return std::nullopt;
  if (pairs.empty()) return true;
  const std::uint64_t place = places_[static_cast<std::size_t>(it - docids_.begin())];
  const std::uint64_t offset = place >> 8, size = std::uint64_t{1} << (place & 0xff);
  const std::uint64_t mask = size * 8 - 1;
  // Where the last byte the pairs' bits fall in lies.
  std::uint64_t high = 0;
  for (std::uint64_t h : pairs)
    for (std::uint64_t bit : {h & mask, (h >> 32) & mask}) high = std::max(high, bit >> 3);
  // The record's head is read with its bits: were the file cut and grown
  // again since it was checked, the bytes there are no longer its own (zeros,
  // or a later record), and the column is read instead.
  const std::uint64_t head = offset - kRecordHead, to = offset + high + 1;
  const bool dense = reads.last_end != 0 && head >= reads.last_end && head - reads.last_end <= kDenseGap;
  reads.last_end = offset + size;
  if (head < reads.block_at || to > reads.block_at + reads.block.size()) {
    // Asked about close after the last one: the records that follow are
    // likely asked about too.
    const std::size_t want =
        static_cast<std::size_t>(dense ? std::max<std::uint64_t>(kBlockBytes, to - head) : to - head);
    reads.block.resize(want);
    const std::size_t got = read_some(*fd_, reads.block.data(), want, head);
    reads.block.resize(got);
    reads.block_at = head;
    if (to > head + got) return std::nullopt;
  }
  // The head and every bit's byte lie in [head, to), which the block holds.
  const char* record = reads.block.data() + (head - reads.block_at);
  if (get_le(record, 4) != docid || get_le(record + 4, 4) != size) return std::nullopt;
  for (std::uint64_t h : pairs)
    for (std::uint64_t bit : {h & mask, (h >> 32) & mask}) {
      const auto byte =
          static_cast<unsigned char>(reads.block[static_cast<std::size_t>(offset + (bit >> 3) - reads.block_at)]);
      if (!(byte >> (bit & 7) & 1)) return false;
    }
  return true;
}

std::shared_ptr<const PairFilters> PairFilterReader::refresh(const std::string& uuid) {
  // Whatever another hand put at the name (a FIFO, whose open would wait for
  // a writer for good, a folder, a link) is no file of ours: the columns are
  // read instead.
  struct stat st {};
  if (lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    current_.reset();
    return nullptr;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (!current_ || static_cast<std::uint64_t>(st.st_ino) != inode_ || size < checked_end_) {
    current_.reset();
    // Swapped for a FIFO since the lstat: opened without waiting, refused
    // by the fstat below.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    auto owned = std::shared_ptr<const int>(new int(fd), [](const int* p) {
      ::close(*p);
      delete p;
    });
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return nullptr;
    const auto file_uuid = header_uuid(fd);
    if (!file_uuid) return nullptr;
    size = static_cast<std::uint64_t>(opened.st_size);
    auto fresh = std::shared_ptr<PairFilters>(new PairFilters());
    fresh->fd_ = std::move(owned);
    fresh->uuid_ = *file_uuid;
    current_ = std::move(fresh);
    inode_ = static_cast<std::uint64_t>(opened.st_ino);
    checked_end_ = kHeaderBytes;
  }
  if (current_->uuid_ != uuid) return nullptr;
  if (size > checked_end_) {
    // A snapshot stays as it was for the searches holding it: the records
    // checked since go into a copy.
    std::vector<std::uint32_t> docids;
    std::vector<std::uint64_t> places;
    const std::uint32_t last = current_->docids_.empty() ? 0 : current_->docids_.back();
    const Scanned scanned = scan_records(*current_->fd_, checked_end_, size, last,
                                         [&](std::uint32_t docid, std::uint64_t offset, unsigned log2) {
                                           docids.push_back(docid);
                                           places.push_back(offset << 8 | log2);
                                         });
    if (!docids.empty()) {
      auto next = std::shared_ptr<PairFilters>(new PairFilters());
      next->fd_ = current_->fd_;
      next->uuid_ = current_->uuid_;
      next->docids_.reserve(current_->docids_.size() + docids.size());
      next->docids_ = current_->docids_;
      next->docids_.insert(next->docids_.end(), docids.begin(), docids.end());
      next->places_.reserve(next->docids_.size());
      next->places_ = current_->places_;
      next->places_.insert(next->places_.end(), places.begin(), places.end());
      current_ = std::move(next);
    }
    // A record still being written is checked again next time.
    checked_end_ = scanned.end;
  }
  return current_;
}

// ---- writer -------------------------------------------------------------------

namespace {
std::atomic<PairFiltersFlushHook> flush_hook{nullptr};
}  // namespace

void set_pair_filters_flush_hook(PairFiltersFlushHook hook) { flush_hook.store(hook); }

PairFilterWriter::~PairFilterWriter() { close(); }

void PairFilterWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PairFilterWriter::append_from(const Xapian::Database& db, int fd, std::uint64_t& end, std::uint32_t& last) {
  std::string pending;
  std::uint64_t pending_at = end;
  std::uint32_t pending_last = last;
  std::size_t writes = 0;
  auto flush = [&] {
    if (auto hook = flush_hook.load()) hook(++writes);
    if (!append_at_end(fd, pending, pending_at)) return false;
    pending_at += pending.size();
    pending.clear();
    end = pending_at;
    last = pending_last;
    return true;
  };
  try {
    const Xapian::docid last_doc = db.get_lastdocid();
    if (last >= last_doc) return true;
    auto it = db.valuestream_begin(kBodyPairsSlot);
    const auto stop = db.valuestream_end(kBodyPairsSlot);
    if (it != stop) it.skip_to(last + 1);
    for (; it != stop; ++it) {
      const std::string filter = *it;
      if (!is_filter_size(filter.size())) continue;
      const auto docid = static_cast<std::uint32_t>(it.get_docid());
      put32(pending, docid);
      put32(pending, static_cast<std::uint32_t>(filter.size()));
      put64(pending, record_hash(docid, filter));
      pending += filter;
      pending.resize(round8(pending_at + pending.size()) - pending_at, '\0');
      pending_last = docid;
      if (pending.size() >= 262144 && !flush()) return false;
    }
  } catch (const Xapian::Error&) { return false; }
  return flush();
}

void PairFilterWriter::open(const Xapian::Database& db) {
  close();
  try {
    uuid_ = db.get_uuid();
    const int fd = ::open(file_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
      fd_ = fd;
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && header_uuid(fd) == uuid_) {
        const Scanned scanned =
            scan_records(fd, kHeaderBytes, static_cast<std::uint64_t>(st.st_size), 0, [](auto, auto, auto) {});
        // Cut short by a crash, or ahead of the database (restored from
        // before documents it names): written afresh.
        if (scanned.whole && scanned.last <= db.get_lastdocid()) {
          end_ = scanned.end;
          last_ = scanned.last;
          sync(db);
          return;
        }
      }
    }
  } catch (const Xapian::Error&) {}
  rewrite(db);
}

void PairFilterWriter::sync(const Xapian::Database& db) {
  if (fd_ < 0) return;
  try {
    if (db.get_uuid() != uuid_) return rewrite(db);
  } catch (const Xapian::Error&) {}
  // Only this writer grows the file, so any other length means someone cut
  // or wrote it under us: appended at our end, the records a search checked
  // before would name the bytes now there (the zeros of a hole, another
  // file's), which a search does not check again.
  // Nor is a file that no longer has our name (another put in its place, or
  // something that is no file) read by a search: written afresh, or, where
  // that fails, left to the columns.
  struct stat st {
  }, named{};
  if (fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != end_ || lstat(file_.c_str(), &named) != 0 ||
      named.st_ino != st.st_ino || named.st_dev != st.st_dev)
    return rewrite(db);
  // A failed append (a cut found after a write, a full device) may leave a
  // record cut short or misplaced: the file is written afresh, else removed.
  if (!append_from(db, fd_, end_, last_)) rewrite(db);
}

void PairFilterWriter::rewrite(const Xapian::Database& db) {
  close();
  std::error_code ec;
  const std::filesystem::path tmp = file_.string() + ".tmp";
  std::filesystem::remove(tmp, ec);
  bool ok = false;
  // A name planted there (a link to another file) is removed above, not
  // followed.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    std::uint64_t end = kHeaderBytes;
    std::uint32_t last = 0;
    try {
      uuid_ = db.get_uuid();
      ok = append_at_end(fd, header_for(uuid_), 0) && append_from(db, fd, end, last) &&
           std::rename(tmp.c_str(), file_.c_str()) == 0;
    } catch (const Xapian::Error&) { ok = false; }
    if (ok) {
      fd_ = fd;
      end_ = end;
      last_ = last;
      return;
    }
    ::close(fd);
  }
  // A file of another database or one cut short must not stay.
  std::filesystem::remove(tmp, ec);
  std::filesystem::remove(file_, ec);
}

}  // namespace chat_indexer
