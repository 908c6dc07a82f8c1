#pragma once
// Property lists, XML or binary, read with libplist: the root value of a file
// with typed lookups by key. The bundle code reads Info.plist through it, and
// so will every later reader of bundles and launchd property lists.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/error/error.hpp"

namespace workspace {

// Bundles' property lists hold a few kilobytes; a file past this is refused
// unread, as is anything but a regular file.
inline constexpr std::size_t kMaxPropertyListFile = 4 << 20;

class PropertyList {
 public:
  // The whole file; fails when it cannot be read (see `kMaxPropertyListFile`)
  // or is no property list.
  static common::Result<PropertyList> read(const std::string& path);
  static common::Result<PropertyList> parse(const std::string& bytes);

  bool isDictionary() const;
  // A dictionary's member of the given kind; nothing when the root is not a
  // dictionary, the key is absent or the value is of another kind.
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<bool> boolForKey(const std::string& key) const;
  std::optional<PropertyList> dictionaryForKey(const std::string& key) const;

 private:
  PropertyList(std::shared_ptr<void> root, void* node) : root_(std::move(root)), node_(node) {}
  std::shared_ptr<void> root_;  // owns the whole tree
  void* node_ = nullptr;        // this value inside it
};

}  // namespace workspace
