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
// Their values nest a few levels and number some hundreds. A list deeper or
// larger than these (a value shared by many references counts once for each)
// is refused before the system library reads it, in time linear in its size.
inline constexpr std::size_t kMaxPropertyListDepth = 64;
inline constexpr std::size_t kMaxPropertyListValues = 1 << 16;
// The bytes of every value, counted once per reference as well: a string
// shared by many references is built anew for each.
inline constexpr std::size_t kMaxPropertyListExpandedBytes = 4 * kMaxPropertyListFile;

class PropertyList {
 public:
  // The whole file; fails when it cannot be read (see `kMaxPropertyListFile`)
  // or is no property list within the bounds above. Only the XML and binary
  // forms are read.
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
