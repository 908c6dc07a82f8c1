#include "platform/tcc/tcc.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tcc {

namespace {

struct Store {
  std::mutex mutex;
  long microphoneStatus = AVAuthorizationStatusAuthorized;
  Answer microphoneAnswer = Answer::Grant;
  int audioPreflight = 0;
  Answer audioAnswer = Answer::Grant;
  std::string path = TAMSEL_TCC_FRAMEWORK_PATH;
  std::vector<std::function<void(bool)>> held;
};

Store& store() {
  static Store* s = new Store;  // outlives every thread that may still ask
  return *s;
}

void request(Answer Store::*which, std::function<void(bool)> handler) {
  Answer answer;
  {
    std::lock_guard lock(store().mutex);
    answer = store().*which;
    if (answer == Answer::Late) {
      store().held.push_back(std::move(handler));
      return;
    }
  }
  handler(answer == Answer::Grant);
}

}  // namespace

AVAuthorizationStatus authorizationStatusForAudio() {
  std::lock_guard lock(store().mutex);
  return static_cast<AVAuthorizationStatus>(store().microphoneStatus);
}

void requestAccessForAudio(std::function<void(bool)> handler) { request(&Store::microphoneAnswer, std::move(handler)); }

int audioCapturePreflight() {
  std::lock_guard lock(store().mutex);
  return store().audioPreflight;
}

void requestAudioCapture(std::function<void(bool)> handler) { request(&Store::audioAnswer, std::move(handler)); }

std::string frameworkPath() {
  std::lock_guard lock(store().mutex);
  return store().path;
}

void setMicrophoneStatus(long status) {
  std::lock_guard lock(store().mutex);
  store().microphoneStatus = status;
}

void setMicrophoneAnswer(Answer answer) {
  std::lock_guard lock(store().mutex);
  store().microphoneAnswer = answer;
}

void setAudioPreflight(int result) {
  std::lock_guard lock(store().mutex);
  store().audioPreflight = result;
}

void setAudioAnswer(Answer answer) {
  std::lock_guard lock(store().mutex);
  store().audioAnswer = answer;
}

void setFrameworkPath(std::string path) {
  std::lock_guard lock(store().mutex);
  store().path = std::move(path);
}

void answerLate(bool granted) {
  std::vector<std::function<void(bool)>> held;
  {
    std::lock_guard lock(store().mutex);
    held.swap(store().held);
  }
  for (auto& handler : held) handler(granted);
}

}  // namespace tcc
