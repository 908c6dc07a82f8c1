#pragma once

// What git itself consults for a folder, asked of git before a sandbox
// starts, while every repository and configuration is still the user's.

#include <functional>
#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace seatbelt {

// What one repository that git reads for a root gives: its own folders,
// and the paths it names elsewhere. A repository a command may have made
// (any folder of /tmp, a shared cache) names what it likes: the caller
// decides how far each answer counts.
struct ConsultedRepository {
  // The repository's folder and its common one, as git resolves them.
  std::vector<std::string> folders;
  // The top of its working tree, where git found one; else the folder asked.
  std::string top;
  // What the repository's own configuration and index name: the hooks
  // folder (`core.hooksPath` included), its configuration files and each
  // file an `include.path` or `includeIf` there names, and for every
  // submodule it registers (listed at the top of its working tree, at any
  // depth, and for a checked-out one also those the commit it records
  // registers) its `.git` entry, or its whole folder where it is not
  // checked out, as for a folder a sparse index leaves out.
  std::vector<std::string> named;
  // The user's own configuration files (`~/.gitconfig`, the system's) and
  // the files they include: the user's word, whatever the repository is.
  std::vector<std::string> users;
};

// Whether the sandboxed command may take a file away (or replace it): it
// may write in the file's folder and the file is not kept read-only.
using CommandWrites = std::function<bool(const std::string&)>;

// The repositories git reads for `root` as it would for the user's `git
// status` there: the root's own and each checked-out submodule's (all the
// same for it), and where the root is a bare repository by its own `HEAD`,
// the one above it too. Absolute, in git's spelling; paths that do not exist
// may be among them. Empty where git is not installed, finds no repository
// or refuses the folder (another user's). Fails, saying why and what the
// user can do, wherever git does not answer in full: it would wait on a
// file that is no regular one that the command could take away (one it
// cannot is a ceiling git does not enter, where the user's own git waits
// as well, and git is asked from the folder above it too), it does not answer in time, within its memory (in
// proportion to the index it lists, under a fixed ceiling) or its answer's
// bound, or fails. What an unanswered question would have kept is not
// known, so the caller refuses rather than keep less.
common::Result<std::vector<ConsultedRepository>> git_consulted_repositories(const std::string& root,
                                                                            const CommandWrites& command_writes);

// What a walk below a writable root found that git takes for a repository
// or the way to one: every `.git` entry (a folder, a `gitdir:` file, a link;
// any case, as a filesystem that folds case reads it), and every `HEAD`
// outside those, which can make its folder a bare repository.
struct FoundRepositories {
  std::vector<std::string> dot_gits;
  std::vector<std::string> heads;
};

// The bounds of that walk: a folder below a root holding more entries, or
// lying deeper, than an ordinary workspace does refuses the start (what
// lies past the bound is not known, so nothing there could be kept).
constexpr std::size_t kMaxWalkedEntries = 1000000;
constexpr int kMaxWalkedDepth = 128;

// Walks below `root` on descriptors, never through a link, and not into a
// `.git` folder (kept whole). Fails past the bounds, and at a folder it
// cannot open or read to its end: what that holds is not known (a command
// may have taken the permission off it, to give it back once nothing in it
// is kept), so nothing there could be kept. A root that does not exist
// holds nothing.
common::Result<FoundRepositories> repositories_below(const std::string& root);

// The place the kernel reaches for `path` (absolute, possibly through
// links and with `..` after them): each link is followed where it lies and
// a `..` leaves the folder a link led to, not the one its name stood in, as
// an open of the text does. What does not exist yet is taken by the
// letters; past 40 links the rest is too. `on_link`, where given, hears each
// link followed (`link` as the walk spelled it) with what was followed so
// far and the names left, the next one last.
std::string follow_links(const std::string& path,
                         const std::function<void(const std::string& link, const std::string& followed,
                                                  const std::vector<std::string>& left)>& on_link = {});

// The user's own configuration files git reads wherever it runs, present
// or not (made later, git reads them): `~/.gitconfig` and
// `$XDG_CONFIG_HOME/git/config` (`~/.config/git/config`), and those
// `GIT_CONFIG_GLOBAL` and `GIT_CONFIG_SYSTEM` name.
std::vector<std::string> user_configuration_files();

// Those files, and every file they include at any depth, as git resolves
// each include (present or not, whatever condition an `includeIf` puts on
// it). Fails where git cannot tell (a home it cannot expand, too many
// files), naming the file.
common::Result<std::vector<std::string>> user_configuration_paths();

// The first line of a file a repository holds (a `.git` file, a
// `commondir`), without its line end; empty where it is no regular file or
// larger than git itself reads. Such a file may lie where a command wrote
// in an earlier run (any folder of /tmp): a FIFO no one writes there must
// hold neither the start nor git.
std::string first_line(const std::string& path);

}  // namespace seatbelt
