// The quarantine attribute's removal over a whole tree, as `xattr -dr NAME
// PATH` does: links are listed, never followed. Attributes of this name live
// in the user namespace here ("user." + NAME).

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/log/log.hpp"

namespace fs = std::filesystem;

namespace {

// Absent is fine; so is an entry that cannot carry user attributes here: a
// link, a FIFO, a device or a socket (only files and folders can).
// A user attribute goes only with write permission on its file: a file or
// folder of this user's shipped read-only gets its owner's write bit for
// the removal alone. The tree is the installer's staged copy, inside its
// folder that only its user may enter, so no one swaps the entry between
// the look and the change.
int remove_with_owner_write(const fs::path& path, const std::string& name) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return EACCES;
  if ((!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) || info.st_uid != ::geteuid() || (info.st_mode & S_IWUSR))
    return EACCES;
  mode_t mode = info.st_mode & 07777;
  if (::chmod(path.c_str(), mode | S_IWUSR) != 0) return EACCES;
  int error = ::lremovexattr(path.c_str(), name.c_str()) == 0 ? 0 : errno;
  if (::chmod(path.c_str(), mode) != 0 && error == 0) error = errno;
  return error;
}

bool remove_from(const fs::path& path, const std::string& name, fs::file_status status) {
  if (::lremovexattr(path.c_str(), name.c_str()) == 0) return true;
  int error = errno;
  if (error == EACCES) error = remove_with_owner_write(path, name);
  if (error == 0) return true;
  bool plain = fs::is_regular_file(status) || fs::is_directory(status);
  if (error == ENODATA || error == ENOTSUP || (!plain && error == EPERM)) return true;
  logging::print_line("xattr: " + path.string() + ": " + std::strerror(error));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "-dr") {
    logging::print_line("usage: xattr -dr NAME PATH");
    return 2;
  }
  std::string name = std::string("user.") + argv[2];
  fs::path root = argv[3];
  std::error_code error;
  auto status = fs::symlink_status(root, error);
  if (error) {
    logging::print_line("xattr: " + root.string() + ": " + error.message());
    return 1;
  }
  bool ok = remove_from(root, name, status);
  if (fs::is_directory(status)) {
    fs::recursive_directory_iterator it(root, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      ok = remove_from(it->path(), name, it->symlink_status(error)) && ok;
    }
    if (error) {
      logging::print_line("xattr: " + error.message());
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
