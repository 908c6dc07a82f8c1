#include "addons/soundtap/mac/tcc_permission_manager.hpp"

#include <dlfcn.h>

#include <memory>
#include <utility>

#include "addons/soundtap/mac/log_util.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/tcc/tcc.hpp"

namespace soundtap {

namespace {

constexpr const char* kAudioCaptureService = "kTCCServiceAudioCapture";

const char* microphoneWord(long status) {
  switch (status) {
    case tcc::AVAuthorizationStatusNotDetermined: return "not_determined";
    case tcc::AVAuthorizationStatusRestricted: return "restricted";
    case tcc::AVAuthorizationStatusDenied: return "denied";
    case tcc::AVAuthorizationStatusAuthorized: return "authorized";
    default: return "not_determined";
  }
}

// The preflight's own line names a result outside 0 to 2 "unknown"; the
// dictionary reads it as not determined.
const char* preflightWord(std::int32_t result, const char* otherwise) {
  switch (result) {
    case 0: return "authorized";
    case 1: return "denied";
    case 2: return "not_determined";
    default: return otherwise;
  }
}

const char* answerWord(bool granted) { return granted ? "authorized" : "denied"; }

std::string loaderError() {
  const char* text = dlerror();
  return text ? text : "";
}

}  // namespace

TCCPermissionManager& TCCPermissionManager::sharedInstance() {
  // Never released: the framework stays loaded for the life of the process.
  static TCCPermissionManager* instance = [] {
    Log("Creating TCCPermissionManager singleton instance", "info");
    return new TCCPermissionManager;
  }();
  return *instance;
}

TCCPermissionManager::TCCPermissionManager() {
  Log("Initializing TCCPermissionManager", "info");
  initializeTCCFramework();
}

TCCPermissionManager::~TCCPermissionManager() {
  if (_tccHandle) {
    Log("Closing TCC framework handle", "info");
    dlclose(_tccHandle);
  }
}

void TCCPermissionManager::initializeTCCFramework() {
  Log("Initializing TCC framework", "info");
  _tccHandle = dlopen(tcc::frameworkPath().c_str(), RTLD_NOW);
  if (!_tccHandle) {
    Log("Failed to load TCC framework: " + loaderError(), "error");
    return;
  }
  Log("Successfully loaded TCC framework", "info");
  dlerror();
  _preflightFunc = reinterpret_cast<TCCAccessPreflightFunc>(dlsym(_tccHandle, "TCCAccessPreflight"));
  _requestFunc = reinterpret_cast<TCCAccessRequestFunc>(dlsym(_tccHandle, "TCCAccessRequest"));
  if (_preflightFunc && _requestFunc) {
    Log("Successfully initialized TCC functions", "info");
    return;
  }
  Log("Failed to get TCC function pointers: " + loaderError(), "error");
  dlclose(_tccHandle);
  _tccHandle = nullptr;
  _preflightFunc = nullptr;
  _requestFunc = nullptr;
}

std::int32_t TCCPermissionManager::checkTCCPermission(const std::string& service) {
  Log("Checking TCC permission for service: " + service, "info");
  if (!_preflightFunc) {
    Log("TCC preflight function not available", "error");
    return 2;
  }
  std::int32_t r = _preflightFunc(service.c_str(), nullptr);
  Log("TCC permission result for " + service + ": " + preflightWord(r, "unknown") + " (" + std::to_string(r) + ")",
      "info");
  return r;
}

void TCCPermissionManager::requestTCCPermission(const std::string& service, std::function<void(bool)> completion) {
  Log("Requesting TCC permission for service: " + service, "info");
  if (!_requestFunc) {
    Log("TCC request function not available", "error");
    dispatch::postToMain([completion = std::move(completion)] { completion(false); });
    return;
  }
  struct Pending {
    std::string service;
    std::function<void(bool)> completion;
  };
  auto* pending = new Pending{service, std::move(completion)};
  _requestFunc(
      service.c_str(), nullptr,
      [](void* context, bool granted) {
        std::shared_ptr<Pending> p(static_cast<Pending*>(context));
        dispatch::postToMain([p, granted] {
          Log("TCC permission request for " + p->service +
                  " completed with result: " + (granted ? "granted" : "denied"),
              "info");
          p->completion(granted);
        });
      },
      pending);
}

PermissionDictionary TCCPermissionManager::readAll() {
  std::string microphone = microphoneWord(tcc::authorizationStatusForAudio());
  Log("Microphone permission status: " + microphone, "info");
  std::string audio = preflightWord(checkTCCPermission(kAudioCaptureService), "not_determined");
  Log("System audio permission status: " + audio, "info");
  return {{"microphone", microphone}, {"audio", audio}};
}

PermissionDictionary TCCPermissionManager::getAllPermissions() {
  Log("Getting all permissions", "info");
  return readAll();
}

void TCCPermissionManager::getAllPermissionsWithCompletion(const PermissionCompletion& completion) {
  Log("Getting all permissions with completion", "info");
  PermissionDictionary permissions = readAll();
  if (completion) completion(std::move(permissions));
}

void TCCPermissionManager::requestPermissionForServiceType(std::int64_t type, PermissionCompletion completion) {
  Log(std::string("Requesting permission for service type: ") + (type == 1 ? "microphone" : "audio"), "info");
  if (type == 1) {
    Log("Requesting microphone permission via AVCaptureDevice", "info");
    tcc::requestAccessForAudio([completion = std::move(completion)](bool granted) {
      dispatch::postToMain([completion, granted] {
        std::string word = answerWord(granted);
        Log("Microphone permission request completed with status: " + word, "info");
        completion(PermissionDictionary{{"microphone", word}});
      });
    });
  } else if (type == 0) {
    Log("Requesting system audio permission via TCC", "info");
    requestTCCPermission(kAudioCaptureService, [completion = std::move(completion)](bool granted) {
      dispatch::postToMain([completion, granted] {
        std::string word = answerWord(granted);
        Log("System audio permission request completed with status: " + word, "info");
        completion(PermissionDictionary{{"audio", word}});
      });
    });
  }
}

}  // namespace soundtap
