#pragma once
// The two capture permissions: the microphone through the capture-device
// authorisation, the system audio through the privacy library loaded at run
// time. One shared instance per process; it keeps no permission state, every
// read asks the platform again.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/tcc/privacy_library.hpp"

namespace soundtap {

// "microphone" and/or "audio" to a permission word.
using PermissionDictionary = std::map<std::string, std::string>;
using PermissionCompletion = std::function<void(std::optional<PermissionDictionary>)>;

class TCCPermissionManager {
 public:
  static TCCPermissionManager& sharedInstance();

  std::int32_t checkTCCPermission(const std::string& service);
  // The completion runs later on the main queue, exactly once.
  void requestTCCPermission(const std::string& service, std::function<void(bool)> completion);
  PermissionDictionary getAllPermissions();
  // Runs the completion (when there is one) at once, on the calling thread.
  void getAllPermissionsWithCompletion(const PermissionCompletion& completion);
  // Type 1 the microphone, 0 the system audio; the completion runs later on
  // the main queue, and never for any other type.
  void requestPermissionForServiceType(std::int64_t type, PermissionCompletion completion);

  ~TCCPermissionManager();

 private:
  TCCPermissionManager();
  void initializeTCCFramework();
  PermissionDictionary readAll();

  void* _tccHandle = nullptr;
  TCCAccessPreflightFunc _preflightFunc = nullptr;
  TCCAccessRequestFunc _requestFunc = nullptr;
};

}  // namespace soundtap
