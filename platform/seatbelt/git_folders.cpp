#include "platform/seatbelt/git_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "common/file/file.hpp"
#include "common/process/process.hpp"
#include "platform/seatbelt/profile.hpp"

extern char** environ;

namespace seatbelt {
namespace {

using sbpl::normal_path;

// The whole query for a root, submodules included: a git that hangs (a
// folder on a stalled network mount) costs the start this much, no more.
constexpr auto kPatience = std::chrono::seconds(10);
// What one answer may hold: an index of about 300,000 files lists in it.
// A few hundred kilobytes of repository can make git print without end (a
// tree that holds the same tree sixteen times, seven deep): the answer is
// cut there, and the query goes on as when git does not answer.
constexpr std::size_t kMaxAnswer = std::size_t{32} << 20;
// The address space of each git process the query starts. A sparse index
// expands, a small object inflates: whatever the repository holds, git
// fails at this size (and the query goes on as when git does not answer)
// rather than fill the machine's memory. An index of about 200,000 files
// is read within it; pack files are mapped in windows that fit.
constexpr long long kGitMemory = 64LL << 20;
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

// A program of the system's: not one found through PATH, whose folders may
// include one the command could write (a git of its making would run here,
// outside any sandbox, at the next start). A file root owns and only root
// may change.
std::optional<std::string> system_program(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    struct stat st {};
    if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
        access(candidate, X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// The records of an answer, as views into it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = std::min(text.find(sep, i), text.size());
    out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Whether git, opening `path` to read it while it looks for a repository,
// would wait there: a FIFO no one writes, a device. Absent, a folder (git
// fails to read it) or a regular file it reads at once. A final link git
// follows where `follow` says so (`HEAD` it only reads as a link).
bool would_wait(const std::string& path, bool follow) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) && (!follow || stat(path.c_str(), &st) != 0)) return false;
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool exists_here(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

std::string absolute_from(const std::string& dir, const std::string& p) {
  return normal_path(!p.empty() && p[0] == '/' ? p : dir + "/" + p);
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The file that the include `value`, read in the configuration file
// `file`, names as git resolves it; none where it names a home git has not.
std::optional<std::string> included_file(const std::string& file, std::string value) {
  if (value.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    value = std::string(home) + value.substr(1);
  }
  return absolute_from(dir_of(file), value);
}

std::optional<std::string> ask(const std::string& dir, std::vector<std::string> args,
                               process::Clock::time_point deadline, const std::optional<std::string>& ceiling);

// Whether git, reading the configuration file `file`, would wait on a file
// it includes (at any depth, whatever condition an `includeIf` puts on it):
// an include is opened as the configuration is, a FIFO no one writes holds
// every question asked there. Each file is listed without its includes,
// from `/`, which only root writes; more files than a configuration of the
// user's includes count as a wait, and git is not asked there.
bool includes_would_wait(const std::string& file, process::Clock::time_point deadline, std::set<std::string>& seen) {
  constexpr std::size_t kMaxIncludes = 32;
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !seen.insert(file).second) return false;
  if (seen.size() > kMaxIncludes) return true;
  auto listed =
      ask("/", {"config", "--no-includes", "--file", file, "-z", "--get-regexp", R"(^include(if\..*)?\.path$)"},
          deadline, std::string("/"));
  if (!listed) return false;
  for (auto record : split(*listed, '\0')) {
    auto nl = record.find('\n');
    if (nl == std::string_view::npos || nl + 1 == record.size()) continue;
    auto target = included_file(file, std::string(record.substr(nl + 1)));
    if (target && (would_wait(*target, true) || includes_would_wait(*target, deadline, seen))) return true;
  }
  return false;
}

// Whether git, taking `dir` for the folder of a repository, would wait on
// one of the files it opens there for the questions asked: `HEAD`, and
// where that is present, `commondir`, and where the folder is a repository,
// its configuration and the files that includes, its index, and what it
// reads before an object.
bool repository_would_wait(const std::string& dir, process::Clock::time_point deadline) {
  if (would_wait(dir + "/HEAD", false)) return true;
  if (!exists_here(dir + "/HEAD")) return false;
  if (would_wait(dir + "/commondir", true)) return true;
  std::string common = dir;
  if (const std::string line = first_line(dir + "/commondir"); !line.empty()) common = absolute_from(dir, line);
  if (!exists_here(common + "/objects") || !exists_here(common + "/refs")) return false;
  for (const char* own : {"config.worktree", "index"})
    if (would_wait(dir + "/" + own, true)) return true;
  for (const char* shared :
       {"config", "shallow", "objects/info/alternates", "objects/info/commit-graph", "objects/pack/multi-pack-index"})
    if (would_wait(common + "/" + shared, true)) return true;
  std::set<std::string> seen;
  for (const std::string& file : {dir + "/config.worktree", common + "/config"})
    if (includes_would_wait(file, deadline, seen)) return true;
  return false;
}

// Where git's search for a repository from `dir` must stop so that it never
// waits on a file someone left on its way up (a FIFO named `HEAD` at the top
// of /tmp, which any local user may make): the first folder, from `dir` up,
// where git would wait, given to git as a ceiling it does not enter. Empty
// where nothing on the way would hold git; none where `dir` itself would,
// and then git is not asked there. A repository at or above such a folder
// holds the user's own git there as well; git is not asked about it.
std::optional<std::string> search_ceiling(const std::string& dir, process::Clock::time_point deadline) {
  char* real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  const std::string start = real;
  std::free(real);
  for (std::string x = start;; x = dir_of(x)) {
    const std::string here = x == "/" ? "" : x;
    // git looks at `.git` first (a folder, or a `gitdir:` file leading to
    // one), then at the folder itself as a bare repository.
    std::vector<std::string> candidates{here + "/.git", x};
    if (const std::string line = first_line(here + "/.git"); line.rfind("gitdir: ", 0) == 0 && line.size() > 8)
      candidates.push_back(absolute_from(x, line.substr(8)));
    for (const auto& c : candidates) {
      if (!repository_would_wait(c, deadline)) continue;
      if (x == start) return std::nullopt;
      return x;
    }
    if (x == "/") return std::string();
  }
}

// git's answer in `dir` (its standard output), or nullopt where it did not
// answer in full, in time and with success. No monitor runs for a query,
// and none of the commands asked runs hooks. Each git runs within its
// memory limit (set by the system's `prlimit`, which then becomes git), and
// reads pack files in windows that fit it.
std::optional<std::string> ask(const std::string& dir, std::vector<std::string> args,
                               process::Clock::time_point deadline, const std::optional<std::string>& ceiling) {
  auto git = system_program({"/usr/bin/git", "/usr/local/bin/git", "/bin/git"});
  auto limit = system_program({"/usr/bin/prlimit", "/bin/prlimit"});
  if (!git || !limit || !ceiling) return std::nullopt;
  auto out = process::make_pipe();
  if (!out) return std::nullopt;
  std::vector<std::string> argv{*limit, "--as=" + std::to_string(kGitMemory),
                                "--",   *git,
                                "-c",   "core.fsmonitor=false",
                                "-c",   "core.warnAmbiguousRefs=false",
                                "-c",   "core.packedGitWindowSize=16m",
                                "-c",   "core.packedGitLimit=32m",
                                "-c",   "core.deltaBaseCacheLimit=8m"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto environment = query_environment();
  if (!ceiling->empty()) environment["GIT_CEILING_DIRECTORIES"] = *ceiling;
  auto child =
      process::spawn(process::Command{.argv = argv,
                                      .descriptors = {process::Descriptor::null(STDIN_FILENO),
                                                      process::Descriptor::copy_of(STDOUT_FILENO, out->write.get()),
                                                      process::Descriptor::null(STDERR_FILENO)},
                                      .environment = environment,
                                      .directory = dir,
                                      .new_session = true});
  out->write.reset();
  if (!child) return std::nullopt;
  auto run = process::finish(*child, {}, {}, std::move(out->read), {}, {deadline, kMaxAnswer});
  if (!run || run->overrun != 0 || !run->output_complete || !run->exit.success()) return std::nullopt;
  return std::move(run->output.out);
}

// A commit's name as git prints it (SHA-1 or SHA-256, in hex): nothing
// else is given to git as one.
bool object_name(std::string_view name) {
  return (name.size() == 40 || name.size() == 64) &&
         name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

struct Query {
  process::Clock::time_point deadline;
  std::vector<ConsultedRepository> repositories;
  std::set<std::string> visited;
  std::set<std::string> listed_commits;
  std::size_t submodules = 0;
  // Each folder's way up is looked at once for all the questions asked there.
  std::map<std::string, std::optional<std::string>> ceilings;

  std::optional<std::string> ask(const std::string& dir, std::vector<std::string> args) {
    auto found = ceilings.find(dir);
    if (found == ceilings.end()) found = ceilings.emplace(dir, search_ceiling(dir, deadline)).first;
    return seatbelt::ask(dir, std::move(args), deadline, found->second);
  }

  // What the repository at `index` names.
  void name(std::size_t index, const std::string& path) { repositories[index].named.push_back(path); }

  void folder(const std::string& dir, int depth) {
    if (depth > kMaxDepth || !visited.insert(dir).second) return;
    // Asked on its own: git prints no line for it in a bare repository or
    // inside a repository's folder, which would shift every answer after it.
    auto cdup = ask(dir, {"rev-parse", "--show-cdup"});
    if (!cdup) return;
    // One line each: the repository's folder, its common one, the hooks.
    auto where =
        ask(dir, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir", "--git-path", "hooks"});
    if (!where) return;
    auto lines = split(*where, '\n');
    if (lines.size() < 3) return;
    const std::size_t index = repositories.size();
    repositories.emplace_back();
    for (std::size_t i = 0; i < 2; ++i)
      if (!lines[i].empty()) repositories[index].folders.push_back(absolute_from(dir, std::string(lines[i])));
    if (!lines[2].empty()) name(index, absolute_from(dir, std::string(lines[2])));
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
    repositories[index].top = top;
    config(index, top);
    modules(index, top, depth);
  }

  // Every configuration file git reads there, and every file an include
  // names (absent ones too: made later, git would read them), whatever
  // condition an `includeIf` puts on it: the repository's own, and the
  // user's (global and system), told apart by their scope. Asked at the top
  // of the working tree: git names a file it found on its own way up
  // relative to there, not to the folder it was started in.
  void config(std::size_t index, const std::string& dir) {
    auto listed = ask(dir, {"config", "--list", "--show-origin", "--show-scope", "-z"});
    if (!listed) return;
    auto fields = split(*listed, '\0');
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
      const std::string_view scope = fields[i], origin = fields[i + 1];
      if (origin.rfind("file:", 0) != 0) continue;
      auto& paths = scope == "global" || scope == "system" ? repositories[index].users : repositories[index].named;
      const std::string file = absolute_from(dir, std::string(origin.substr(5)));
      paths.push_back(file);
      const std::string_view entry = fields[i + 2];
      auto nl = entry.find('\n');
      if (nl == std::string_view::npos) continue;
      std::string_view key = entry.substr(0, nl);
      std::string value(entry.substr(nl + 1));
      bool include = key == "include.path" ||
                     (key.rfind("includeif.", 0) == 0 && key.size() > 5 && key.substr(key.size() - 5) == ".path");
      if (!include || value.empty()) continue;
      if (auto target = included_file(file, std::move(value))) paths.push_back(std::move(*target));
    }
  }

  // The submodules the index at the top of the working tree registers
  // (mode 160000): all of the repository's, wherever in it the root lies,
  // since the user's `git status` there recurses into each of them. A
  // sparse index is listed as it is, a folder it leaves out as one entry
  // (mode 040000): expanded, a few hundred bytes of it can stand for
  // millions of files. What such a folder holds is not known without
  // expanding it, so it is kept whole, as a submodule not checked out is:
  // the user's `git sparse-checkout add` brings it in.
  void modules(std::size_t index, const std::string& top, int depth) {
    auto listed = ask(top, {"ls-files", "--stage", "--sparse", "-z"});
    if (!listed) return;
    for (auto record : split(*listed, '\0')) {
      const bool gitlink = record.rfind("160000 ", 0) == 0, sparse = record.rfind("040000 ", 0) == 0;
      if (!gitlink && !sparse) continue;
      auto tab = record.find('\t');
      if (tab == std::string_view::npos) continue;
      std::string rel(record.substr(tab + 1));
      if (sparse) {
        if (!rel.empty() && rel.back() == '/') rel.pop_back();
        if (!inside(top, rel)) continue;
        name(index, normal_path(top + "/" + rel));
        continue;
      }
      // "160000 <commit> <stage>\t<path>": the commit the root records.
      const std::string commit(record.substr(7, std::min(record.find(' ', 7), tab) - 7));
      if (!submodule(index, top, rel, commit, depth)) return;
    }
  }

  // Whether `rel` names a path below `top`.
  static bool inside(const std::string& top, const std::string& rel) {
    if (rel.empty() || rel[0] == '/') return false;
    const std::string sub = normal_path(top + "/" + rel);
    return sub.size() > top.size() && sub.compare(0, top.size() + 1, top + "/") == 0;
  }

  // A submodule registered at `rel` below `top`, recorded at `commit`.
  // Checked out, its `.git` entry is git's way into it: kept, and all the
  // same asked for it. Not checked out (no `.git`), the whole folder is
  // kept, whether or not it exists: nothing of the command's belongs there,
  // and the user's `git submodule update --init --recursive` checks the
  // submodule out around whatever it finds, taking a `.git` at any depth
  // below for a nested submodule that is present. False once too many.
  bool submodule(std::size_t index, const std::string& top, const std::string& rel, const std::string& commit,
                 int depth) {
    if (!inside(top, rel)) return true;
    const std::string sub = normal_path(top + "/" + rel);
    if (++submodules > kMaxSubmodules) return false;
    name(index, sub + "/.git");
    if (!exists_here(sub + "/.git")) {
      name(index, sub);
      return true;
    }
    folder(sub, depth + 1);
    recorded(index, sub, commit, depth + 1);
    return true;
  }

  // The submodules the commit the superproject records for `sub` registers:
  // where the checkout lags behind it (after a `git pull` in the
  // superproject), the user's `git submodule update --recursive` checks that
  // commit out and recurses into each of them, though the submodule's own
  // index does not list them yet. A commit the submodule's repository does
  // not have (not fetched yet) is not listed (see the README's Known gaps).
  void recorded(std::size_t index, const std::string& sub, const std::string& commit, int depth) {
    if (depth > kMaxDepth || !object_name(commit) || !listed_commits.insert(sub + '\0' + commit).second) return;
    auto listed = ask(sub, {"ls-tree", "-r", "-z", "--full-tree", commit});
    if (!listed) return;
    for (auto record : split(*listed, '\0')) {
      // "160000 commit <commit>\t<path>"
      if (record.rfind("160000 commit ", 0) != 0) continue;
      auto tab = record.find('\t');
      if (tab == std::string_view::npos) continue;
      if (!submodule(index, sub, std::string(record.substr(tab + 1)), std::string(record.substr(14, tab - 14)), depth))
        return;
    }
  }
};

}  // namespace

std::string first_line(const std::string& path) {
  auto text = file::read_bounded(path, std::size_t{1} << 20);
  if (!text) return {};
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<ConsultedRepository> git_consulted_repositories(const std::string& root) {
  Query q{process::Clock::now() + kPatience, {}, {}, {}, 0, {}};
  q.folder(normal_path(root), 0);
  return std::move(q.repositories);
}

}  // namespace seatbelt
