#include "platform/seatbelt/git_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "common/file/file.hpp"
#include "common/process/process.hpp"
#include "platform/seatbelt/profile.hpp"

extern char** environ;

namespace seatbelt {
namespace {

using sbpl::normal_path;

// The whole query for a root, submodules included: a git that hangs (a
// folder on a stalled network mount) costs the start this much, no more.
constexpr auto kPatience = std::chrono::seconds(30);
// What one answer may hold (an index is given more, in proportion to it).
// A few hundred kilobytes of repository can make git print without end (a
// tree that holds the same tree sixteen times, seven deep): the answer is
// cut there, and the query goes on as when git does not answer.
constexpr std::size_t kMaxAnswer = std::size_t{32} << 20;
// The address space of each git process the query starts. A sparse index
// expands, a small object inflates: whatever the repository holds, git
// fails at this size rather than fill the machine's memory (and the start
// refuses). Pack files are mapped in windows that fit.
constexpr long long kGitMemory = 64LL << 20;
// Listing an index needs memory, and room for the answer, in proportion to
// the index's size on disk (a user's repository of 240,000 files has an
// index of 25 MB): so much more for each byte of it, up to a ceiling that
// no ordinary repository reaches.
constexpr long long kIndexFactor = 8;
constexpr long long kMaxGitMemory = 1LL << 30;
constexpr std::size_t kMaxIndexAnswer = std::size_t{256} << 20;
constexpr int kMaxDepth = 16;
constexpr std::size_t kMaxSubmodules = 4096;

// The caller's environment without what would point git elsewhere than the
// user's own `git status` in that folder goes (`GIT_DIR`, `GIT_EXEC_PATH`,
// `GIT_CONFIG_GLOBAL`...), and without the prompts and the optional index
// writes a query has no use for. Configuration the environment adds to
// every git of the user's (`GIT_CONFIG_COUNT` and its keys and values,
// `GIT_CONFIG_PARAMETERS`) stays: a hooks folder or an include it names
// is the user's git's as much as one a file names. The query runs outside any sandbox, in
// repositories a command may have made whole (any folder of /tmp), so it
// reaches no remote: listing the sparse index of a partial clone fetches
// the trees it lacks, and a fetch runs what the repository's configuration
// gives its transport (an upload program, an ssh command, an `ext::`
// remote). An empty list of allowed protocols refuses every transport,
// whatever that configuration allows; newer git also fetches nothing.
bool users_configuration(std::string_view name) {
  auto numbered = [&](std::string_view prefix) {
    return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
           name.find_first_not_of("0123456789", prefix.size()) == std::string_view::npos;
  };
  return name == "GIT_CONFIG_COUNT" || name == "GIT_CONFIG_PARAMETERS" || numbered("GIT_CONFIG_KEY_") ||
         numbered("GIT_CONFIG_VALUE_");
}

std::map<std::string, std::string> query_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || (kv.substr(0, 4) == "GIT_" && !users_configuration(kv.substr(0, eq)))) continue;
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

// A path of a configuration value (an include, a hooks folder) with its
// home expanded as git expands it: `~/` the user's home, `~NAME/` that
// user's from the password database, `%(prefix)/` the prefix git was built
// for. None where git could not expand it either (it then refuses the
// configuration, and the start cannot tell what the value will name once
// it can: a user added later).
std::optional<std::string> expanded_path(const std::string& value) {
  if (value.rfind("%(prefix)/", 0) == 0) {
    auto git = system_program({"/usr/bin/git", "/usr/local/bin/git", "/bin/git"});
    if (!git) return std::nullopt;
    return dir_of(dir_of(*git)) + value.substr(9);
  }
  if (value.empty() || value[0] != '~') return value;
  const auto slash = value.find('/');
  const std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : value.substr(slash);
  if (user.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    return std::string(home) + rest;
  }
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::string(found->pw_dir) + rest;
}

// Every place a configuration value naming a path (`value`, read in the
// configuration file `file`, or from the top of a working tree) may lead
// git to: joined as git joins it, where the kernel takes it now, and by the
// letters, where a folder on its way made a link later would lead the
// kernel; and each folder a `..` in it leaves, which, made a link, would
// lead it elsewhere. None where git cannot expand it.
std::optional<std::vector<std::string>> included_files(const std::string& file, const std::string& value) {
  auto expanded = expanded_path(value);
  if (!expanded) return std::nullopt;
  const std::string joined = !expanded->empty() && (*expanded)[0] == '/' ? *expanded : dir_of(file) + "/" + *expanded;
  std::vector<std::string> out{normal_path(joined)};
  if (const std::string kernel = follow_links(joined); kernel != out.front()) out.push_back(kernel);
  std::string before;
  for (auto c : split(joined, '/')) {
    if (c == ".." && !before.empty()) out.push_back(normal_path(before));
    before += "/" + std::string(c);
  }
  return out;
}

std::string realpath_of(const std::string& dir) {
  char* real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return dir;
  std::string out = real;
  std::free(real);
  return out;
}

// The first line of what git wrote on its error stream.
std::string first_error_line(const std::string& err) {
  std::string line = err.substr(0, err.find('\n'));
  if (line.size() > 200) line.resize(200);
  return line;
}

// How git ended, where it ran to its end within its bounds.
struct Answer {
  int code = 0;
  std::string out;
  std::string err;
};

// What one git process may take: its address space and its answer.
struct GitBounds {
  long long memory = kGitMemory;
  std::size_t answer = kMaxAnswer;
};

// A commit's name as git prints it (SHA-1 or SHA-256, in hex): nothing
// else is given to git as one.
bool object_name(std::string_view name) {
  return (name.size() == 40 || name.size() == 64) &&
         name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The query for one root. The first question git cannot answer in full
// (it waits, runs out of time or memory, answers too much, fails) stops it,
// with why and what the user can do: the start then refuses, since what an
// unanswered question would have kept is not known.
struct Query {
  process::Clock::time_point deadline;
  const CommandWrites& command_writes;
  std::vector<ConsultedRepository> repositories;
  std::set<std::string> visited;
  std::set<std::string> listed_commits;
  std::size_t submodules = 0;
  // Each folder's way up is looked at once for all the questions asked there.
  std::map<std::string, std::optional<std::string>> ceilings;
  std::optional<std::string> failure;
  // Folders above a ceiling, asked from as well.
  std::set<std::string> above;

  bool fail(std::string why) {
    if (!failure) failure = std::move(why);
    return false;
  }
  std::nullopt_t stop(std::string why) {
    fail(std::move(why));
    return std::nullopt;
  }

  // git's answer in `dir`, or none (the query stopped) where it did not run
  // to its end in time and within `bounds`. No monitor runs for a query,
  // and none of the commands asked runs hooks. Each git runs within its
  // memory limit (set by the system's `prlimit`, which then becomes git),
  // and reads pack files in windows that fit it.
  std::optional<Answer> run(const std::string& dir, const std::vector<std::string>& args, const std::string& ceiling,
                            const GitBounds& bounds) {
    auto git = system_program({"/usr/bin/git", "/usr/local/bin/git", "/bin/git"});
    auto limit = system_program({"/usr/bin/prlimit", "/bin/prlimit"});
    if (!git) return stop("git is not installed");
    if (!limit) return stop("the system's prlimit (util-linux) is missing: install it and start again");
    auto out = process::make_pipe();
    auto err = process::make_pipe();
    if (!out || !err) return stop(fmt::format("no pipe for git in {}", dir));
    std::vector<std::string> argv{*limit, "--as=" + std::to_string(bounds.memory),
                                  "--",   *git,
                                  "-c",   "core.fsmonitor=false",
                                  "-c",   "core.warnAmbiguousRefs=false",
                                  "-c",   "core.packedGitWindowSize=16m",
                                  "-c",   "core.packedGitLimit=32m",
                                  "-c",   "core.deltaBaseCacheLimit=8m"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto environment = query_environment();
    if (!ceiling.empty()) environment["GIT_CEILING_DIRECTORIES"] = ceiling;
    auto child =
        process::spawn(process::Command{.argv = argv,
                                        .descriptors = {process::Descriptor::null(STDIN_FILENO),
                                                        process::Descriptor::copy_of(STDOUT_FILENO, out->write.get()),
                                                        process::Descriptor::copy_of(STDERR_FILENO, err->write.get())},
                                        .environment = environment,
                                        .directory = dir,
                                        .new_session = true});
    out->write.reset();
    err->write.reset();
    if (!child) return stop(fmt::format("git could not be started in {}", dir));
    auto ran =
        process::finish(*child, {}, {}, std::move(out->read), std::move(err->read), {deadline, bounds.answer + 4096});
    const std::string what = fmt::format("`git {}` in {}", args.front(), dir);
    if (!ran) return stop(fmt::format("{} could not be read: {}", what, common::chain_text(ran.error())));
    if (ran->overrun == ETIMEDOUT)
      return stop(
          fmt::format("{} did not answer within {} seconds (a busy machine, or a file that waits): start again "
                      "when the machine is less busy",
                      what, kPatience.count()));
    if (ran->overrun != 0 || ran->output.out.size() > bounds.answer)
      return stop(fmt::format("{} answered more than {} MiB", what, bounds.answer >> 20));
    if (!ran->output_complete || !ran->exit.code)
      return stop(fmt::format("{} did not answer in full (signal {})", what, ran->exit.signal));
    if (*ran->exit.code != 0 && ran->output.err.find("Out of memory") != std::string::npos)
      return stop(fmt::format("{} needs more than its {} MiB of memory", what, bounds.memory >> 20));
    return Answer{*ran->exit.code, std::move(ran->output.out), std::move(ran->output.err)};
  }

  // An answer of git's that must be a success.
  std::optional<std::string> ask(const std::string& dir, const std::vector<std::string>& args,
                                 const GitBounds& bounds = {}) {
    auto ceiling = ceiling_for(dir);
    if (!ceiling) return std::nullopt;
    auto answer = run(dir, args, *ceiling, bounds);
    if (!answer) return std::nullopt;
    if (answer->code != 0)
      return stop(fmt::format("`git {}` in {} failed ({}): mend the repository and start again", args.front(), dir,
                              first_error_line(answer->err)));
    return std::move(answer->out);
  }

  // Whether the command could take away, or replace, the file at `path`
  // that would hold git: the sandbox lets it, and the folder does (not
  // another user's file in a folder with the sticky bit).
  bool command_may_replace(const std::string& path) {
    const std::string dir = dir_of(path);
    if (!command_writes(path)) return false;
    struct stat file {
    }, folder{};
    if (lstat(path.c_str(), &file) != 0 || stat(dir.c_str(), &folder) != 0) return true;
    return !((folder.st_mode & S_ISVTX) && file.st_uid != geteuid() && folder.st_uid != geteuid());
  }

  // Calls `each` with every file the configuration file `file` includes,
  // at any depth and whatever condition an `includeIf` puts on it (a
  // condition that does not hold now, `onbranch:` another branch, holds
  // after the user's next `git switch`), until `each` returns false. Each
  // file is listed without its includes, from `/`, which only root writes.
  // False where the query stopped.
  bool each_include(const std::string& file, std::set<std::string>& seen,
                    const std::function<bool(const std::string&)>& each) {
    constexpr std::size_t kMaxIncludes = 32;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !seen.insert(file).second) return true;
    if (seen.size() > kMaxIncludes)
      return fail(fmt::format("{} takes git through more than {} configuration files: include fewer and start again",
                              file, kMaxIncludes));
    auto listed = run(
        "/", {"config", "--no-includes", "--file", file, "-z", "--get-regexp", R"(^include(if\..*)?\.path$)"}, "/", {});
    if (!listed) return false;
    // 1: nothing matched.
    if (listed->code == 1) return true;
    if (listed->code != 0)
      return fail(fmt::format("git cannot read {} ({}): mend it and start again", file, first_error_line(listed->err)));
    for (auto record : split(listed->out, '\0')) {
      auto nl = record.find('\n');
      if (nl == std::string_view::npos || nl + 1 == record.size()) continue;
      const std::string value(record.substr(nl + 1));
      auto targets = included_files(file, value);
      if (!targets) return fail(unexpanded(file, value));
      for (const auto& target : *targets) {
        if (!each(target)) return true;
        if (!each_include(target, seen, each)) return false;
      }
    }
    return true;
  }

  // Whether git, reading the configuration file `file`, would wait on a
  // file it includes (an include is opened as the configuration is). Sets
  // `waits` to the file; false where the query stopped.
  bool includes_wait(const std::string& file, std::set<std::string>& seen, std::string& waits) {
    return each_include(file, seen, [&](const std::string& target) {
      if (!waits.empty()) return false;
      if (would_wait(target, true)) waits = target;
      return waits.empty();
    });
  }

  // git's look at `dir` as the folder of a repository: `waits` names the
  // file it would wait on there (`HEAD`, and where that is present,
  // `commondir`, and where the folder is a repository, its configuration
  // and what that includes, its index, and what it reads before an
  // object); `valid` where git takes the folder for a repository and looks
  // no further. False where the query stopped.
  bool look_at(const std::string& dir, std::string& waits, bool& valid) {
    valid = false;
    auto wait_on = [&](const std::string& p, bool follow) {
      if (!would_wait(p, follow)) return false;
      waits = p;
      return true;
    };
    if (wait_on(dir + "/HEAD", false) || !exists_here(dir + "/HEAD")) return true;
    if (wait_on(dir + "/commondir", true)) return true;
    std::string common = dir;
    if (const std::string line = first_line(dir + "/commondir"); !line.empty()) common = absolute_from(dir, line);
    if (!exists_here(common + "/objects") || !exists_here(common + "/refs")) return true;
    valid = true;
    for (const char* own : {"config.worktree", "index"})
      if (wait_on(dir + "/" + own, true)) return true;
    for (const char* shared :
         {"config", "shallow", "objects/info/alternates", "objects/info/commit-graph", "objects/pack/multi-pack-index"})
      if (wait_on(common + "/" + shared, true)) return true;
    std::set<std::string> seen;
    for (const std::string& file : {dir + "/config.worktree", common + "/config"}) {
      if (!includes_wait(file, seen, waits)) return false;
      if (!waits.empty()) return true;
    }
    return true;
  }

  // Where git's search for a repository from `dir` must stop so that it
  // never waits on a file left on its way up, looked at in git's own order
  // (a folder's `.git`, then the folder itself as a bare repository, up to
  // the first repository git takes): none ("") where nothing would hold
  // it. A file that would hold git and that this run's command cannot take
  // away (a FIFO named `HEAD` that another user left at the top of /tmp,
  // one the run keeps read-only) holds the user's own git there as well:
  // that folder is a ceiling git does not enter (where it is `dir` itself,
  // nothing is asked there). The user's git started above it (at the top
  // of a repository that holds the root) never passes that file: git is
  // asked from the folder above it too. One that the command could take
  // away stops the query: the command could remove it, and the user's git
  // would reach what the start never read.
  std::optional<std::string> search_ceiling(const std::string& dir) {
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return stop(fmt::format("{} cannot be resolved", dir));
    const std::string start = real;
    std::free(real);
    for (std::string x = start;; x = dir_of(x)) {
      const std::string here = x == "/" ? "" : x;
      std::vector<std::string> candidates;
      if (const std::string line = first_line(here + "/.git"); line.rfind("gitdir: ", 0) == 0 && line.size() > 8)
        candidates.push_back(absolute_from(x, line.substr(8)));
      else
        candidates.push_back(here + "/.git");
      candidates.push_back(x);
      for (const auto& c : candidates) {
        std::string waits;
        bool valid = false;
        if (!look_at(c, waits, valid)) return std::nullopt;
        if (!waits.empty()) {
          if (command_may_replace(waits))
            return stop(
                fmt::format("{} is no regular file (a FIFO or a device), and git would wait on it: remove "
                            "it and start again",
                            waits));
          if (x != "/") above.insert(dir_of(x));
          return x;
        }
        if (valid) return std::string();
      }
      if (x == "/") return std::string();
    }
  }

  std::optional<std::string> ceiling_for(const std::string& dir) {
    auto found = ceilings.find(dir);
    if (found == ceilings.end()) found = ceilings.emplace(dir, search_ceiling(dir)).first;
    return found->second;
  }

  // What the repository at `index` names.
  void name(std::size_t index, const std::string& path) { repositories[index].named.push_back(path); }

  bool folder(const std::string& dir, int depth) {
    if (depth > kMaxDepth || !visited.insert(dir).second) return true;
    // Asked on its own: git prints no line for it in a bare repository or
    // inside a repository's folder, which would shift every answer after it.
    auto ceiling = ceiling_for(dir);
    if (!ceiling) return false;
    // Held right here: the user's git waits too, and finds nothing.
    if (!ceiling->empty() && *ceiling == realpath_of(dir)) return true;
    auto cdup = run(dir, {"rev-parse", "--show-cdup"}, *ceiling, {});
    if (!cdup) return false;
    if (cdup->code != 0) {
      // No repository here, or one git refuses to the user as well
      // (another user's): the user's own git runs nothing there either.
      if (cdup->err.find("not a git repository") != std::string::npos ||
          cdup->err.find("dubious ownership") != std::string::npos)
        return true;
      return fail(fmt::format("`git rev-parse` in {} failed ({}): mend the repository and start again", dir,
                              first_error_line(cdup->err)));
    }
    // One line each: the repository's folder, its common one, the hooks.
    auto where =
        ask(dir, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir", "--git-path", "hooks"});
    if (!where) return false;
    auto lines = split(*where, '\n');
    if (lines.size() < 3) return fail(fmt::format("`git rev-parse` in {} answered in part", dir));
    const std::size_t index = repositories.size();
    repositories.emplace_back();
    for (std::size_t i = 0; i < 2; ++i)
      if (!lines[i].empty()) repositories[index].folders.push_back(absolute_from(dir, std::string(lines[i])));
    // The top of the working tree. The way up is git's, through the real
    // folders, not the name's; at the top (or where there is no working
    // tree) the folder keeps the spelling it was given.
    const std::string up = cdup->out.substr(0, cdup->out.find('\n'));
    std::string top = dir;
    if (!up.empty()) {
      char* real = realpath(dir.c_str(), nullptr);
      top = absolute_from(real != nullptr ? real : dir, up);
      std::free(real);
    }
    repositories[index].top = top;
    if (!lines[2].empty()) keep_hooks(index, top, absolute_from(dir, std::string(lines[2])));
    return config(index, top) && worktrees(index, top) && modules(index, top, depth);
  }

  // The hooks folder `hooks` of the repository at `index` (`top` the top
  // of its working tree). One in the working tree may hold stubs that run
  // the tracked scripts beside it (`core.hooksPath` `.hooks/_`, a layout
  // hook managers use): the folder that holds it is kept too, unless that
  // is the top itself.
  void keep_hooks(std::size_t index, const std::string& top, const std::string& hooks) {
    name(index, hooks);
    const std::string holder = dir_of(hooks);
    const bool in_repository_folder =
        std::any_of(repositories[index].folders.begin(), repositories[index].folders.end(),
                    [&](const std::string& f) { return holder == f || holder.rfind(f + "/", 0) == 0; });
    if (holder != top && holder.rfind(top + "/", 0) == 0 && !in_repository_folder) name(index, holder);
  }

  // Every hooks folder the included file `file` names, whether or not the
  // include's condition holds now: `onbranch:` another branch holds after
  // the user's next `git switch`, `hasconfig:` after a `git remote add`,
  // and git then runs the hooks there. Relative, a hooks folder is the
  // working tree's. False where the query stopped.
  bool conditional_hooks(std::size_t index, const std::string& top, const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    auto listed = run("/", {"config", "--no-includes", "--file", file, "-z", "--get-all", "core.hooksPath"}, "/", {});
    if (!listed) return false;
    // 1: none there.
    if (listed->code == 1) return true;
    if (listed->code != 0)
      return fail(fmt::format("git cannot read {} ({}): mend it and start again", file, first_error_line(listed->err)));
    for (auto value : split(listed->out, '\0')) {
      if (value.empty()) continue;
      // As an include's path is, from the home folder or the top.
      auto hooks = included_files(top + "/.", std::string(value));
      if (!hooks) return fail(unexpanded(file, std::string(value)));
      for (const auto& h : *hooks) keep_hooks(index, top, h);
    }
    return true;
  }

  // Every configuration file git reads there, and every file an include
  // names (absent ones too: made later, git would read them), whatever
  // condition an `includeIf` puts on it: the repository's own, and the
  // user's (global and system), told apart by their scope. Asked at the top
  // of the working tree: git names a file it found on its own way up
  // relative to there, not to the folder it was started in.
  bool config(std::size_t index, const std::string& dir) {
    auto listed = ask(dir, {"config", "--list", "--show-origin", "--show-scope", "-z"});
    if (!listed) return false;
    auto fields = split(*listed, '\0');
    std::set<std::string> seen;
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
      const std::string_view scope = fields[i], origin = fields[i + 1];
      // What the user's environment adds comes "from the command line":
      // git takes only an include named from `/` or the home folder there.
      const bool from_file = origin.rfind("file:", 0) == 0;
      if (!from_file && scope != "command") continue;
      auto& paths = scope == "global" || scope == "system" || scope == "command" ? repositories[index].users
                                                                                 : repositories[index].named;
      const std::string file = from_file ? absolute_from(dir, std::string(origin.substr(5))) : "/";
      if (from_file) paths.push_back(file);
      const std::string_view entry = fields[i + 2];
      auto nl = entry.find('\n');
      if (nl == std::string_view::npos) continue;
      std::string_view key = entry.substr(0, nl);
      std::string value(entry.substr(nl + 1));
      bool include = key == "include.path" ||
                     (key.rfind("includeif.", 0) == 0 && key.size() > 5 && key.substr(key.size() - 5) == ".path");
      if (!include || value.empty()) continue;
      auto targets = included_files(file, value);
      if (!targets) return fail(unexpanded(file, value));
      for (const auto& target : *targets) {
        paths.push_back(target);
        if (!conditional_hooks(index, dir, target)) return false;
        // What it includes in turn: git lists a file's includes only where
        // its own condition holds now.
        bool answered = true;
        if (!each_include(target, seen,
                          [&](const std::string& nested) {
                            paths.push_back(nested);
                            answered = conditional_hooks(index, dir, nested);
                            return answered;
                          }) ||
            !answered)
          return false;
      }
    }
    // The user's files the environment names in place of `~/.gitconfig`
    // and the system's (which the query does not read): what they include,
    // and the hooks folders all of those name, are the user's as well.
    for (const char* named : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"}) {
      const char* user_file = std::getenv(named);
      if (user_file == nullptr || *user_file != '/') continue;
      bool answered = conditional_hooks(index, dir, user_file);
      if (!answered ||
          !each_include(user_file, seen,
                        [&](const std::string& nested) {
                          repositories[index].users.push_back(nested);
                          answered = conditional_hooks(index, dir, nested);
                          return answered;
                        }) ||
          !answered)
        return false;
    }
    return true;
  }

  // Why the start refuses a path git cannot expand.
  static std::string unexpanded(const std::string& file, const std::string& value) {
    return fmt::format(
        "{} names the path `{}`, whose home git cannot expand (no such user, or no home): mend it and start again",
        file, value);
  }

  // Every repository below `top` that git lists as a worktree of the
  // repository at `index`: the `.git` file at the top of each is git's way
  // back to the repository, kept as a submodule's is. Git is not asked in
  // them (those outside every root are no run's business).
  bool worktrees(std::size_t index, const std::string& top) {
    auto listed = ask(top, {"worktree", "list", "--porcelain", "-z"});
    if (!listed) return false;
    for (auto record : split(*listed, '\0')) {
      if (record.rfind("worktree ", 0) != 0) continue;
      const std::string path = normal_path(std::string(record.substr(9)));
      if (path.empty() || path[0] != '/' || path == top) continue;
      name(index, path + "/.git");
    }
    return true;
  }

  // The bounds for listing the index of the repository at `index`: in
  // proportion to its size on disk.
  GitBounds index_bounds(std::size_t index) {
    GitBounds bounds;
    if (repositories[index].folders.empty()) return bounds;
    struct stat st {};
    if (stat((repositories[index].folders.front() + "/index").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return bounds;
    const long long size = st.st_size;
    bounds.memory = std::min(kMaxGitMemory, kGitMemory + kIndexFactor * size);
    bounds.answer =
        std::min(kMaxIndexAnswer, kMaxAnswer + static_cast<std::size_t>(kIndexFactor) * static_cast<std::size_t>(size));
    return bounds;
  }

  // The submodules the index at the top of the working tree registers
  // (mode 160000): all of the repository's, wherever in it the root lies,
  // since the user's `git status` there recurses into each of them. A
  // sparse index is listed as it is, a folder it leaves out as one entry
  // (mode 040000): expanded, a few hundred bytes of it can stand for
  // millions of files. What such a folder holds is not known without
  // expanding it, so it is kept whole, as a submodule not checked out is:
  // the user's `git sparse-checkout add` brings it in.
  bool modules(std::size_t index, const std::string& top, int depth) {
    auto listed = ask(top, {"ls-files", "--stage", "--sparse", "-z"}, index_bounds(index));
    if (!listed) return false;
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
      if (!submodule(index, top, rel, commit, depth)) return false;
    }
    return true;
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
  // below for a nested submodule that is present. False where the query
  // stopped (too many of them among others).
  bool submodule(std::size_t index, const std::string& top, const std::string& rel, const std::string& commit,
                 int depth) {
    if (!inside(top, rel)) return true;
    const std::string sub = normal_path(top + "/" + rel);
    if (++submodules > kMaxSubmodules)
      return fail(
          fmt::format("{} registers more than {} submodules, more than the sandbox looks at", top, kMaxSubmodules));
    name(index, sub + "/.git");
    if (!exists_here(sub + "/.git")) {
      name(index, sub);
      return true;
    }
    return folder(sub, depth + 1) && recorded(index, sub, commit, depth + 1);
  }

  // The submodules the commit the superproject records for `sub` registers:
  // where the checkout lags behind it (after a `git pull` in the
  // superproject), the user's `git submodule update --recursive` checks that
  // commit out and recurses into each of them, though the submodule's own
  // index does not list them yet. A commit the submodule's repository does
  // not have (not fetched yet) is not listed (see the README's Known gaps).
  bool recorded(std::size_t index, const std::string& sub, const std::string& commit, int depth) {
    if (depth > kMaxDepth || !object_name(commit) || !listed_commits.insert(sub + '\0' + commit).second) return true;
    auto ceiling = ceiling_for(sub);
    if (!ceiling) return false;
    auto listed = run(sub, {"ls-tree", "-r", "-z", "--full-tree", commit}, *ceiling, {});
    if (!listed) return false;
    if (listed->code != 0) {
      if (listed->err.find("not a tree object") != std::string::npos ||
          listed->err.find("Not a valid object name") != std::string::npos)
        return true;
      return fail(fmt::format("`git ls-tree` in {} failed ({}): mend the repository and start again", sub,
                              first_error_line(listed->err)));
    }
    for (auto record : split(listed->out, '\0')) {
      // "160000 commit <commit>\t<path>"
      if (record.rfind("160000 commit ", 0) != 0) continue;
      auto tab = record.find('\t');
      if (tab == std::string_view::npos) continue;
      if (!submodule(index, sub, std::string(record.substr(tab + 1)), std::string(record.substr(14, tab - 14)), depth))
        return false;
    }
    return true;
  }
};

}  // namespace

std::string follow_links(const std::string& path,
                         const std::function<void(const std::string& link, const std::string& followed,
                                                  const std::vector<std::string>& left)>& on_link) {
  std::vector<std::string> left;  // in reverse: the next one last
  for (auto c : split(path, '/'))
    if (!c.empty()) left.emplace_back(c);
  std::reverse(left.begin(), left.end());
  std::string done;  // with no link left in it ("" is "/")
  constexpr int kMaxHops = 40;
  for (int hops = 0; !left.empty();) {
    std::string c = std::move(left.back());
    left.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      done = done.substr(0, done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
      continue;
    }
    std::string here = done + "/" + c;
    struct stat st {};
    char target[PATH_MAX];
    ssize_t n = -1;
    if (hops < kMaxHops && lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      n = readlink(here.c_str(), target, sizeof target);
    if (n <= 0) {
      done = std::move(here);
      continue;
    }
    ++hops;
    if (target[0] == '/') done.clear();
    auto more = split(std::string_view(target, static_cast<std::size_t>(n)), '/');
    for (auto it = more.rbegin(); it != more.rend(); ++it)
      if (!it->empty()) left.emplace_back(*it);
    if (on_link) on_link(here, done, left);
  }
  return done.empty() ? "/" : done;
}

std::vector<std::string> user_configuration_files() {
  std::vector<std::string> files;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') files.push_back(normal_path(std::string(home) + "/.gitconfig"));
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/')
    files.push_back(normal_path(std::string(xdg) + "/git/config"));
  else if (home != nullptr && *home == '/')
    files.push_back(normal_path(std::string(home) + "/.config/git/config"));
  // Where the user's environment names others instead, the user's git reads
  // those (the query itself, which drops every `GIT_` variable, does not).
  for (const char* named : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"})
    if (const char* file = std::getenv(named); file != nullptr && *file == '/') files.push_back(normal_path(file));
  return files;
}

common::Result<std::vector<std::string>> user_configuration_paths() {
  std::vector<std::string> out = user_configuration_files();
  if (!system_program({"/usr/bin/git", "/usr/local/bin/git", "/bin/git"})) return out;
  const CommandWrites none = [](const std::string&) { return false; };
  Query q{process::Clock::now() + kPatience, none, {}, {}, {}, 0, {}, {}, {}};
  std::set<std::string> seen;
  for (const auto& file : user_configuration_files())
    if (!q.each_include(file, seen, [&](const std::string& included) {
          out.push_back(included);
          return true;
        }))
      return common::Error(fmt::format("the sandbox cannot tell which files git reads for {}: {}", file,
                                       q.failure.value_or("git did not answer")));
  return out;
}

std::string first_line(const std::string& path) {
  auto text = file::read_bounded(path, std::size_t{1} << 20);
  if (!text) return {};
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {

bool names_git(std::string_view name) {
  return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
         (name[3] | 0x20) == 't';
}

struct Walk {
  FoundRepositories found;
  std::size_t entries = 0;
  std::optional<std::string> failure;

  // A folder that cannot be opened or read to its end is not known to hold
  // no repository: a command may take the permission off a folder of its
  // workspace and give it back in the next run, once nothing there is kept.
  void unread(const std::string& path, int error) {
    if (failure) return;
    failure = fmt::format(
        "the sandbox cannot read {} ({}) to find the repositories in it: give the folder its read permission "
        "back and start again",
        path, std::strerror(error));
  }

  // `fd` (owned) is the folder `path`, at `depth` below the root.
  void folder(int fd, const std::string& path, int depth) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      unread(path, errno);
      close(fd);
      return;
    }
    std::vector<std::string> below;
    for (;;) {
      errno = 0;
      dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0) unread(path, errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > kMaxWalkedEntries) {
        failure = fmt::format(
            "{} holds more than {} files and folders, more than the sandbox looks through for "
            "repositories: choose a smaller writable folder and start again",
            path, kMaxWalkedEntries);
        break;
      }
      const std::string p = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
      if (names_git(name)) {
        found.dot_gits.push_back(p);
        continue;
      }
      if (name == "HEAD") found.heads.push_back(p);
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone meanwhile
          unread(p, errno);
          break;
        }
        dir = S_ISDIR(st.st_mode);
      }
      if (dir) below.emplace_back(name);
    }
    for (const auto& name : below) {
      if (failure) break;
      if (depth + 1 > kMaxWalkedDepth) {
        failure = fmt::format(
            "{} holds folders more than {} deep, more than the sandbox looks through for "
            "repositories: choose a smaller writable folder and start again",
            path, kMaxWalkedDepth);
        break;
      }
      const std::string p = path == "/" ? "/" + name : path + "/" + name;
      const int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        folder(sub, p, depth + 1);
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {  // not gone or replaced meanwhile
        unread(p, errno);
      }
    }
    closedir(d);
  }
};

}  // namespace

common::Result<FoundRepositories> repositories_below(const std::string& root) {
  Walk w;
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR) w.unread(normal_path(root), errno);
  if (fd >= 0) w.folder(fd, normal_path(root), 0);
  if (w.failure) return common::Error(*w.failure);
  return std::move(w.found);
}

common::Result<std::vector<ConsultedRepository>> git_consulted_repositories(const std::string& root,
                                                                            const CommandWrites& command_writes) {
  // Without git there is no `git status` to run what a command leaves:
  // what the hand-derived rules keep is kept.
  if (!system_program({"/usr/bin/git", "/usr/local/bin/git", "/bin/git"})) return std::vector<ConsultedRepository>{};
  Query q{process::Clock::now() + kPatience, command_writes, {}, {}, {}, 0, {}, {}, {}};
  // A root not made yet is asked about from the nearest folder above it
  // that exists: the user's git in it, once the command has made it, finds
  // what git finds from there.
  std::string dir = normal_path(root);
  struct stat st {};
  while (dir != "/" && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) dir = dir_of(dir);
  bool done = q.folder(dir, 0);
  // Each folder above a ceiling, until no new one comes.
  for (std::set<std::string> asked; done;) {
    auto next = std::find_if(q.above.begin(), q.above.end(), [&](const std::string& a) { return !asked.count(a); });
    if (next == q.above.end()) break;
    const std::string a = *next;
    asked.insert(a);
    done = q.folder(a, 0);
  }
  // A root that is a bare repository by its own `HEAD` (a command may have
  // made one at the top of a root with no repository of its own) hides the
  // repository above it from the query, not from the user's `git status`
  // at that repository's top: that one is asked for as well.
  if (done && dir != "/" &&
      std::any_of(q.repositories.begin(), q.repositories.end(), [&](const ConsultedRepository& r) {
        return std::find(r.folders.begin(), r.folders.end(), dir) != r.folders.end();
      }))
    done = q.folder(dir_of(dir), 0);
  if (!done)
    return common::Error(fmt::format("the sandbox cannot tell which files git would run for {}: {}", dir,
                                     q.failure.value_or("git did not answer")));
  return std::move(q.repositories);
}

}  // namespace seatbelt
