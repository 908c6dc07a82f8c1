#include "common/file/file.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace file {

common::Result<std::string> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::os_error(errno).context("reading " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return common::os_error(errno).context("reading " + path);
  return text.str();
}

}  // namespace file
