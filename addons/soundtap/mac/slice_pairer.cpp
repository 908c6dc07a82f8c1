#include "addons/soundtap/mac/slice_pairer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "addons/soundtap/mac/audio_buffer_utils.hpp"
#include "addons/soundtap/mac/log_util.hpp"
#include "platform/syslog/system_log.hpp"

namespace soundtap {

SlicePairer::SlicePairer(AudioFormat format, std::shared_ptr<audio_processing::AudioProcessing> canceller)
    : format_(std::move(format)), canceller_(std::move(canceller)) {}

void SlicePairer::reset(bool awaitingSystemAudio) {
  microphoneSlices_.clear();
  systemSlices_.clear();
  microphoneLeftover_ = nullptr;
  systemLeftover_ = nullptr;
  firstMicrophoneTimestampMs_ = 0;
  awaitingFirstSystemFrame_ = awaitingSystemAudio;
  synchronizing_ = false;
}

void SlicePairer::push(const std::shared_ptr<PcmBuffer>& buffer, std::uint64_t startTime, bool fromMicrophone,
                       const Deliver& deliver) {
  if (fromMicrophone && !synchronizing_) {
    if (awaitingFirstSystemFrame_ && firstMicrophoneTimestampMs_ == 0) firstMicrophoneTimestampMs_ = startTime;
    deliver(buffer, false);
    return;
  }
  if (!fromMicrophone) {
    if (awaitingFirstSystemFrame_) startPairingAt(startTime, deliver);
    deliver(buffer, true);
  }
  sliceIntoQueue(buffer, startTime, fromMicrophone, deliver);
  if (!microphoneSlices_.empty()) pairQueuedSlices(deliver);
}

void SlicePairer::sliceIntoQueue(std::shared_ptr<PcmBuffer> buffer, std::uint64_t startTime, bool fromMicrophone,
                                 const Deliver& deliver) {
  auto& leftover = fromMicrophone ? microphoneLeftover_ : systemLeftover_;
  auto& queue = fromMicrophone ? microphoneSlices_ : systemSlices_;
  if (leftover) {
    if (auto joined = CombinedAudioBuffers(leftover, buffer)) {
      double earlier = double(startTime) - GetAudioBufferDuration(leftover);
      startTime = static_cast<std::uint64_t>(std::max(earlier, 0.0));
      buffer = std::move(joined);
      leftover = nullptr;
    }
  }
  const std::uint32_t length = buffer->frameLength();
  std::uint32_t offset = 0;
  for (; offset + kSliceFrames <= length; offset += kSliceFrames) {
    auto slice = SliceAudioBuffer(buffer, offset, offset + kSliceFrames);
    if (!slice) continue;
    // A source that stops (system audio after a device change, sleep or a
    // failing tap) must neither grow the other's queue without bound nor
    // swallow the microphone: a full queue lets its oldest slice go, a
    // microphone slice to the host unprocessed, a system slice (already
    // delivered whole) to nowhere.
    if (queue.size() >= kMaxQueuedSlices) {
      auto oldest = std::move(queue.front());
      queue.pop_front();
      if (fromMicrophone) deliver(oldest.buffer, false);
    }
    auto offsetMs = static_cast<std::uint64_t>(double(offset) / kSampleRate * 1000);
    queue.push_back({std::move(slice), startTime + offsetMs});
  }
  leftover = offset < length ? SliceAudioBuffer(buffer, offset, length) : nullptr;
}

void SlicePairer::pairQueuedSlices(const Deliver& deliver) {
  const audio_processing::StreamConfig mono(kSampleRate, 1);
  while (!microphoneSlices_.empty() && !systemSlices_.empty()) {
    auto& microphone = microphoneSlices_.front();
    auto& system = systemSlices_.front();
    auto d = static_cast<std::int64_t>(microphone.startTime - system.startTime);
    if (d > -11 && d < 11) {
      std::int16_t* far = system.buffer->int16ChannelData()[0];
      std::int16_t* near = microphone.buffer->int16ChannelData()[0];
      if (canceller_) {
        canceller_->set_stream_delay_ms(static_cast<std::int32_t>(system.startTime - microphone.startTime));
        canceller_->ProcessReverseStream(far, mono, mono, far);
        canceller_->ProcessStream(near, mono, mono, near);
      }
      if (auto processed = bufferWithSamples(near, kSliceFrames))
        deliver(processed, false);
      else
        system_log::write("Failed to create buffer for processed audio");
      microphoneSlices_.pop_front();
      systemSlices_.pop_front();
    } else if (d < 0) {
      microphoneSlices_.pop_front();
    } else {
      systemSlices_.pop_front();
    }
  }
}

void SlicePairer::startPairingAt(std::uint64_t systemStartMs, const Deliver& deliver) {
  std::uint64_t lead = firstMicrophoneTimestampMs_ != 0 && firstMicrophoneTimestampMs_ < systemStartMs
                           ? systemStartMs - firstMicrophoneTimestampMs_
                           : 0;
  awaitingFirstSystemFrame_ = false;
  firstMicrophoneTimestampMs_ = 0;
  microphoneSlices_.clear();
  microphoneLeftover_ = nullptr;
  synchronizing_ = true;
  Log("Microphone ran " + std::to_string(lead) + " ms before system audio; padding the system track", "info");
  if (lead == 0) return;
  auto frames = static_cast<std::uint32_t>(lead * std::uint64_t(kSampleRate) / 1000);
  auto silence = PcmBuffer::make(format_, frames);
  if (!silence) return;
  silence->setFrameLength(frames);
  std::fill_n(silence->int16ChannelData()[0], frames, std::int16_t(0));
  deliver(silence, true);
}

std::shared_ptr<PcmBuffer> SlicePairer::bufferWithSamples(const std::int16_t* data, std::uint32_t frameCount) {
  static std::atomic<int> calls{0};
  int call = ++calls;
  auto buffer = PcmBuffer::make(format_, frameCount);
  if (!buffer) {
    LogError("Failed to allocate AVAudioPCMBuffer");
    return nullptr;
  }
  if (!buffer->int16ChannelData()) {
    if (call % 1000 == 0) system_log::writef("[CREATE-BUFFER] #%d - ERROR: channelData is NULL!", call);
    return nullptr;
  }
  buffer->setFrameLength(frameCount);
  std::memcpy(buffer->int16ChannelData()[0], data, std::size_t(frameCount) * sizeof(std::int16_t));
  return buffer;
}

}  // namespace soundtap
