#pragma once

// What git itself consults for a folder, asked of git before a sandbox
// starts, while every repository and configuration is still the user's.

#include <string>
#include <vector>

namespace seatbelt {

// The paths git reads for `root` as it would for the user's `git status`
// there: the repository's folder and its common one, the hooks folder
// (`core.hooksPath` included), every configuration file and each file an
// `include.path` or `includeIf` names, and for every submodule the
// repository registers (listed at the top of its working tree, at any
// depth, and for a checked-out one also those the commit the superproject
// records for it registers) its `.git` entry and all the same for it, or
// its whole folder where it is not checked out.
// Absolute, in git's spelling; paths that do not exist may be among them.
// Empty where git is not installed, finds no repository, refuses the
// folder (another user's), or does not answer in time: the caller then
// keeps what it derives by hand.
std::vector<std::string> git_consulted_paths(const std::string& root);

}  // namespace seatbelt
