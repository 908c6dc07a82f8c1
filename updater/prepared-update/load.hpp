#pragma once
// The framework load mode: each framework library in a directory loaded in
// passes, so that one that needs another loads once the other has. Linux has
// no library validation in the kernel, so a library is loaded only when its
// signature is valid and comes from the program's own team: no unverified
// code runs in this process.

#include <string>

namespace prepared_update {

// 0 when every framework loaded, 1 otherwise (also when the program's own
// team cannot be read or the directory cannot be listed).
int load_frameworks(const std::string& directory);

}  // namespace prepared_update
