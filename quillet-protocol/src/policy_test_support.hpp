#pragma once
// Entry builders shared by the permission-model tests.

#include "quillet-protocol/src/permissions.hpp"

namespace quillet::test {

inline FileSystemPolicyEntry path_entry(std::string_view path, FileSystemAccess access) {
  return {PathUri::from_abs_path(AbsolutePathBuf::from_absolute(path).value()), access};
}
inline FileSystemPolicyEntry special_entry(SpecialPolicyPath special, FileSystemAccess access) {
  return {std::move(special), access};
}
inline FileSystemPolicyEntry glob_entry(std::string pattern, FileSystemAccess access) {
  return {GlobPattern{std::move(pattern)}, access};
}
inline FileSystemSandboxPolicy restricted(std::vector<FileSystemPolicyEntry> entries) {
  return FileSystemSandboxPolicy{FileSystemPolicyKind::Restricted, std::move(entries)};
}

}  // namespace quillet::test
