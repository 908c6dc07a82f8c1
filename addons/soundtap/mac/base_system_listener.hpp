#pragma once
// The system-audio listener's interface: what the audio manager starts and
// stops, the state it can read, and the delegate protocol through which
// buffers (on the delivery queue) and errors (on the main queue) come back.
// `SystemAudioListener` is its one implementation.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/coreaudio/format.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/foundation/error.hpp"

namespace soundtap {

class AudioListenerDelegate {
 public:
  virtual ~AudioListenerDelegate() = default;
  // One buffer of system audio in the tap's format, with its cycle's host time.
  virtual void gotSystemPCMAudioBuffer(const std::shared_ptr<coreaudio::PcmBuffer>& buffer,
                                       std::uint64_t timestamp) = 0;
  // Not sent by the listener.
  virtual void gotPCMAudioBuffer(const std::shared_ptr<coreaudio::PcmBuffer>& buffer, std::uint64_t time) = 0;
  // A failure while starting the device, on the main queue.
  virtual void audioError(const foundation::Error& error) = 0;
  // Not sent by the listener.
  virtual void logThis(const std::string& text) = 0;
};

class BaseSystemListener : public std::enable_shared_from_this<BaseSystemListener> {
 public:
  using Completion = std::function<void(std::optional<foundation::Error>)>;

  virtual ~BaseSystemListener() = default;

  // Buffers are delivered on `queue`, which must outlive the listener; the
  // sample rate is accepted and not used.
  virtual void initOnQueue(dispatch::SerialQueue* queue, int sampleRate) = 0;
  // Calls the completion exactly once, before returning.
  virtual void startWithCompletion(const Completion& completion) = 0;
  // Safe at any time, and repeatedly.
  virtual void stop() = 0;

  bool isCapturingAudio() const { return isCapturingAudio_.load(); }
  int listenerStatus() const { return listenerStatus_.load(); }
  std::uint64_t audioBuffersReceived() const { return audioBuffersReceived_.load(); }
  // The delegate is not owned: it must outlive the listener (the audio
  // manager, its one delegate, lives as long as the process).
  void setDelegate(AudioListenerDelegate* delegate) { delegate_ = delegate; }
  AudioListenerDelegate* delegate() const { return delegate_.load(); }
  dispatch::SerialQueue* audioBufferQueue() const { return audioBufferQueue_.load(); }
  void setAudioBufferQueue(dispatch::SerialQueue* queue) { audioBufferQueue_ = queue; }

 protected:
  std::atomic<bool> isCapturingAudio_{false};
  std::atomic<int> listenerStatus_{0};
  std::atomic<std::uint64_t> audioBuffersReceived_{0};
  std::atomic<AudioListenerDelegate*> delegate_{nullptr};
  std::atomic<dispatch::SerialQueue*> audioBufferQueue_{nullptr};
};

}  // namespace soundtap
