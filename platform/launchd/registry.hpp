#pragma once
// The app-service registry and the launchd job store, kept in one file at a
// path fixed when the tree is built: daemon registrations made from a
// property list inside an application bundle, each with its status, and
// launchd jobs in a system and a user domain.
//
// Every change reads the file, changes it and replaces it atomically under an
// advisory lock on a lock file beside it, so separate processes never lose
// each other's changes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "platform/foundation/error.hpp"
#include "platform/workspace/bundle.hpp"

namespace launchd {

// The registry's statuses of a service. Other values can stand in the file
// (a test writes them); readers map what they do not know.
enum ServiceStatus : int { kNotRegistered = 0, kEnabled = 1, kRequiresApproval = 2, kNotFound = 3 };

enum class Domain { System, User };

struct Job {
  std::string label;
  std::vector<std::string> program_arguments;
  std::optional<pid_t> pid;  // present while the job runs
};

inline constexpr const char* kAppServiceErrorDomain = "SMAppServiceErrorDomain";

class Registry {
 public:
  explicit Registry(std::string path = default_path());
  static const std::string& default_path();
  const std::string& path() const { return path_; }

  // The status of the daemon registered from `plist_name`; kNotRegistered when
  // it never was (and for a file that cannot be read).
  int daemon_status(const std::string& plist_name) const;
  // Registers the daemon described by "Contents/Library/LaunchDaemons/<name>"
  // inside `bundle`, which must be a readable property list; the daemon is
  // then enabled.
  foundation::Status register_daemon(const workspace::Bundle* bundle, const std::string& plist_name);
  foundation::Status unregister_daemon(const std::string& plist_name);

  std::optional<Job> job(Domain domain, const std::string& label) const;
  common::Status submit_job(Domain domain, const Job& job);
  // Returns once the job is gone from the store.
  common::Status remove_job(Domain domain, const std::string& label);

 private:
  std::string path_;
};

}  // namespace launchd
