#include "meeting-reminder/src/saved.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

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

std::string partial_path(const std::string& path) {
  return std::filesystem::path(path).replace_extension("partial").string();
}

// Whatever stands at the temporary name (a link to a file elsewhere, a FIFO
// that would hold the writer) is removed, not opened: the new state is always
// a regular file of our own making.
// The descriptor, or -1 with errno set.
int create_afresh(const std::string& temporary) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return -1;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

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

common::Result<void, int> save(const std::string& path, const Saved& saved) {
  nlohmann::ordered_json doc;
  doc["enrolled"] = nlohmann::ordered_json::object();
  for (const auto& [account, origin] : saved.enrolled) doc["enrolled"][account] = origin;
  doc["shown"] = nlohmann::ordered_json::object();
  for (const auto& [key, until] : saved.shown) doc["shown"][key] = until;
  const std::string text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  const std::string temporary = partial_path(path);
  const int fd = create_afresh(temporary);
  if (fd < 0) return errno;
  auto fail = [fd](int err) {
    ::close(fd);
    return err;
  };
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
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
