#include "platform/workspace/property_list.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>

#include "common/file/file.hpp"

namespace workspace {

common::Result<PropertyList> PropertyList::read(const std::string& path) {
  auto bytes = file::read_bounded(path, kMaxPropertyListFile);
  if (!bytes) return std::move(bytes).error().context("reading the property list " + path);
  auto list = parse(*bytes);
  if (!list) return std::move(list).error().context("reading the property list " + path);
  return list;
}

common::Result<PropertyList> PropertyList::parse(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return common::Error("not a property list");
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return common::Error("not a property list");
  std::shared_ptr<void> owner(root, [](void* node) { plist_free(static_cast<plist_t>(node)); });
  return PropertyList(std::move(owner), root);
}

bool PropertyList::isDictionary() const { return plist_get_node_type(static_cast<plist_t>(node_)) == PLIST_DICT; }

namespace {
plist_t member(void* node, const std::string& key, plist_type type) {
  if (plist_get_node_type(static_cast<plist_t>(node)) != PLIST_DICT) return nullptr;
  plist_t item = plist_dict_get_item(static_cast<plist_t>(node), key.c_str());
  return item != nullptr && plist_get_node_type(item) == type ? item : nullptr;
}
}  // namespace

std::optional<std::string> PropertyList::stringForKey(const std::string& key) const {
  plist_t item = member(node_, key, PLIST_STRING);
  if (item == nullptr) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  std::free(value);
  return text;
}

std::optional<bool> PropertyList::boolForKey(const std::string& key) const {
  plist_t item = member(node_, key, PLIST_BOOLEAN);
  if (item == nullptr) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(item, &value);
  return value != 0;
}

std::optional<PropertyList> PropertyList::dictionaryForKey(const std::string& key) const {
  plist_t item = member(node_, key, PLIST_DICT);
  if (item == nullptr) return std::nullopt;
  return PropertyList(root_, item);
}

}  // namespace workspace
