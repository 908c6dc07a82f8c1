#include "platform/power/power.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/file/file.hpp"
#include "common/json/reader.hpp"

namespace platform::power {

const std::string& pmset_tool_path() {
  static const std::string path = TAMSEL_PMSET_PATH;
  return path;
}

const std::string& default_state_path() {
  static const std::string path = TAMSEL_POWER_STATE_PATH;
  return path;
}

std::optional<bool> read_sleep_disabled(const std::string& state_path) {
  // One flag: anything past a page is not ours.
  auto text = file::read_bounded(state_path, 4096);
  if (!text) return std::nullopt;
  auto document = json::parse_document(*text);
  if (!document || !document->is_object()) return std::nullopt;
  const json::Value* value = document->find("SleepDisabled");
  if (value == nullptr || value->kind != json::Kind::Bool) return std::nullopt;
  return value->boolean;
}

common::Status write_sleep_disabled(const std::string& state_path, bool disabled) {
  std::filesystem::path path(state_path);
  std::error_code ec;
  if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return common::Error(ec.message()).context("making the folder of " + state_path);
    ::chmod(path.parent_path().c_str(), 0755);
  }
  std::string temporary = state_path + ".new";
  std::string text = std::string("{\"SleepDisabled\":") + (disabled ? "true" : "false") + "}\n";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::os_error(errno).context("creating " + temporary);
  ssize_t written = ::write(fd, text.data(), text.size());
  int write_errno = errno;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size()) || !synced) {
    ::unlink(temporary.c_str());
    return common::os_error(written < 0 ? write_errno : EIO).context("writing " + temporary);
  }
  if (::rename(temporary.c_str(), state_path.c_str()) != 0) {
    int rename_errno = errno;
    ::unlink(temporary.c_str());
    return common::os_error(rename_errno).context("replacing " + state_path);
  }
  return {};
}

}  // namespace platform::power
