#include "platform/seatbelt/translate.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/seatbelt/git_folders.hpp"

namespace seatbelt {
namespace {

using sbpl::Decision;
using sbpl::Filter;
using sbpl::normal_path;
using FilterKind = sbpl::Filter::Kind;

bool has_op(const sbpl::Rule& r, std::initializer_list<std::string_view> ops) {
  for (const auto& o : r.operations)
    for (auto want : ops)
      if (o == want) return true;
  return false;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

bool starts_with_path(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// "^/w/\.quillet(/.*)?$" -> "/w/.quillet": a protected entry under a root.
std::optional<std::string> protected_entry(const std::string& regex) {
  const std::string tail = "(/.*)?$";
  if (regex.size() < 2 + tail.size() || regex[0] != '^' ||
      regex.compare(regex.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < regex.size() - tail.size(); ++i) {
    char c = regex[i];
    if (c == '\\' && i + 1 < regex.size() - tail.size()) {
      out += regex[++i];
    } else if (std::string_view("[](){}*+?|.^$").find(c) != std::string_view::npos) {
      return std::nullopt;  // not a plain path
    } else {
      out += c;
    }
  }
  return out;
}

std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The directory a regular expression can only match below: its literal
// prefix up to the last "/".
std::string literal_directory(const std::string& regex) {
  std::string lit;
  for (std::size_t i = regex[0] == '^' ? 1 : 0; i < regex.size(); ++i) {
    char c = regex[i];
    if (c == '\\' && i + 1 < regex.size()) {
      lit += regex[++i];
      continue;
    }
    if (std::string_view("[](){}*+?|.^$").find(c) != std::string_view::npos) break;
    lit += c;
  }
  return parent_dir(lit);
}

constexpr std::size_t kMaxMatchWalk = 200000;

// Every existing path that a deny-read pattern matches, found by walking its
// literal directory. A matching directory covers what is below it.
common::Status collect_matches(const RE2& re, const std::string& dir, std::vector<std::string>& out,
                               std::size_t& walked) {
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::pair<std::string, bool>> children;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++walked > kMaxMatchWalk) {
      closedir(d);
      return common::Error(
          fmt::format("a deny-read pattern would need more than {} paths examined below {}; refusing to run without it",
                      kMaxMatchWalk, dir));
    }
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    children.emplace_back(path, e->d_type == DT_DIR);
  }
  closedir(d);
  for (const auto& [path, dir_entry] : children) {
    if (RE2::FullMatch(path, re)) {
      out.push_back(path);
      continue;
    }
    if (dir_entry) {
      if (auto s = collect_matches(re, path, out, walked); !s) return s;
    }
  }
  return {};
}

// A rule about unix-domain sockets only: (socket-domain AF_UNIX).
bool only_unix_domain(const sbpl::Rule& r) {
  return !r.filters.empty() && std::all_of(r.filters.begin(), r.filters.end(), [](const auto& f) {
    return f->kind == FilterKind::SocketDomain && f->text == "AF_UNIX";
  });
}

// Whether a rule for a network operation can match a socket's path.
bool reaches_paths(const sbpl::Rule& r) {
  if (r.filters.empty()) return true;
  return std::any_of(r.filters.begin(), r.filters.end(),
                     [](const auto& f) { return !(f->kind == FilterKind::Network && f->family != "unix-socket"); });
}

bool covers(const sbpl::Rule& r, std::string_view op) {
  return std::any_of(r.operations.begin(), r.operations.end(),
                     [&](const std::string& o) { return sbpl::operation_covers(o, op); });
}

// Every socket path allowed: the last rule for the operation allows it
// without a filter (or for any unix socket), or none does and the default allows.
bool allows_every_path(const sbpl::Profile& p, std::string_view op) {
  const auto& rules = p.rules();
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (!covers(*it, op)) continue;
    if (it->decision != Decision::Allow) return false;
    if (it->filters.empty()) return true;
    return std::any_of(it->filters.begin(), it->filters.end(), [](const auto& f) {
      return f->kind == FilterKind::Network && f->family == "unix-socket" && f->children.empty();
    });
  }
  return p.default_decision() == Decision::Allow;
}

bool allows_some_path(const sbpl::Profile& p, std::string_view op) {
  if (p.default_decision() == Decision::Allow) return true;
  return std::any_of(p.rules().begin(), p.rules().end(), [&](const sbpl::Rule& r) {
    return r.decision == Decision::Allow && covers(r, op) && reaches_paths(r);
  });
}

// Unix-domain sockets by path, as the profile decides them: where every path
// is allowed nothing is watched; where none is and sockets may not be
// created, none that could address a path is; otherwise the supervisor
// decides each path.
void plan_unix_sockets(const sbpl::Profile& p, ConfinementPlan::Supervision& s) {
  const bool connect_all = allows_every_path(p, "network-outbound");
  const bool bind_all = allows_every_path(p, "network-bind");
  if (p.decide("system-socket", "AF_UNIX") == Decision::Deny && !allows_some_path(p, "network-outbound") &&
      !allows_some_path(p, "network-bind")) {
    s.unix_refused = true;
    return;
  }
  s.unix_connect = !connect_all;
  s.unix_bind = !bind_all;
}

// ---- names the supervisor need not decide ----------------------------------
//
// A creation or removal is decided on the real path of its directory and its
// last name. Where the profile can refuse only (a) given last names (literal
// paths, and the entries a writable root excludes) and (b) whatever lies
// below an excluded entry, a call on any other last name is refused by the
// profile only below an excluded entry; and nothing can be below one: an
// entry that exists at the start is a read-only mount (the kernel refuses
// what is made or removed in it), and one that does not can appear only by
// a call that makes that very name, which is decided, as long as the
// directories above it stay where they are (mount points, or out of the
// command's reach). Then the other names need no decision. Any rule of
// another shape keeps every name decided.

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names a writable root protects whether or not they exist: version
// control's and the agent tools' metadata. Only these are made for a run
// where absent (an empty directory there is what those tools pass over).
bool is_metadata_name(std::string_view name) { return name == ".git" || name == ".agents" || name == ".quillet"; }

// Every spelling of the names that make a repository of their folder, as
// a filesystem that folds case reads `.git` too.
std::vector<std::string> repository_names() {
  std::vector<std::string> out{"HEAD"};
  for (int bits = 0; bits < 8; ++bits) {
    std::string name = ".git";
    for (int i = 0; i < 3; ++i)
      if (bits & (1 << i)) name[1 + i] = static_cast<char>(name[1 + i] - 'a' + 'A');
    out.push_back(name);
  }
  return out;
}

bool never_matches(const Filter& f) {
  if (f.kind == FilterKind::Extension) return true;  // no extension is ever issued
  return f.kind == FilterKind::RequireAll &&
         std::any_of(f.children.begin(), f.children.end(), [](const auto& c) { return never_matches(*c); });
}

// The path a filter names when it is a literal path, a subpath, or a
// regular expression for an entry and what lies below it.
std::optional<std::string> filter_path(const Filter& f) {
  if (f.kind == FilterKind::Literal || f.kind == FilterKind::Subpath) return normal_path(f.text);
  if (f.kind == FilterKind::Regex)
    if (auto p = protected_entry(f.text)) return normal_path(*p);
  return std::nullopt;
}

struct QuickNames {
  bool ok = true;
  std::set<std::string> names;     // last names that stay decided
  std::vector<std::string> roots;  // trees the profile allows whole (but for their exclusions)
  std::set<std::string> excluded;  // entries excluded from those trees
  std::set<std::string> fixed;     // directories that must stay where they are
  std::set<std::string> refused;   // paths a deny rule names one by one
};

// A deny rule's literal path, or literal path of some file type: it names
// one path, whose last name stays decided.
bool one_path(const Filter& f, QuickNames& q) {
  if (f.kind == FilterKind::Literal) {
    q.names.insert(last_component(normal_path(f.text)));
    q.refused.insert(normal_path(f.text));
    return true;
  }
  if (f.kind != FilterKind::RequireAll) return false;
  std::vector<std::string> paths;
  for (const auto& c : f.children) {
    if (c->kind == FilterKind::Literal)
      paths.push_back(normal_path(c->text));
    else if (c->kind != FilterKind::VnodeType)
      return false;
  }
  if (paths.empty()) return false;
  for (const auto& p : paths) {
    q.names.insert(last_component(p));
    q.refused.insert(p);
  }
  return true;
}

// An allow rule's filter: only what it allows for certain counts. A filter of
// another shape allows something more, which refuses nothing.
void allow_filter(const Filter& f, QuickNames& q) {
  if (never_matches(f)) return;
  if (f.kind == FilterKind::Regex && f.text == "^/") {
    q.roots.push_back("/");
    return;
  }
  if (f.kind == FilterKind::Subpath || f.kind == FilterKind::Regex) {
    if (auto p = filter_path(f)) q.roots.push_back(*p);
    return;
  }
  if (f.kind != FilterKind::RequireAll) return;
  // A tree and the entries excluded from it.
  std::optional<std::string> root;
  std::vector<std::string> excluded;
  for (const auto& c : f.children) {
    if (c->kind == FilterKind::Subpath && !root) {
      root = normal_path(c->text);
    } else if (c->kind == FilterKind::RequireNot && !c->children.empty()) {
      if (auto x = filter_path(*c->children.front()))
        excluded.push_back(*x);
      else
        return;
    } else {
      return;
    }
  }
  if (!root) return;
  for (const auto& x : excluded) {
    if (starts_with_path(*root, x)) return;  // the tree itself is excluded: nothing allowed
  }
  for (const auto& x : excluded) {
    if (!starts_with_path(x, *root)) continue;
    q.names.insert(last_component(x));
    q.excluded.insert(x);
    // The directories from the root down to the entry's own: while none of
    // them moves, the entry's path can be made only by making its name.
    for (std::string d = parent_dir(x);; d = parent_dir(d)) {
      q.fixed.insert(d);
      if (d == *root || d == "/") break;
    }
  }
  q.roots.push_back(*root);
}

bool writable_in(const ConfinementPlan& plan, const std::string& path) {
  if (plan.full_write) return true;
  return std::any_of(plan.write_trees.begin(), plan.write_trees.end(),
                     [&](const auto& t) { return starts_with_path(path, t.root); });
}

QuickNames quick_names(const sbpl::Profile& p, const ConfinementPlan& plan, std::string_view op) {
  QuickNames q;
  if (p.default_decision() == Decision::Allow) q.roots.push_back("/");
  for (const auto& r : p.rules()) {
    if (!covers(r, op)) continue;
    if (r.decision == Decision::Allow) {
      if (r.filters.empty()) q.roots.push_back("/");
      for (const auto& f : r.filters) allow_filter(*f, q);
    } else {
      if (r.filters.empty()) q.ok = false;
      for (const auto& f : r.filters)
        if (!never_matches(*f) && !one_path(*f, q)) q.ok = false;
    }
    if (!q.ok) return q;
  }
  // Every tree the kernel lets the command write in must be one the profile
  // allows whole, or a name made there would be refused by the profile alone.
  auto writable = [&](const std::string& path) { return writable_in(plan, path); };
  std::vector<std::string> trees;
  for (const auto& t : plan.write_trees) trees.push_back(t.root);
  if (plan.full_write) trees.push_back("/");
  for (const auto& t : trees) {
    if (!std::any_of(q.roots.begin(), q.roots.end(), [&](const auto& r) { return starts_with_path(t, r); })) {
      q.ok = false;
      return q;
    }
  }
  // Of the directories that must stay where they are, and those above them,
  // the command could rename or remove only one whose parent it may write
  // in: each such one must be a mount point.
  std::set<std::string> movable;
  for (const auto& d : q.fixed)
    for (std::string a = d; a != "/"; a = parent_dir(a))
      if (writable(parent_dir(a))) movable.insert(a);
  q.fixed = std::move(movable);
  return q;
}

// Git takes a repository from the working directory upward: a `.git` in a
// folder above a writable root (a directory, or a `gitdir:` file leading
// anywhere), or a `HEAD` that makes the folder itself a repository (a bare
// one, whose `core.worktree` may name the root), serves a root that has no
// `.git` of its own, and the user's next `git status` there runs its
// configuration (`core.fsmonitor`, hooks). So where such a folder lies in
// another writable root (a project in /tmp, all of which the command may
// write), those names are kept like the root's own `.git`, whether the
// folders between exist yet or not. A folder inside a read-only path is
// read-only already.
std::vector<std::string> spellings(const std::string& path, std::string* first_link = nullptr);

// Whether git, looking for a repository from `root`, stops at the root's own
// `.git`: a folder holding `HEAD`, or a `gitdir:` file (or a link to either).
bool own_repository(const std::string& root) {
  const std::string git = root == "/" ? "/.git" : root + "/.git";
  struct stat st {};
  if (stat(git.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return stat((git + "/HEAD").c_str(), &st) == 0;
  return S_ISREG(st.st_mode) && first_line(git).rfind("gitdir: ", 0) == 0;
}

// Whether no repository may be made below the writable root `root`, and
// every one found there at the start is kept: a root whose own `.git` the
// profile keeps (a workspace, a cache), but not the temporary folders
// every run shares, where a repository is anyone's making.
bool keeps_repositories(const ConfinementPlan& plan, const std::string& root) {
  const std::string real = spellings(root).back();
  if (real == "/tmp" || real == "/var/tmp" || real == "/") return false;
  const std::string git = normal_path(root + "/.git");
  return std::find(plan.read_only_overlays.begin(), plan.read_only_overlays.end(), git) !=
         plan.read_only_overlays.end();
}

// `made` gets the names that are made for the run where absent.
std::vector<std::string> repository_names_above_roots(const ConfinementPlan& plan, std::set<std::string>& made) {
  auto writable = [&](const std::string& path) {
    if (!writable_in(plan, path)) return false;
    // Below a read-only entry, only where a writable root inside it holds the path.
    return std::none_of(plan.read_only_overlays.begin(), plan.read_only_overlays.end(), [&](const auto& r) {
      return starts_with_path(path, r) &&
             std::none_of(plan.write_trees.begin(), plan.write_trees.end(), [&](const auto& t) {
               return t.root != r && starts_with_path(t.root, r) && starts_with_path(path, t.root);
             });
    });
  };
  std::set<std::string> out;
  for (const auto& t : plan.write_trees) {
    // Git walks up from the real folder, not from the spelling the root was
    // given in: where a link of the user's lies on the way, the folders above
    // its target are the ones git looks in.
    // A root whose `.git` the profile keeps (a workspace, /tmp, a cache;
    // not a device folder the profile lets the command write).
    const bool protects_git = std::find(plan.read_only_overlays.begin(), plan.read_only_overlays.end(),
                                        t.root + "/.git") != plan.read_only_overlays.end();
    for (const std::string& root : spellings(t.root)) {
      // Every folder on the way up, past one the command cannot write (git
      // walks on through a read-only path to what lies above it).
      bool nested = false;
      for (std::string a = root; a != "/";) {
        a = parent_dir(a);
        if (!writable(a)) continue;
        nested = true;
        for (const char* name : {".git", "HEAD"}) out.insert(a == "/" ? std::string("/") + name : a + "/" + name);
      }
      // Before any of them, git takes the root itself for a bare repository
      // by its `HEAD` (with `objects`, `refs` and a `config` beside it: a
      // `core.pager` or an alias of the command's making runs in the user's
      // next `git log` there), unless the root's own `.git` is a repository
      // (git never looks at the root's `HEAD` then). Where a root has no
      // repository of its own that `HEAD` is kept; absent, it is made for
      // the run like the root's `.git` (an empty folder, which git refuses
      // as a `HEAD`), but only as the root is spelled: where it lies through
      // a link is what the link led to at the plan, and another sandbox's
      // process that swapped the link in for that moment would have it made
      // in a folder outside every root.
      if (root == "/") continue;
      if (nested) out.insert(root + "/HEAD");
      if (protects_git && !own_repository(root)) {
        out.insert(root + "/HEAD");
        if (root == normal_path(t.root)) made.insert(root + "/HEAD");
      }
    }
  }
  return {out.begin(), out.end()};
}

// A kept entry that is a symbolic link (a `.git` linked to a repository
// kept elsewhere) is not mounted over (a mount would follow it), and the
// supervisor sees only the calls that create: its target's files, opened
// without creating, would be the command's to rewrite. Git reads a root's
// repository in more places than its `.git`: the folder a `gitdir:` file
// (a worktree's, a submodule's) names, a `commondir` (a worktree's main
// repository), files of the repository that are links elsewhere (the
// layout of a work folder sharing another's repository), the hooks folder
// and configuration files the configuration names, and the `.git` of each
// submodule the repository registers (the whole folder of one not checked
// out). Whatever of those lies in a writable root
// is kept read-only like the entry itself, and refused by name where
// absent. Git is asked first, while all of it is still the user's; what it
// cannot answer (no git, a repository whose folder is missing) is derived
// here by hand as well. Only the user's own entries lead anywhere: one
// another user made (in /tmp, above a nested root) is refused by git, and
// must not make the user's roots read-only. Nor may any: a writable root,
// or a folder holding one, is never kept, whatever names it, by its
// spelling or through a link on the way to it.
//
// `own_entries` are the profile's own read-only entries: a root's `.git`
// among them, which no run's command with that root writes. A repository
// whose folders, or whose working tree's top, lie elsewhere in a writable
// root (a folder of /tmp, a shared package cache, above a nested root) may
// be a command's making, and what it names counts only inside its own
// folders and the writable root it lies in: never in another root (project
// B's folders, or a workspace nested in /tmp below it).
common::Result<std::vector<std::string>> kept_repository_folders(ConfinementPlan& plan,
                                                                 const std::vector<std::string>& own_entries) {
  // Each path's spellings, looked at once: nothing here changes the folders.
  std::map<std::string, std::vector<std::string>> spelled;
  auto spellings_of = [&](const std::string& p) -> const std::vector<std::string>& {
    auto found = spelled.find(p);
    if (found == spelled.end()) found = spelled.emplace(p, spellings(p)).first;
    return found->second;
  };
  std::vector<std::string> roots, real_roots;
  for (const auto& t : plan.write_trees) {
    auto all = spellings_of(t.root);
    real_roots.push_back(all.back());
    for (auto& s : all) roots.push_back(std::move(s));
  }
  std::vector<std::string> added, git_dirs;
  auto covered = [&](const std::string& p) {
    return std::any_of(plan.read_only_overlays.begin(), plan.read_only_overlays.end(), [&](const auto& r) {
      return starts_with_path(p, r) && std::none_of(roots.begin(), roots.end(), [&](const auto& w) {
               return w != r && starts_with_path(w, r) && starts_with_path(p, w);
             });
    });
  };
  auto keep_one = [&](const std::string& p) {
    if (!writable_in(plan, p) || covered(p)) return;
    // By its spelling and by each place the links on the way lead to now: a
    // mount follows them all.
    for (const auto& s : spellings_of(p))
      if (std::any_of(roots.begin(), roots.end(), [&](const auto& w) { return starts_with_path(w, s); })) return;
    plan.read_only_overlays.push_back(p);
    added.push_back(p);
  };
  // By its spelling and, where it exists, by the place it leads to.
  auto keep = [&](const std::string& p) {
    keep_one(p);
    char real[PATH_MAX];
    if (realpath(p.c_str(), real) != nullptr && p != real) keep_one(real);
  };
  auto keep_git_dir = [&](const std::string& p) {
    keep(p);
    git_dirs.push_back(p);
  };
  auto relative_to = [](const std::string& dir, const std::string& p) {
    return normal_path(!p.empty() && p[0] == '/' ? p : dir + "/" + p);
  };
  // Where the links on the way lead `p` now; where the name `p` itself lies
  // (its folder's real place: a link there is not followed).
  auto place = [&](const std::string& p) { return spellings_of(p).back(); };
  auto location = [&](const std::string& p) {
    return normal_path(spellings_of(parent_dir(p)).back() + "/" + last_component(p));
  };
  // The innermost writable root that holds a real place ("" none).
  auto root_at = [&](const std::string& real) {
    std::string best;
    for (const auto& r : real_roots)
      if (starts_with_path(real, r) && r.size() >= best.size()) best = r;
    return best;
  };
  // Whether no run's command with these roots could have written there:
  // outside every writable root, or inside a root's own `.git`.
  auto users_at = [&](const std::string& real) {
    return !writable_in(plan, real) || std::any_of(own_entries.begin(), own_entries.end(), [&](const auto& e) {
      return last_component(e) == ".git" && (starts_with_path(real, place(e)) || starts_with_path(real, location(e)));
    });
  };
  // Whether `p`, which the file or link `where` names, counts: where that
  // lies no run's command writes, or `p` lies in the same root.
  auto counts = [&](const std::string& p, const std::string& where) {
    const std::string at = location(where);
    return users_at(at) || root_at(place(p)) == root_at(at);
  };
  // /tmp and /var/tmp are every run's roots and never a repository of the
  // user's: what git would find there is a command's making, and its `HEAD`
  // anyone's.
  std::set<std::string> tmps;
  for (const char* t : {"/tmp", "/var/tmp"}) {
    char real[PATH_MAX];
    tmps.insert(realpath(t, real) != nullptr ? real : t);
  }
  // The user's own configuration, read by every `git status` of theirs,
  // present or not: made later, git reads it. (Not where the profile lets
  // the command write everywhere: nothing is kept there.)
  if (!plan.full_write) {
    auto users = user_configuration_paths();
    if (!users) return std::move(users).error();
    for (const auto& p : *users) keep_git_dir(p);
  }
  auto command_writes = [&](const std::string& file) { return writable_in(plan, parent_dir(file)) && !covered(file); };
  // What git reads for every repository below a kept root is the user's,
  // as the root's own is: a folder of the user's clones is a workspace like
  // any other, and the user's `git status` in each runs its configuration.
  // Found by a walk at the start (the command can make no new one there).
  std::vector<std::string> asked;
  for (const auto& t : plan.write_trees) {
    const std::string real = place(t.root);
    if (tmps.count(real) != 0 || !keeps_repositories(plan, t.root)) continue;
    auto found = repositories_below(real);
    if (!found) return std::move(found).error();
    for (const auto& g : found->dot_gits) {
      keep_git_dir(g);
      if (parent_dir(g) != real) asked.push_back(parent_dir(g));
    }
    for (const auto& h : found->heads) {
      keep(h);
      // Beside a `HEAD`, git takes the folder for a bare repository once
      // `objects` and `refs` are there, or in the folder a `commondir`
      // names, whose `config` it then reads: none of them comes or changes
      // while the command runs, whichever would have been made last, so a
      // folder of the user's with a `HEAD` of its own (a document named so)
      // never becomes a repository of the command's.
      const std::string dir = parent_dir(h);
      for (const char* name : {"objects", "refs", "commondir"}) keep(dir + "/" + name);
      if (const std::string common = first_line(dir + "/commondir"); !common.empty())
        for (const char* name : {"objects", "refs"}) keep(relative_to(dir, common) + "/" + name);
      // A bare repository of the user's (with its objects and references).
      if (is_dir(dir + "/objects") && is_dir(dir + "/refs")) asked.push_back(dir);
    }
  }
  std::vector<std::string> folders_asked;
  for (const auto& t : plan.write_trees)
    if (tmps.count(place(t.root)) == 0) folders_asked.push_back(t.root);
  folders_asked.insert(folders_asked.end(), asked.begin(), asked.end());
  for (const auto& asked_at : folders_asked) {
    auto consulted = git_consulted_repositories(asked_at, command_writes);
    if (!consulted) return std::move(consulted).error();
    for (const auto& repository : *consulted) {
      // The way git took is the user's where the top of the working tree
      // lies outside the writable roots or holds a root's own `.git`: a
      // `.git` of a command's making in a folder of /tmp could lead git to
      // any repository, and lay what its index names over a workspace
      // below that folder.
      const std::string top = place(repository.top);
      const bool users_way = !writable_in(plan, top) || users_at(location(top + "/.git"));
      std::set<std::string> homes{root_at(top)};
      std::vector<std::string> folders;
      for (const auto& f : repository.folders) {
        if (!users_way && root_at(place(f)) != root_at(top)) continue;
        folders.push_back(place(f));
        homes.insert(root_at(place(f)));
        keep_git_dir(f);
      }
      for (const auto& p : repository.users) keep_git_dir(p);
      const bool users = users_way && folders.size() == repository.folders.size() &&
                         std::all_of(folders.begin(), folders.end(), users_at);
      for (const auto& p : repository.named) {
        const std::string real = place(p);
        if (users || homes.count(root_at(real)) != 0 ||
            std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return starts_with_path(real, f); }))
          keep_git_dir(p);
      }
    }
  }
  const std::vector<std::string> entries = plan.read_only_overlays;
  for (const auto& x : entries) {
    struct stat st {};
    if (lstat(x.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
    if (last_component(x) == ".git") git_dirs.push_back(x);
    std::string file = x;  // where a `.git` file's text is read
    if (S_ISLNK(st.st_mode)) {
      char real[PATH_MAX];
      if (realpath(x.c_str(), real) == nullptr) continue;
      if (counts(real, x)) keep(real);
      if (stat(real, &st) != 0) continue;
      file = real;
    }
    if (last_component(x) != ".git") continue;
    if (S_ISDIR(st.st_mode)) {
      // A worktree's folder itself (or a link to one): its `commondir`.
      if (const std::string common = first_line(file + "/commondir"); !common.empty()) {
        const std::string p = relative_to(file, common);
        if (counts(p, file + "/commondir")) keep_git_dir(p);
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // A `.git` file, or a link to one: git reads its text through the link.
    const std::string line = first_line(file);
    constexpr std::string_view kPrefix = "gitdir: ";
    if (line.compare(0, kPrefix.size(), kPrefix) != 0 || line.size() == kPrefix.size()) continue;
    const std::string gitdir = relative_to(parent_dir(x), line.substr(kPrefix.size()));
    if (!counts(gitdir, file)) continue;
    keep_git_dir(gitdir);
    if (const std::string common = first_line(gitdir + "/commondir"); !common.empty()) {
      const std::string p = relative_to(gitdir, common);
      if (counts(p, gitdir + "/commondir")) keep_git_dir(p);
    }
  }
  // A read-only bind covers a link, not where it leads: the user's links in
  // a repository's folder, its hooks and its `info` lead git to files it
  // reads or runs as the repository's own.
  for (std::size_t i = 0; i < git_dirs.size(); ++i) {
    for (const std::string& dir : {git_dirs[i], git_dirs[i] + "/hooks", git_dirs[i] + "/info"}) {
      DIR* d = opendir(dir.c_str());
      while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const std::string p = dir + "/" + e->d_name;
        struct stat st {};
        if (e->d_type != DT_LNK || lstat(p.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
        char real[PATH_MAX];
        if (realpath(p.c_str(), real) != nullptr && counts(real, p)) keep_one(real);
      }
      if (d != nullptr) closedir(d);
    }
  }
  return added;
}

void plan_quick_names(const sbpl::Profile& p, ConfinementPlan& plan, const std::vector<std::string>& above_roots,
                      const std::set<std::string>& made_heads) {
  auto& s = plan.supervision;
  QuickNames create = quick_names(p, plan, "file-write-create");
  QuickNames remove = quick_names(p, plan, "file-write-unlink");
  s.quick_create = create.ok;
  s.quick_remove = remove.ok;
  if (!create.ok && !remove.ok) return;
  std::set<std::string> names, fixed, held, own, refused;
  for (const QuickNames* q : {&create, &remove}) {
    if (!q->ok) continue;
    names.insert(q->names.begin(), q->names.end());
    fixed.insert(q->fixed.begin(), q->fixed.end());
    held.insert(q->excluded.begin(), q->excluded.end());
    own.insert(q->excluded.begin(), q->excluded.end());
    refused.insert(q->refused.begin(), q->refused.end());
  }
  // The names above writable roots, and the repository folders kept for a
  // root, are refused by no rule of the profile.
  for (const auto& x : above_roots) {
    names.insert(last_component(x));
    held.insert(x);
    for (std::string a = parent_dir(x); a != "/"; a = parent_dir(a))
      if (writable_in(plan, parent_dir(a))) fixed.insert(a);
  }
  if (!s.repository_free_roots.empty())
    for (const std::string& name : repository_names()) names.insert(name);
  s.decided_names.assign(names.begin(), names.end());
  s.fixed_dirs.assign(fixed.begin(), fixed.end());
  s.held_names.assign(held.begin(), held.end());
  // Made for the run only where a writable root's own protected name is
  // absent. A `.git` kept for a root elsewhere (a submodule's that is not
  // checked out yet) is where git itself writes a `gitdir:` file, and such a
  // submodule's absent folder where it checks one out: an empty directory
  // there, which outlasts the command by the keeper's moment, would fail the
  // user's `git submodule update` right after the run.
  for (const auto& h : s.held_names)
    if ((is_metadata_name(last_component(h)) && own.count(h) != 0) || made_heads.count(h) != 0)
      s.made_names.push_back(h);
  s.refused_paths.assign(refused.begin(), refused.end());
}

struct Builder {
  Translation t;
  std::map<std::string, ConfinementPlan::Tree> read_trees, write_trees;
  std::vector<std::string> deny_read_regexes;
  // Repository names in folders above writable roots, and the folders and
  // files git reads for a root that lie in a writable root: refused by no
  // rule of the profile.
  std::vector<std::string> above_roots;
  // The `HEAD` at the top of each root with no repository of its own: made
  // for the run where absent.
  std::set<std::string> made_heads;
  bool any_network_rule = false;
  UserLinks links = UserLinks::FollowedAsPlanned;

  void ignore(const sbpl::Rule& r, const std::string& why) {
    std::string ops;
    for (const auto& o : r.operations) ops += (ops.empty() ? "" : " ") + o;
    t.not_enforced.push_back(
        fmt::format("line {}: {} {} ({})", r.line, r.decision == Decision::Allow ? "allow" : "deny", ops, why));
  }

  // One filter of an allow rule for reading.
  void read_filter(const sbpl::Rule& r, const Filter& f) {
    switch (f.kind) {
      case FilterKind::Subpath: read_trees.try_emplace(f.text, ConfinementPlan::Tree{f.text, {}}); return;
      case FilterKind::Literal:
        // A folder by itself (the platform minimum's `/`) gets no rule:
        // Landlock grants a folder's listing to every folder below it too,
        // and no rule can grant the one alone. Its names stay unlisted.
        if (!is_dir(f.text)) {
          t.plan.read_files.push_back(f.text);
          if (!f.named) t.plan.followed_files.push_back(f.text);
        }
        return;
      case FilterKind::RequireAll: {
        std::optional<std::string> root;
        std::vector<std::string> excluded;
        for (const auto& c : f.children) {
          if (c->kind == FilterKind::Subpath)
            root = c->text;
          else if (c->kind == FilterKind::RequireNot && !c->children.empty() &&
                   (c->children[0]->kind == FilterKind::Subpath || c->children[0]->kind == FilterKind::Literal))
            excluded.push_back(c->children[0]->text);
        }
        if (!root) return ignore(r, "read filter without a path");
        auto& tree = read_trees.try_emplace(*root, ConfinementPlan::Tree{*root, {}}).first->second;
        for (auto& x : excluded)
          if (std::find(tree.excluded.begin(), tree.excluded.end(), x) == tree.excluded.end())
            tree.excluded.push_back(x);
        return;
      }
      default: return ignore(r, "read filter other than a path");
    }
  }

  void write_filter(const sbpl::Rule& r, const Filter& f) {
    switch (f.kind) {
      case FilterKind::Regex:
        if (f.text == "^/") {
          t.plan.full_write = true;
          return;
        }
        return ignore(r, "write access by pattern");
      case FilterKind::Subpath: write_trees.try_emplace(f.text, ConfinementPlan::Tree{f.text, {}}); return;
      case FilterKind::Literal:
        if (is_dir(f.text)) {
          write_trees.try_emplace(f.text, ConfinementPlan::Tree{f.text, {}});
        } else {
          t.plan.read_write_files.push_back(f.text);
          if (!f.named) t.plan.followed_files.push_back(f.text);
        }
        return;
      case FilterKind::RequireAll: {
        std::optional<std::string> root;
        bool root_named = false;
        std::vector<std::string> read_only;
        for (const auto& c : f.children) {
          if (c->kind == FilterKind::Subpath || c->kind == FilterKind::Literal) {
            root = c->text;
            root_named = c->named;
          } else if (c->kind == FilterKind::RequireNot && !c->children.empty()) {
            const Filter& inner = *c->children[0];
            if (inner.kind == FilterKind::Subpath || inner.kind == FilterKind::Literal) {
              read_only.push_back(inner.text);
            } else if (inner.kind == FilterKind::Regex) {
              if (auto p = protected_entry(inner.text))
                read_only.push_back(*p);
              else
                ignore(r, "write exclusion by pattern");
            }
          } else if (c->kind == FilterKind::VnodeType) {
            // "(path /dev/null) (vnode-type CHARACTER-DEVICE)": the device itself.
          }
        }
        if (!root) return ignore(r, "write filter without a path");
        if (!is_dir(*root) && exists(*root)) {
          t.plan.read_write_files.push_back(*root);
          if (!root_named) t.plan.followed_files.push_back(*root);
          return;
        }
        write_trees.try_emplace(*root, ConfinementPlan::Tree{*root, {}});
        for (auto& p : read_only)
          if (std::find(t.plan.read_only_overlays.begin(), t.plan.read_only_overlays.end(), p) ==
              t.plan.read_only_overlays.end())
            t.plan.read_only_overlays.push_back(p);
        return;
      }
      default: return ignore(r, "write filter other than a path");
    }
  }

  void network_rule(const sbpl::Rule& r) {
    if (r.filters.empty()) {
      if (has_op(r, {"network-outbound", "network*"})) t.plan.network = ConfinementPlan::Network::Full;
      return;
    }
    for (const auto& f : r.filters) {
      if (f->kind != FilterKind::Network) continue;  // a unix socket by path: decided in the supervisor
      if (f->family == "unix-socket") continue;      // decided by path in the supervisor
      bool loopback = f->host == "localhost" || f->host == "127.0.0.1";
      if (!loopback || f->port == "*") {
        ignore(r, "only loopback ports can be opened selectively");
        continue;
      }
      auto port = static_cast<std::uint16_t>(std::stoul(f->port));
      if (f->family == "udp")
        t.plan.loopback_udp_ports.push_back(port);
      else
        t.plan.loopback_tcp_ports.push_back(port);
      if (t.plan.network == ConfinementPlan::Network::None) t.plan.network = ConfinementPlan::Network::LoopbackPorts;
    }
  }

  void rule(const sbpl::Rule& r) {
    const bool allow = r.decision == Decision::Allow;
    if (has_op(r, {"default"})) {
      if (allow) {
        t.plan.full_read = t.plan.full_write = true;
        t.plan.network = ConfinementPlan::Network::Full;
      }
      return;
    }
    if (allow && has_op(r, {"file-read*", "file-read-data", "file*"})) {
      if (r.filters.empty()) t.plan.full_read = true;
      for (const auto& f : r.filters) read_filter(r, *f);
    }
    if (allow && has_op(r, {"file-write*", "file-write-data", "file*"})) {
      if (r.filters.empty()) t.plan.full_write = true;
      for (const auto& f : r.filters) write_filter(r, *f);
    }
    if (!allow && has_op(r, {"file-read*", "file-read-data"})) {
      for (const auto& f : r.filters) {
        if (f->kind == FilterKind::Regex)
          deny_read_regexes.push_back(f->text);
        else
          ignore(r, "read denial other than a pattern");
      }
      return;
    }
    if (!allow && has_op(r, {"file-write-unlink"})) {
      for (const auto& f : r.filters) {
        if (f->kind == FilterKind::RequireAll) {
          for (const auto& c : f->children)
            if (c->kind == FilterKind::Literal) t.plan.pinned_dirs.push_back(c->text);
        }
      }
      return;
    }
    if (allow && has_op(r, {"network-outbound", "network*"})) {
      network_rule(r);
      return;
    }
    if (has_op(r, {"file-read*", "file-read-data", "file-write*", "file-write-data", "file*", "file-write-unlink"}))
      return;
    if (has_op(r, {"process-exec", "process-fork", "process*"})) return;  // allowed by the mechanisms anyway
    if (has_op(r, {"signal"})) return;                                    // a Landlock scope where the kernel has it
    if (has_op(r, {"system-socket"}) && only_unix_domain(r)) return;      // the filter's socket rules
    if (has_op(r, {"network-bind"}) && reaches_paths(r)) return;          // decided by path in the supervisor
    ignore(r, "no Linux counterpart");
  }

  common::Result<Translation> finish() {
    // Deny-read patterns: the paths that match now become holes in every
    // readable and writable tree that holds them.
    std::vector<std::string> holes;
    std::size_t walked = 0;
    for (const auto& rx : deny_read_regexes) {
      RE2 re(rx);
      if (!re.ok()) return common::Error("bad deny-read pattern: " + rx);
      if (auto s = collect_matches(re, literal_directory(rx), holes, walked); !s) return std::move(s).error();
    }
    if (t.plan.full_read && !holes.empty()) {
      t.plan.full_read = false;
      read_trees.try_emplace("/", ConfinementPlan::Tree{"/", {}});
    }
    auto add_holes = [&](std::map<std::string, ConfinementPlan::Tree>& trees) {
      for (auto& [root, tree] : trees)
        for (const auto& h : holes)
          if (starts_with_path(h, root) &&
              std::find(tree.excluded.begin(), tree.excluded.end(), h) == tree.excluded.end())
            tree.excluded.push_back(h);
    };
    add_holes(read_trees);
    add_holes(write_trees);
    for (auto& [_, tree] : read_trees) t.plan.read_trees.push_back(tree);
    for (auto& [_, tree] : write_trees) t.plan.write_trees.push_back(tree);
    if (t.plan.full_write) {
      // Unreadable paths stay unreadable under full write access too.
      if (!holes.empty()) t.plan.write_trees.push_back({"/", holes});
    }
    // What every command needs on Linux and the base rules grant by device:
    // the null and terminal devices, randomness. Pseudo-terminals only as
    // the pty extension grants them, to the command that opened them: the
    // mechanism gives it a devpts instance of its own for that.
    if (!t.plan.full_read || !t.plan.full_write) {
      for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/ptmx"}) {
        t.plan.read_write_files.push_back(dev);
        t.plan.followed_files.push_back(dev);
      }
      for (const char* dev : {"/dev/urandom", "/dev/random"}) {
        t.plan.read_files.push_back(dev);
        t.plan.followed_files.push_back(dev);
      }
    }
    // A protected name or read-only subpath of one writable root stays
    // read-only whatever other writable root contains it (a project in /tmp
    // keeps its `.git` however deep it lies), and stays where it is: every
    // directory above it that the command could rename or remove (its
    // parent writable) is pinned, or a copy made elsewhere could be moved
    // into its place whole.
    auto in_write_tree = [&](const std::string& path) { return writable_in(t.plan, path); };
    const std::vector<std::string> own_entries = t.plan.read_only_overlays;
    above_roots = repository_names_above_roots(t.plan, made_heads);
    for (const auto& x : above_roots)
      if (std::find(t.plan.read_only_overlays.begin(), t.plan.read_only_overlays.end(), x) ==
          t.plan.read_only_overlays.end())
        t.plan.read_only_overlays.push_back(x);
    auto kept = kept_repository_folders(t.plan, own_entries);
    if (!kept) return std::move(kept).error();
    for (auto& x : *kept) above_roots.push_back(std::move(x));
    for (const auto& x : t.plan.read_only_overlays)
      for (std::string a = parent_dir(x); a != "/" && in_write_tree(parent_dir(a)); a = parent_dir(a))
        t.plan.pinned_dirs.push_back(a);
    // No repository is made in a root whose repositories are kept: one made
    // there would be the command's, for the user's next `git status`.
    if (!t.plan.full_write)
      for (const auto& w : t.plan.write_trees)
        if (keeps_repositories(t.plan, w.root)) t.plan.supervision.repository_free_roots.push_back(w.root);
    // What Landlock cannot decide later: names created after the start under
    // a protected or a deny-read rule.
    t.plan.supervision.files = !t.plan.read_only_overlays.empty() || !deny_read_regexes.empty();
    t.plan.supervision.families_limited = t.plan.network != ConfinementPlan::Network::Full;
    std::sort(t.plan.pinned_dirs.begin(), t.plan.pinned_dirs.end());
    t.plan.pinned_dirs.erase(std::unique(t.plan.pinned_dirs.begin(), t.plan.pinned_dirs.end()),
                             t.plan.pinned_dirs.end());
    // Where the user's links on the way to each place mounted or granted
    // lead now: the mounts and rules go there only while they still do.
    // Where the caller refuses roots spelled through a link, a place is
    // recorded only when the first link on its way lies inside the
    // innermost root that holds it (a read-only place reached through a link
    // of the user's there: following it only takes more away), as one walk
    // finds it: a link met at or above that root was swapped in, and the
    // place it leads to is no root's. A root is never recorded: its mounts
    // and rules, which share its path with its pin, would follow the link.
    // Two walks (the root's, then the place's) could each see the folders
    // as they were at another moment, and record a root's own path.
    std::set<std::string> mounted(t.plan.read_only_overlays.begin(), t.plan.read_only_overlays.end());
    mounted.insert(t.plan.pinned_dirs.begin(), t.plan.pinned_dirs.end());
    std::vector<std::string> roots;
    for (const auto& w : t.plan.write_trees) roots.push_back(normal_path(w.root));
    for (const auto& r : t.plan.read_trees) roots.push_back(normal_path(r.root));
    if (links == UserLinks::FollowedAsPlanned) {
      mounted.insert(roots.begin(), roots.end());
      // A file granted on its own is opened as a root is.
      for (const auto* files : {&t.plan.read_files, &t.plan.read_write_files})
        for (const auto& f : *files)
          if (std::find(t.plan.followed_files.begin(), t.plan.followed_files.end(), f) == t.plan.followed_files.end())
            mounted.insert(f);
    }
    // The innermost root that holds `p` ("" none).
    auto innermost_root = [&](const std::string& p) {
      std::string best;
      for (const auto& r : roots)
        if (starts_with_path(p, r) && (best.empty() || r.size() > best.size())) best = r;
      return best;
    };
    for (const auto& p : mounted) {
      if (p == "/") continue;
      // (The last name itself is opened as it is, a link included.)
      std::string first_link;
      const std::string resolved = normal_path(spellings(parent_dir(p), &first_link).back() + "/" + last_component(p));
      if (resolved == normal_path(p)) continue;
      if (links == UserLinks::Refused) {
        const std::string root = innermost_root(normal_path(p));
        if (root.empty() || root == normal_path(p) || first_link.empty() || !starts_with_path(first_link, root) ||
            first_link == root)
          continue;
      }
      t.plan.resolved_places.emplace_back(p, resolved);
    }
    return std::move(t);
  }
};

}  // namespace

common::Result<Translation> translate(const sbpl::Profile& profile, UserLinks links) {
  Builder b;
  b.links = links;
  if (profile.default_decision() == Decision::Allow) {
    // Everything not denied is allowed: only the whole-system answer fits.
    b.t.plan.full_read = b.t.plan.full_write = true;
    b.t.plan.network = ConfinementPlan::Network::Full;
  }
  for (const auto& r : profile.rules()) b.rule(r);
  plan_unix_sockets(profile, b.t.plan.supervision);
  auto t = b.finish();
  if (t && t->plan.supervision.files) plan_quick_names(profile, t->plan, b.above_roots, b.made_heads);
  return t;
}

namespace {

sbpl::VnodeType vnode(CallPolicy::FileType type) {
  using T = CallPolicy::FileType;
  switch (type) {
    case T::Directory: return sbpl::VnodeType::Directory;
    case T::Regular: return sbpl::VnodeType::RegularFile;
    case T::Symlink: return sbpl::VnodeType::Symlink;
    case T::Fifo: return sbpl::VnodeType::Fifo;
    case T::Socket: return sbpl::VnodeType::Socket;
    case T::CharDevice: return sbpl::VnodeType::CharacterDevice;
    case T::BlockDevice: return sbpl::VnodeType::BlockDevice;
  }
  return sbpl::VnodeType::RegularFile;
}

// Every path that names the place `path` names, as the symbolic links on the
// way lead now: the path itself, then the path as it reads after each link is
// followed, down to the real one. The calls are decided on real paths, but a
// path given through a link (and whose end does not exist yet, so it cannot
// be resolved whole) must be recognised there too; and each link on the way
// is a name that, turned elsewhere, would move the place. `first_link`, where
// asked, is the first link met on the way, as the path spells it ("" none):
// read in the same walk, it tells what that walk followed.
std::vector<std::string> spellings(const std::string& path, std::string* first_link) {
  if (first_link != nullptr) first_link->clear();
  std::vector<std::string> out{normal_path(path)};
  bool first = true;
  follow_links(out[0], [&](const std::string& link, const std::string& followed, const std::vector<std::string>& left) {
    if (first && first_link != nullptr) *first_link = link;
    first = false;
    std::string spelled = followed;
    for (auto it = left.rbegin(); it != left.rend(); ++it) spelled += "/" + *it;
    spelled = normal_path(spelled);
    if (std::find(out.begin(), out.end(), spelled) == out.end()) out.push_back(std::move(spelled));
  });
  return out;
}

}  // namespace

ProfileCallPolicy::ProfileCallPolicy(const sbpl::Profile& profile, const ConfinementPlan& plan) : profile_(profile) {
  for (const auto& t : plan.write_trees)
    for (auto& s : spellings(t.root)) writable_.push_back(std::move(s));
  // Where a link at a kept name leads (a `HEAD` of the user's left above a
  // nested root, leading to the root) is no kept place when it is a
  // writable root or holds one: the link itself stays kept.
  for (const auto& r : plan.supervision.repository_free_roots)
    for (auto& s : spellings(r)) repository_free_.push_back(std::move(s));
  // The shared places are counted whether or not this profile writes there:
  // a process another run left may.
  repository_places_ = {"/tmp", "/var/tmp", "/dev/shm", "/run/lock", "/var/lock"};
  for (const auto& w : writable_)
    if (std::find(repository_free_.begin(), repository_free_.end(), w) == repository_free_.end())
      repository_places_.push_back(w);
  for (const auto& p : plan.read_only_overlays) {
    std::vector<std::string> all = spellings(p);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i > 0 &&
          std::any_of(writable_.begin(), writable_.end(), [&](const auto& w) { return starts_with_path(w, all[i]); }))
        continue;
      read_only_.push_back(std::move(all[i]));
    }
  }
}

bool ProfileCallPolicy::read_only(const std::string& path) const {
  for (const auto& r : read_only_) {
    if (!starts_with_path(path, r)) continue;
    // A writable root inside the read-only entry, holding the path, is the
    // more specific place.
    if (std::none_of(writable_.begin(), writable_.end(),
                     [&](const auto& w) { return w != r && starts_with_path(w, r) && starts_with_path(path, w); }))
      return true;
  }
  return false;
}

bool ProfileCallPolicy::in_repository_free_root(const std::string& path) const {
  // The innermost writable root that holds it decides.
  std::string innermost;
  for (const auto& w : writable_)
    if (starts_with_path(path, w) && w.size() >= innermost.size()) innermost = w;
  return !innermost.empty() &&
         std::find(repository_free_.begin(), repository_free_.end(), innermost) != repository_free_.end();
}

bool ProfileCallPolicy::makes_repository(const std::string& path) const {
  const std::string name = last_component(path);
  if (name != "HEAD" && !(name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
                          (name[3] | 0x20) == 't'))
    return false;
  return in_repository_free_root(path);
}

bool ProfileCallPolicy::judges_links(const std::string& path) const { return in_repository_free_root(path); }

bool ProfileCallPolicy::may_lead_to(const std::string& place) const {
  // /proc answers for whoever looks: the user's git there finds the
  // folders of a process the command left.
  if (starts_with_path(place, "/proc")) return false;
  for (const auto& m : repository_places_) {
    // A folder above one: a later link of the command's, or a name on the
    // way, makes it lead on into the place.
    if (starts_with_path(m, place)) return false;
    // Inside one, unless a kept root nearer holds it.
    if (starts_with_path(place, m) && !in_repository_free_root(place)) return false;
  }
  return true;
}

bool ProfileCallPolicy::may_create(const std::string& path, FileType type) const {
  return !read_only(path) && !makes_repository(path) &&
         profile_.decide({"file-write-create", path, vnode(type)}) == Decision::Allow;
}

bool ProfileCallPolicy::may_remove(const std::string& path, FileType type) const {
  return !read_only(path) && profile_.decide({"file-write-unlink", path, vnode(type)}) == Decision::Allow;
}

bool ProfileCallPolicy::may_bring_in(const std::string& path) const {
  // Whether or not the folders between exist yet: one made by the command
  // and filled elsewhere arrives whole.
  return std::none_of(read_only_.begin(), read_only_.end(), [&](const auto& r) { return starts_with_path(r, path); });
}

bool ProfileCallPolicy::may_use_existing(const std::string& path, bool read, bool write) const {
  if (write && read_only(path)) return false;
  for (auto [wanted, op] : {std::pair{read, "file-read-data"}, std::pair{write, "file-write-data"}}) {
    if (!wanted) continue;
    sbpl::Query q{op, path, std::nullopt};
    if (profile_.decide(q) == Decision::Deny && profile_.deciding_line(q)) return false;
  }
  return true;
}

bool ProfileCallPolicy::may_connect(const std::string& path) const {
  return profile_.decide("network-outbound", path) == Decision::Allow;
}

bool ProfileCallPolicy::may_bind(const std::string& path) const {
  return profile_.decide("network-bind", path) == Decision::Allow;
}

}  // namespace seatbelt
