#pragma once
// Combined capture's pairing by time stamp, on the processing queue. Until
// the first system buffer arrives the microphone goes to the host whole; that
// buffer starts pairing (after the silence the microphone ran alone) and from
// then on both sources are cut into 480-frame slices, carrying what does not
// fill a slice over to the next buffer, and each microphone slice whose stamp
// lies within 10 ms of a system slice's goes through the echo canceller and
// to the host; a slice with no partner in time is dropped. System buffers
// reach the host whole, as they arrive.
//
// Threads: everything on one thread (the processing queue), except
// `stopSynchronizing`, which any thread may call.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "platform/audio_processing/audio_processing.hpp"
#include "platform/coreaudio/format.hpp"

namespace soundtap {

using coreaudio::AudioFormat;
using coreaudio::PcmBuffer;

// One 480-frame slice of the target format with the millisecond of host time
// at which its first frame was captured.
struct TimestampedAudioBuffer {
  std::shared_ptr<PcmBuffer> buffer;
  std::uint64_t startTime = 0;
};

class SlicePairer {
 public:
  // (buffer in the target format, isSystem).
  using Deliver = std::function<void(const std::shared_ptr<PcmBuffer>& buffer, bool isSystem)>;

  static constexpr int kSampleRate = 48000;
  static constexpr std::uint32_t kSliceFrames = 480;
  // At most one second of slices waits in each queue.
  static constexpr std::size_t kMaxQueuedSlices = 100;

  // `format` is the target format (48 kHz mono 16-bit); without a canceller
  // a paired microphone slice reaches the host as it was captured.
  SlicePairer(AudioFormat format, std::shared_ptr<audio_processing::AudioProcessing> canceller);

  // Forgets the queues, the leftovers and the microphone's first stamp;
  // `awaitingSystemAudio` makes the next system buffer start pairing.
  void reset(bool awaitingSystemAudio);
  // Any thread: microphone buffers go to the host whole again until the next
  // system buffer that starts pairing.
  void stopSynchronizing() { synchronizing_ = false; }

  // One captured buffer stamped with the millisecond of its first frame.
  void push(const std::shared_ptr<PcmBuffer>& buffer, std::uint64_t startMs, bool fromMicrophone,
            const Deliver& deliver);

  const std::deque<TimestampedAudioBuffer>& queuedSlices(bool fromMicrophone) const {
    return fromMicrophone ? microphoneSlices_ : systemSlices_;
  }
  const std::shared_ptr<PcmBuffer>& leftover(bool fromMicrophone) const {
    return fromMicrophone ? microphoneLeftover_ : systemLeftover_;
  }

 private:
  void startPairingAt(std::uint64_t systemStartMs, const Deliver& deliver);
  void sliceIntoQueue(std::shared_ptr<PcmBuffer> buffer, std::uint64_t startTime, bool fromMicrophone,
                      const Deliver& deliver);
  void pairQueuedSlices(const Deliver& deliver);
  std::shared_ptr<PcmBuffer> bufferWithSamples(const std::int16_t* data, std::uint32_t frameCount);

  const AudioFormat format_;
  const std::shared_ptr<audio_processing::AudioProcessing> canceller_;
  std::atomic<bool> synchronizing_{false};
  bool awaitingFirstSystemFrame_ = false;
  std::uint64_t firstMicrophoneTimestampMs_ = 0;
  std::shared_ptr<PcmBuffer> microphoneLeftover_;
  std::shared_ptr<PcmBuffer> systemLeftover_;
  std::deque<TimestampedAudioBuffer> microphoneSlices_;
  std::deque<TimestampedAudioBuffer> systemSlices_;
};

}  // namespace soundtap
