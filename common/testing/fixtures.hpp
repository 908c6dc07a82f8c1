#pragma once
// Small fixtures for tests that touch process-wide state: a temporary
// directory removed on scope exit, an environment variable and the current
// directory restored on scope exit.

#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory with every link resolved, so expectations can be written
  // against what realpath would report.
  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(std::string_view relative) const;

  // Helpers that create parents as needed and abort the test on failure.
  std::string mkdir(std::string_view relative) const;
  std::string write(std::string_view relative, std::string_view content) const;
  std::string symlink(std::string_view relative, std::string_view target) const;

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  // Sets (or with nullopt unsets) `name` until the scope ends.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Waits, by the directory's change notifications, until nothing is at
// `path` (what a process that outlives the one a test waited for removes);
// false when something is still there after `limit_seconds`.
bool wait_until_absent(const std::string& path, int limit_seconds = 60);

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  int saved_fd_;
};

}  // namespace testing_support
