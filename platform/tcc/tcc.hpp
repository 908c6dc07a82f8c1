#pragma once
// The two capture permissions as the platform keeps them: the capture-device
// authorisation for audio (AVCaptureDevice) and the permission store that our
// privacy library (privacy_library.cpp, loaded by path like the platform's
// private framework) answers from. Linux gates neither the microphone nor the
// monitor of a sink, so everything reads authorised and every request is
// granted until a test driver says otherwise.

#include <functional>
#include <string>

namespace tcc {

// AVAuthorizationStatus
enum AVAuthorizationStatus : long {
  AVAuthorizationStatusNotDetermined = 0,
  AVAuthorizationStatusRestricted = 1,
  AVAuthorizationStatusDenied = 2,
  AVAuthorizationStatusAuthorized = 3,
};

// How the platform answers a request: at once, or only when `answerLate` is called.
enum class Answer { Grant, Deny, Late };

AVAuthorizationStatus authorizationStatusForAudio();
// The handler runs exactly once, on the requesting thread or, for a late
// answer, on the thread that calls `answerLate`.
void requestAccessForAudio(std::function<void(bool granted)> handler);

// The permission store behind the privacy library, for the system audio.
int audioCapturePreflight();
void requestAudioCapture(std::function<void(bool granted)> handler);

// Where the privacy library is loaded from: fixed at build time, replaceable
// by a test driver before the first load.
std::string frameworkPath();

// Test drivers only.
void setMicrophoneStatus(long status);
void setMicrophoneAnswer(Answer answer);
void setAudioPreflight(int result);
void setAudioAnswer(Answer answer);
void setFrameworkPath(std::string path);
// Answers every request held back so far (microphone and system audio).
void answerLate(bool granted);

}  // namespace tcc
