#include "platform/launchd/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "common/file/file.hpp"
#include "common/json/reader.hpp"

namespace launchd {

namespace {

// Registrations and jobs are a few hundred bytes each.
constexpr std::size_t kMaxRegistryFile = 4 << 20;

struct DaemonEntry {
  int status = kNotRegistered;
  std::string bundle;
  std::string plist;
};

// The file in memory. Entries that do not read as expected are dropped, as
// a registry with a damaged record would forget it.
struct Store {
  std::map<std::string, DaemonEntry> daemons;
  std::map<std::string, Job> jobs[2];  // Domain::System, Domain::User
};

const char* domain_key(Domain domain) { return domain == Domain::System ? "system" : "user"; }

std::string text_of(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->string : std::string();
}

Store load(const std::string& path) {
  Store store;
  auto text = file::read_bounded(path, kMaxRegistryFile);
  if (!text) return store;
  auto document = json::parse_document(*text);
  if (!document || !document->is_object()) return store;
  if (const json::Value* daemons = document->find("daemons"); daemons != nullptr && daemons->is_object()) {
    for (const json::Member& member : daemons->members) {
      const json::Value* status = member.value.find("status");
      if (status == nullptr || !status->is_integer()) continue;
      DaemonEntry entry;
      entry.status =
          status->kind == json::Kind::UInt ? static_cast<int>(std::min<std::uint64_t>(status->uint, 1u << 30)) : -1;
      entry.bundle = text_of(member.value.find("bundle"));
      entry.plist = text_of(member.value.find("plist"));
      store.daemons[member.key] = entry;
    }
  }
  if (const json::Value* jobs = document->find("jobs"); jobs != nullptr && jobs->is_object()) {
    for (Domain domain : {Domain::System, Domain::User}) {
      const json::Value* list = jobs->find(domain_key(domain));
      if (list == nullptr || !list->is_object()) continue;
      for (const json::Member& member : list->members) {
        Job job;
        job.label = member.key;
        if (const json::Value* arguments = member.value.find("ProgramArguments"); arguments && arguments->is_array())
          for (const json::Value& argument : arguments->items)
            if (argument.is_string()) job.program_arguments.push_back(argument.string);
        if (const json::Value* pid = member.value.find("PID"); pid && pid->kind == json::Kind::UInt)
          job.pid = static_cast<pid_t>(pid->uint);
        store.jobs[static_cast<int>(domain)][job.label] = job;
      }
    }
  }
  return store;
}

common::Status save(const std::string& path, const Store& store) {
  nlohmann::ordered_json document = {
      {"daemons", nlohmann::ordered_json::object()},
      {"jobs", {{"system", nlohmann::ordered_json::object()}, {"user", nlohmann::ordered_json::object()}}}};
  for (const auto& [name, entry] : store.daemons)
    document["daemons"][name] = {{"status", entry.status}, {"bundle", entry.bundle}, {"plist", entry.plist}};
  for (Domain domain : {Domain::System, Domain::User}) {
    for (const auto& [label, job] : store.jobs[static_cast<int>(domain)]) {
      nlohmann::ordered_json entry = {{"ProgramArguments", job.program_arguments}};
      if (job.pid) entry["PID"] = *job.pid;
      document["jobs"][domain_key(domain)][label] = entry;
    }
  }
  std::string text = document.dump(2) + "\n";
  std::string temporary = path + ".new";
  // Made anew, never through a link or a file someone else left there.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return common::os_error(errno).context("creating " + temporary);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (written) saved = errno;
    ::unlink(temporary.c_str());
    return common::os_error(saved).context("replacing " + path);
  }
  return {};
}

// How long a change waits for another of this user's processes to finish
// its own (a few milliseconds each) before it fails.
constexpr std::chrono::milliseconds kLockWait{2000};

// The registry's lock, in a folder of its owner's alone beside it: anyone
// who could open the lock could hold it and stall every change.
std::string lock_path(const std::string& path) { return path + ".locks/lock"; }

// Runs `change` on the store under the registry's lock and saves the result;
// `failed` makes the call's error when the lock cannot be had.
template <typename F, typename Failed>
auto locked(const std::string& path, F change, Failed failed) -> decltype(change(std::declval<Store&>())) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  auto lock = file::open_private_lock(lock_path(path), true);
  if (!lock) return failed(std::move(lock).error());
  if (auto taken = file::lock_within(lock->get(), kLockWait); !taken) return failed(std::move(taken).error());
  Store store = load(path);
  // Closing the lock's descriptor releases it.
  return change(store);
}

foundation::Error app_service_error(std::int64_t code, std::string description) {
  return foundation::Error::withDescription(kAppServiceErrorDomain, code, std::move(description));
}

// A change that cannot take the lock fails as the registry would when busy.
foundation::Status busy(const common::Error& error) {
  return app_service_error(1, "The registry is busy: " + common::chain_text(error));
}

common::Status plainly(common::Error error) { return std::move(error).context("locking the registry"); }

}  // namespace

Registry::Registry(std::string path) : path_(std::move(path)) {}

const std::string& Registry::default_path() {
  static const std::string path = TAMSEL_LAUNCHD_REGISTRY_PATH;
  return path;
}

int Registry::daemon_status(const std::string& plist_name) const {
  Store store = load(path_);
  auto it = store.daemons.find(plist_name);
  return it == store.daemons.end() ? kNotRegistered : it->second.status;
}

foundation::Status Registry::register_daemon(const workspace::Bundle* bundle, const std::string& plist_name) {
  // Only a plain file name: the property list must lie in the bundle's own folder.
  bool plain =
      !plist_name.empty() && plist_name.find('/') == std::string::npos && plist_name != "." && plist_name != "..";
  std::string plist = bundle != nullptr ? bundle->pathFor("Contents/Library/LaunchDaemons/" + plist_name) : "";
  if (!plain || bundle == nullptr || !workspace::PropertyList::read(plist).ok())
    return app_service_error(108, "Unable to read plist: " + plist_name);
  return locked(
      path_,
      [&](Store& store) -> foundation::Status {
        store.daemons[plist_name] = {kEnabled, bundle->path(), plist};
        if (auto saved = save(path_, store); !saved)
          return app_service_error(1, "Unable to save the registry: " + common::chain_text(saved.error()));
        return {};
      },
      busy);
}

foundation::Status Registry::unregister_daemon(const std::string& plist_name) {
  return locked(
      path_,
      [&](Store& store) -> foundation::Status {
        auto it = store.daemons.find(plist_name);
        if (it == store.daemons.end() || it->second.status == kNotRegistered)
          return app_service_error(113, "Could not find service \"" + plist_name + "\" in domain for port");
        store.daemons.erase(it);
        if (auto saved = save(path_, store); !saved)
          return app_service_error(1, "Unable to save the registry: " + common::chain_text(saved.error()));
        return {};
      },
      busy);
}

std::optional<Job> Registry::job(Domain domain, const std::string& label) const {
  Store store = load(path_);
  auto& jobs = store.jobs[static_cast<int>(domain)];
  auto it = jobs.find(label);
  if (it == jobs.end()) return std::nullopt;
  return it->second;
}

common::Status Registry::submit_job(Domain domain, const Job& job) {
  return locked(
      path_,
      [&](Store& store) {
        store.jobs[static_cast<int>(domain)][job.label] = job;
        return save(path_, store);
      },
      plainly);
}

common::Status Registry::remove_job(Domain domain, const std::string& label) {
  return locked(
      path_,
      [&](Store& store) -> common::Status {
        if (store.jobs[static_cast<int>(domain)].erase(label) == 0) return common::Error("no job labelled " + label);
        return save(path_, store);
      },
      plainly);
}

}  // namespace launchd
