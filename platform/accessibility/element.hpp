#pragma once
// An accessibility element as both desktops keep it: the fake desktop names
// a field by application and id, AT-SPI by the accessible's bus name and
// object path. Private to platform_desktop.

#include <atomic>
#include <string>

namespace ax {

class Element {
 public:
  enum class Kind { systemWide, application, field };
  Element(Kind kind, int pid, std::string fieldId) : kind(kind), pid(pid), fieldId(std::move(fieldId)) {}
  Element(Kind kind, int pid, std::string busName, std::string objectPath)
      : kind(kind), pid(pid), busName(std::move(busName)), objectPath(std::move(objectPath)) {}
  const Kind kind;
  const int pid;
  const std::string fieldId;
  const std::string busName;
  const std::string objectPath;
  std::atomic<float> timeout{0};
};

}  // namespace ax
