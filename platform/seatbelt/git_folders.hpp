#pragma once

// What git itself consults for a folder, asked of git before a sandbox
// starts, while every repository and configuration is still the user's.

#include <string>
#include <vector>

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

// The repositories git reads for `root` as it would for the user's `git
// status` there: the root's own and each checked-out submodule's (all the
// same for it). Absolute, in git's spelling; paths that do not exist may be
// among them. Empty where git is not installed, finds no repository,
// refuses the folder (another user's), would wait on a file that is no
// regular one at the start of its search, or does not answer in time or
// within its memory: the caller then keeps what it derives by hand. Each
// git process runs with a fixed limit on its memory, and the whole query
// for a root within a fixed time.
std::vector<ConsultedRepository> git_consulted_repositories(const std::string& root);

// The first line of a file a repository holds (a `.git` file, a
// `commondir`), without its line end; empty where it is no regular file or
// larger than git itself reads. Such a file may lie where a command wrote
// in an earlier run (any folder of /tmp): a FIFO no one writes there must
// hold neither the start nor git.
std::string first_line(const std::string& path);

}  // namespace seatbelt
