#include "meeting-reminder/src/saved.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file/file.hpp"
#include "common/json/decode.hpp"
#include "common/json/reader.hpp"

namespace meeting_reminder::saved {

namespace {

json::Result<std::map<std::string, std::int64_t>> time_map(const json::Value& v) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  std::map<std::string, std::int64_t> out;
  for (const auto& m : v.members) {
    auto t = json::decode::i64(m.value);
    if (!t) return std::move(t).error();
    out[m.key] = *t;
  }
  return out;
}

// The new state is written under a name of its own beside the file, made
// with O_EXCL: whatever another program plants in the folder (a link to a
// file elsewhere, a FIFO that would hold the writer, a folder, or one of
// these planted again and again at the same name) is never opened, followed
// or waited on, and a stale one left by a crash never stands in the way.
// The descriptor, or -1 with errno set; `temporary` is the name made.
int create_temporary(const std::string& path, std::string& temporary) {
  std::string pattern = std::filesystem::path(path).replace_extension("partial").string() + ".XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) temporary = std::move(pattern);
  return fd;
}

std::string temporary_prefix(const std::string& path) {
  return std::filesystem::path(path).filename().replace_extension("partial").string() + ".";
}

// The six characters mkostemp puts in place of "XXXXXX".
bool temporary_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

void remove_leftovers(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  const std::string prefix = temporary_prefix(path);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!temporary_name(entry->d_name, prefix)) continue;
    // Only what a save makes: a link or folder of that name is someone
    // else's, and stays.
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, entry->d_name, 0);
  }
}

common::Result<Saved, int> load(const std::string& path) {
  auto text = file::read_bounded(path, kMaxStateFile, file::FinalLink::Refuse);
  if (!text) {
    if (errno == ENOENT) return Saved{};
    return errno;
  }
  auto doc = json::parse_document(*text);
  if (!doc || !doc->is_object()) return Saved{};
  Saved saved;
  json::Record record("struct Saved");
  record.field("enrolled", json::Presence::Default, saved.enrolled, json::decode::string_map)
      .field("shown", json::Presence::Default, saved.shown, time_map);
  if (!record.read_members(doc->members)) return Saved{};
  return saved;
}

namespace {

// The file's text, within `kMaxStateFile` whatever the feeds sent: the
// enrolments always, then as many shown reminders as fit, those kept longest
// first. The ones left out are those whose time has passed, then the oldest:
// at worst a meeting that has begun is shown once more after a restart,
// where a file too large to load would lose every enrolment.
std::optional<std::string> state_text(const Saved& saved) {
  auto dump = [](const auto& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  nlohmann::ordered_json enrolled = nlohmann::ordered_json::object();
  for (const auto& [account, origin] : saved.enrolled) enrolled[account] = origin;
  std::string text = "{\"enrolled\":" + dump(enrolled) + ",\"shown\":{";
  constexpr std::string_view kEnd = "}}";
  if (text.size() + kEnd.size() > kMaxStateFile) return std::nullopt;

  // Each entry as written, `"key":until`, chosen by its time, written in key order.
  std::vector<std::pair<std::int64_t, std::string>> entries;
  entries.reserve(saved.shown.size());
  for (const auto& [key, until] : saved.shown)
    entries.emplace_back(until, dump(nlohmann::ordered_json(key)) + ":" + std::to_string(until));
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&entries](std::size_t a, std::size_t b) { return entries[a].first > entries[b].first; });
  std::vector<bool> kept(entries.size());
  std::size_t size = text.size() + kEnd.size();
  std::size_t count = 0;
  for (std::size_t i : order) {
    const std::size_t entry = entries[i].second.size() + (count == 0 ? 0 : 1);
    if (size + entry > kMaxStateFile) break;
    kept[i] = true;
    size += entry;
    ++count;
  }
  bool first = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!kept[i]) continue;
    if (!first) text += ',';
    text += entries[i].second;
    first = false;
  }
  text += kEnd;
  return text;
}

}  // namespace

common::Result<void, int> save(const std::string& path, const Saved& saved) {
  const auto text = state_text(saved);
  if (!text) return EFBIG;

  std::string temporary;
  const int fd = create_temporary(path, temporary);
  if (fd < 0) return errno;
  // A failed save leaves nothing behind: the name is ours alone.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return err;
  };
  std::size_t written = 0;
  while (written < text->size()) {
    const ssize_t n = ::write(fd, text->data() + written, text->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  ::close(fd);
  return {};
}

}  // namespace meeting_reminder::saved
