#include "chat-indexer/src/find_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "chat-indexer/src/transcript_reader.hpp"
#include "common/json/reader.hpp"

namespace chat_indexer {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPageLines = 128;
constexpr std::uint64_t kPageBytes = 1048575;  // more than this read ends the page

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Json page(std::string_view status) { return Json{{"status", std::string(status)}}; }

Json match_json(std::uint64_t count, std::string_view message_id, std::uint64_t message_index) {
  Json match(Json::value_t::object);
  match.emplace("count", count);
  match.emplace("messageId", message_id);
  match.emplace("messageIndex", message_index);
  return match;
}

bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Opens the transcript only if it resolves to a regular file under the root,
// and checks after opening that the open file is the one that was checked, so
// that a link swapped in between cannot lead the read outside the root.
int open_under_root(const fs::path& root, const std::string& relative) {
  fs::path joined = root / relative;
  char resolved[PATH_MAX];
  if (!realpath(joined.c_str(), resolved)) return -1;
  fs::path canonical(resolved);
  if (!lies_under(canonical, root)) return -1;
  // Non-blocking so that a FIFO planted there cannot hang the request loop.
  int fd = open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  char link[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || n <= 0 ||
      std::string_view(link, static_cast<std::size_t>(n)) != canonical.native()) {
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Json find_transcript_page(const fs::path& root, const FindTranscriptParams& params) {
  const Json unavailable = page("unavailable");
  const Json changed = page("changed");
  if (!is_valid_transcript_path(params.path)) return unavailable;
  Fd file(open_under_root(root, params.path));
  if (file.get() < 0) return unavailable;
  auto fingerprint = file_fingerprint(file.get());
  if (!fingerprint) return unavailable;
  if (params.cursor && params.cursor->fingerprint != *fingerprint) return changed;

  auto reader = std::make_unique<LineReader>(file.get());
  std::string line;
  if (reader->next(line) != LineReader::Status::Line) return unavailable;
  auto header = parse_header_identity(line);
  if (!header) return unavailable;
  if (header->session_id != params.session_id) return unavailable;
  if (header->transcript_revision != params.transcript_revision) return changed;

  const std::uint64_t p0 = reader->position();
  if (params.cursor) {
    struct stat st;
    if (params.cursor->offset < p0 || fstat(file.get(), &st) != 0 ||
        params.cursor->offset > static_cast<std::uint64_t>(st.st_size) || !reader->seek(params.cursor->offset))
      return unavailable;
  }
  const std::uint64_t start = reader->position();

  const FindMatcher matcher = build_find_matcher(params.query, params.words);
  if (!matcher.has_term()) return Json{{"matches", Json::array()}, {"status", "ok"}};

  Json matches = Json::array();
  MessageLineView view;
  for (std::size_t lines = 0; lines < kPageLines;) {
    if (reader->position() - start > kPageBytes) break;
    auto status = reader->next(line);
    if (status == LineReader::Status::End) break;
    if (status != LineReader::Status::Line) return unavailable;
    ++lines;
    if (line.empty()) continue;
    // Most lines are read in place; the parser settles the rest.
    if (view_message_line(line, view)) {
      if (const std::uint64_t count = count_in_line(view, matcher))
        matches.push_back(match_json(count, view.id, view.message_index));
      continue;
    }
    auto message = parse_message_line(line, /*with_identity=*/true);
    if (!message) return unavailable;
    auto match = find_in_message(*message, matcher);
    if (match.count > 0) matches.push_back(match_json(match.count, match.message_id, match.message_index));
  }

  auto after = file_fingerprint(file.get());
  if (!after) return unavailable;
  if (*after != *fingerprint) return changed;
  auto more = reader->more();
  if (!more) return unavailable;
  Json result{{"matches", std::move(matches)}, {"status", "ok"}};
  if (*more) result["cursor"] = Json{{"fingerprint", *fingerprint}, {"offset", reader->position()}};
  return result;
}

Json find_messages_page(const FindMessagesParams& params) {
  const FindMatcher matcher = build_find_matcher(params.query, params.words);
  Json matches = Json::array();
  for (const auto& message : params.messages) {
    const auto match = find_in_message(message, matcher);
    matches.push_back(match_json(match.count, match.message_id, match.message_index));
  }
  return Json{{"matches", std::move(matches)}, {"status", "ok"}};
}

MessagesRead find_in_messages(const FindMatcher& matcher, const std::vector<std::string_view>& messages,
                              const std::function<void(const FindMatch&)>& match) {
  MessagesRead read = MessagesRead::Ok;
  MessageLineView view;
  for (const std::string_view text : messages) {
    if (view_message_line(text, view)) {
      if (read == MessagesRead::Ok)
        match(FindMatch{count_in_line(view, matcher), std::string(view.id), view.message_index});
      continue;
    }
    const auto doc = json::parse_line(text);
    if (!doc) return MessagesRead::NotJson;
    if (read != MessagesRead::Ok) continue;
    const auto message = read_message_record(*doc, /*with_identity=*/true);
    if (!message) {
      read = MessagesRead::InvalidRecord;
      continue;
    }
    match(find_in_message(*message, matcher));
  }
  return read;
}

}  // namespace chat_indexer
