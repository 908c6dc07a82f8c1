#include "quillet-utils-home-dir/home_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/json/error.hpp"
#include "common/text/utf8.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"

namespace quillet {
namespace {

std::error_code errno_kind(int err) { return std::error_code(err, std::generic_category()); }

common::Result<std::string, HomeDirError> make_absolute(std::string_view path) {
  auto expanded = AbsolutePathBuf::maybe_expand_home_directory(path);
  auto absolute = absolutize(expanded);
  if (!absolute.ok()) { return HomeDirError{errno_kind(EIO), absolute.error().message()}; }
  return std::move(absolute).value();
}

}  // namespace

common::Result<std::string, HomeDirError> find_quillet_home_from(const std::optional<std::string>& home_env,
                                                                 const std::optional<std::string>& user_home) {
  if (home_env && !home_env->empty()) {
    const std::string& value = *home_env;
    std::string quoted = json::quote_debug(value);
    struct stat st {};
    if (value.find('\0') != std::string::npos || ::stat(value.c_str(), &st) != 0) {
      int err = value.find('\0') != std::string::npos ? EINVAL : errno;
      if (err == ENOENT) {
        return HomeDirError{errno_kind(ENOENT),
                            fmt::format("QUILLET_HOME points to {}, but that path does not exist", quoted)};
      }
      return HomeDirError{errno_kind(err),
                          fmt::format("failed to read QUILLET_HOME {}: {}", quoted, os_error_text(err))};
    }
    if (!S_ISDIR(st.st_mode)) {
      return HomeDirError{errno_kind(EINVAL),
                          fmt::format("QUILLET_HOME points to {}, but that path is not a directory", quoted)};
    }
    char* resolved = ::realpath(value.c_str(), nullptr);
    if (resolved == nullptr) {
      int err = errno;
      return HomeDirError{errno_kind(err),
                          fmt::format("failed to canonicalize QUILLET_HOME {}: {}", quoted, os_error_text(err))};
    }
    std::string canonical(resolved);
    ::free(resolved);
    return make_absolute(canonical);
  }
  if (!user_home) { return HomeDirError{errno_kind(ENOENT), "Could not find home directory"}; }
  std::string path = *user_home;
  if (path.empty() || path.back() != '/') path += '/';
  path += ".quillet";
  return make_absolute(path);
}

common::Result<std::string, HomeDirError> find_quillet_home() {
  std::optional<std::string> env;
  if (const char* raw = std::getenv("QUILLET_HOME")) {
    std::string value(raw);
    if (utf8::valid(value)) env = std::move(value);
  }
  return find_quillet_home_from(env, home_directory());
}

}  // namespace quillet
