#include "platform/seatbelt/git_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "common/process/process.hpp"
#include "platform/seatbelt/profile.hpp"

extern char** environ;

namespace seatbelt {
namespace {

using sbpl::normal_path;

// The whole query for a root, submodules included: a git that hangs (a
// folder on a stalled network mount) costs the start this much, no more.
constexpr auto kPatience = std::chrono::seconds(10);
// An index of a few hundred thousand files lists in well under this.
constexpr std::size_t kMaxAnswer = std::size_t{256} << 20;
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxSubmodules = 4096;

// The caller's environment without what would point git elsewhere than the
// user's own `git status` in that folder goes (`GIT_DIR`, `GIT_CONFIG_*`,
// `GIT_EXEC_PATH`...), and without the prompts and the optional index
// writes a query has no use for. The query runs outside any sandbox, in
// repositories a command may have made whole (any folder of /tmp), so it
// reaches no remote: listing the sparse index of a partial clone fetches
// the trees it lacks, and a fetch runs what the repository's configuration
// gives its transport (an upload program, an ssh command, an `ext::`
// remote). An empty list of allowed protocols refuses every transport,
// whatever that configuration allows; newer git also fetches nothing.
std::map<std::string, std::string> query_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || kv.substr(0, 4) == "GIT_") continue;
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  env["GIT_ALLOW_PROTOCOL"] = "";
  env["GIT_NO_LAZY_FETCH"] = "1";
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["GIT_PAGER"] = "cat";
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["LC_ALL"] = "C";
  return env;
}

// The system's git: not one found through PATH, whose folders may include
// one the command could write (a git of its making would run here, outside
// any sandbox, at the next start). A file root owns and only root may change.
std::optional<std::string> system_git() {
  for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"}) {
    struct stat st {};
    if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
        access(candidate, X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// git's answer in `dir` (its standard output), or nullopt where it did not
// answer in full, in time and with success. No monitor runs for a query,
// and none of the commands asked runs hooks.
std::optional<std::string> ask(const std::string& dir, std::vector<std::string> args,
                               process::Clock::time_point deadline) {
  auto git = system_git();
  if (!git) return std::nullopt;
  auto out = process::make_pipe();
  if (!out) return std::nullopt;
  std::vector<std::string> argv{*git, "-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child =
      process::spawn(process::Command{.argv = argv,
                                      .descriptors = {process::Descriptor::null(STDIN_FILENO),
                                                      process::Descriptor::copy_of(STDOUT_FILENO, out->write.get()),
                                                      process::Descriptor::null(STDERR_FILENO)},
                                      .environment = query_environment(),
                                      .directory = dir,
                                      .new_session = true});
  out->write.reset();
  if (!child) return std::nullopt;
  auto run = process::finish(*child, {}, {}, std::move(out->read), {}, {deadline, kMaxAnswer});
  if (!run || run->overrun != 0 || !run->output_complete || !run->exit.success()) return std::nullopt;
  return std::move(run->output.out);
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = std::min(text.find(sep, i), text.size());
    out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string absolute_from(const std::string& dir, const std::string& p) {
  return normal_path(!p.empty() && p[0] == '/' ? p : dir + "/" + p);
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool exists_here(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// A commit's name as git prints it (SHA-1 or SHA-256, in hex): nothing
// else is given to git as one.
bool object_name(std::string_view name) {
  return (name.size() == 40 || name.size() == 64) &&
         name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct Query {
  process::Clock::time_point deadline;
  std::set<std::string> out;
  std::set<std::string> visited;
  std::set<std::string> listed_commits;
  std::size_t submodules = 0;
  bool answered = false;

  void folder(const std::string& dir, int depth) {
    if (depth > kMaxDepth || !visited.insert(dir).second) return;
    // Asked on its own: git prints no line for it in a bare repository or
    // inside a repository's folder, which would shift every answer after it.
    auto cdup = ask(dir, {"rev-parse", "--show-cdup"}, deadline);
    if (!cdup) return;
    auto where = ask(
        dir, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir", "--git-path", "hooks"}, deadline);
    if (!where) return;
    answered = true;
    for (const auto& line : split(*where, '\n'))
      if (!line.empty()) out.insert(absolute_from(dir, line));
    // The top of the working tree. The way up is git's, through the real
    // folders, not the name's; at the top (or where there is no working
    // tree) the folder keeps the spelling it was given.
    const std::string up = cdup->substr(0, cdup->find('\n'));
    std::string top = dir;
    if (!up.empty()) {
      char* real = realpath(dir.c_str(), nullptr);
      top = absolute_from(real != nullptr ? real : dir, up);
      std::free(real);
    }
    config(top);
    modules(top, depth);
  }

  // Every configuration file git reads there, and every file an include
  // names (absent ones too: made later, git would read them), whatever
  // condition an `includeIf` puts on it. Asked at the top of the working
  // tree: git names a file it found on its own way up relative to there,
  // not to the folder it was started in.
  void config(const std::string& dir) {
    auto listed = ask(dir, {"config", "--list", "--show-origin", "-z"}, deadline);
    if (!listed) return;
    auto fields = split(*listed, '\0');
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      const std::string& origin = fields[i];
      if (origin.rfind("file:", 0) != 0) continue;
      const std::string file = absolute_from(dir, origin.substr(5));
      out.insert(file);
      const std::string& entry = fields[i + 1];
      auto nl = entry.find('\n');
      if (nl == std::string::npos) continue;
      std::string key = entry.substr(0, nl), value = entry.substr(nl + 1);
      bool include = key == "include.path" ||
                     (key.rfind("includeif.", 0) == 0 && key.size() > 5 && key.substr(key.size() - 5) == ".path");
      if (!include || value.empty()) continue;
      if (value.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home != '/') continue;
        value = std::string(home) + value.substr(1);
      }
      out.insert(absolute_from(dir_of(file), value));
    }
  }

  // The submodules the index at the top of the working tree registers
  // (mode 160000): all of the repository's, wherever in it the root lies,
  // since the user's `git status` there recurses into each of them.
  void modules(const std::string& top, int depth) {
    auto listed = ask(top, {"ls-files", "--stage", "-z"}, deadline);
    if (!listed) return;
    for (const auto& record : split(*listed, '\0')) {
      if (record.rfind("160000 ", 0) != 0) continue;
      auto tab = record.find('\t');
      if (tab == std::string::npos) continue;
      // "160000 <commit> <stage>\t<path>": the commit the root records.
      const std::string commit = record.substr(7, std::min(record.find(' ', 7), tab) - 7);
      if (!submodule(top, record.substr(tab + 1), commit, depth)) return;
    }
  }

  // A submodule registered at `rel` below `top`, recorded at `commit`.
  // Checked out, its `.git` entry is git's way into it: kept, and all the
  // same asked for it. Not checked out (no `.git`), the whole folder is
  // kept, whether or not it exists: nothing of the command's belongs there,
  // and the user's `git submodule update --init --recursive` checks the
  // submodule out around whatever it finds, taking a `.git` at any depth
  // below for a nested submodule that is present. False once too many.
  bool submodule(const std::string& top, const std::string& rel, const std::string& commit, int depth) {
    if (rel.empty() || rel[0] == '/') return true;
    const std::string sub = normal_path(top + "/" + rel);
    if (sub.size() <= top.size() || sub.compare(0, top.size() + 1, top + "/") != 0) return true;
    if (++submodules > kMaxSubmodules) return false;
    out.insert(sub + "/.git");
    if (!exists_here(sub + "/.git")) {
      out.insert(sub);
      return true;
    }
    folder(sub, depth + 1);
    recorded(sub, commit, depth + 1);
    return true;
  }

  // The submodules the commit the superproject records for `sub` registers:
  // where the checkout lags behind it (after a `git pull` in the
  // superproject), the user's `git submodule update --recursive` checks that
  // commit out and recurses into each of them, though the submodule's own
  // index does not list them yet. A commit the submodule's repository does
  // not have (not fetched yet) is not listed (see the README's Known gaps).
  void recorded(const std::string& sub, const std::string& commit, int depth) {
    if (depth > kMaxDepth || !object_name(commit) || !listed_commits.insert(sub + '\0' + commit).second) return;
    auto listed = ask(sub, {"ls-tree", "-r", "-z", "--full-tree", commit}, deadline);
    if (!listed) return;
    for (const auto& record : split(*listed, '\0')) {
      // "160000 commit <commit>\t<path>"
      if (record.rfind("160000 commit ", 0) != 0) continue;
      auto tab = record.find('\t');
      if (tab == std::string::npos) continue;
      if (!submodule(sub, record.substr(tab + 1), record.substr(14, tab - 14), depth)) return;
    }
  }
};

}  // namespace

std::vector<std::string> git_consulted_paths(const std::string& root) {
  Query q{process::Clock::now() + kPatience, {}, {}, {}, 0, false};
  q.folder(normal_path(root), 0);
  return {q.out.begin(), q.out.end()};
}

}  // namespace seatbelt
