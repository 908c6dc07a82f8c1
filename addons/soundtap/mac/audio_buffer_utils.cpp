#include "addons/soundtap/mac/audio_buffer_utils.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "addons/soundtap/mac/log_util.hpp"
#include "platform/coreaudio/converter.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/syslog/system_log.hpp"

namespace soundtap {

using namespace coreaudio;

std::shared_ptr<PcmBuffer> SliceAudioBuffer(const std::shared_ptr<PcmBuffer>& source, std::int64_t startFrame,
                                            std::int64_t endFrame) {
  if (!source) {
    LogError("SlicedAudioBuffer: source is nil");
    return nullptr;
  }
  auto length = static_cast<std::uint32_t>(endFrame - startFrame);
  if (length == 0) {
    LogError("SlicedAudioBuffer: slice length is 0");
    return nullptr;
  }
  auto slice = PcmBuffer::make(source->format(), length);
  if (!slice) {
    LogError("SlicedAudioBuffer: failed to allocate output buffer");
    return nullptr;
  }
  slice->setFrameLength(length);
  if (!source->int16ChannelData() || !slice->int16ChannelData()) {
    LogError("SlicedAudioBuffer: int16ChannelData is nil on source or target");
  } else if (startFrame < 0 || startFrame >= std::int64_t(source->frameLength())) {
    LogError("SlicedAudioBuffer: startFrame beyond source length");
  } else {
    auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(endFrame, source->frameLength()) - startFrame);
    slice->setFrameLength(count);
    std::memcpy(slice->int16ChannelData()[0], source->int16ChannelData()[0] + startFrame,
                std::size_t(count) * sizeof(std::int16_t));
  }
  return slice;
}

std::shared_ptr<PcmBuffer> CombinedAudioBuffers(const std::shared_ptr<PcmBuffer>& buffer1,
                                                const std::shared_ptr<PcmBuffer>& buffer2) {
  if (!buffer1) return LogError("CombinedAudioBuffers: buffer1 is nil"), nullptr;
  if (!buffer2) return LogError("CombinedAudioBuffers: buffer2 is nil"), nullptr;
  if (buffer1->frameLength() == 0) return LogError("CombinedAudioBuffers: buffer1 has 0 frames"), nullptr;
  if (buffer2->frameLength() == 0) return LogError("CombinedAudioBuffers: buffer2 has 0 frames"), nullptr;
  if (!buffer1->int16ChannelData()) return LogError("CombinedAudioBuffers: buffer1.int16ChannelData is nil"), nullptr;
  if (!buffer2->int16ChannelData()) return LogError("CombinedAudioBuffers: buffer2.int16ChannelData is nil"), nullptr;
  const std::uint32_t first = buffer1->frameLength(), second = buffer2->frameLength();
  auto combined = PcmBuffer::make(buffer1->format(), first + second);
  if (!combined || !combined->int16ChannelData()) {
    LogError("CombinedAudioBuffers: failed to allocate combined buffer or data nil");
    return nullptr;
  }
  std::int16_t* out = combined->int16ChannelData()[0];
  std::memcpy(out, buffer1->int16ChannelData()[0], std::size_t(first) * sizeof(std::int16_t));
  std::memcpy(out + first, buffer2->int16ChannelData()[0], std::size_t(second) * sizeof(std::int16_t));
  combined->setFrameLength(first + second);
  if (combined->frameLength() == 0) LogError("CombinedAudioBuffers: combined buffer ended up with 0 frames?");
  return combined;
}

double GetAudioBufferDuration(const std::shared_ptr<PcmBuffer>& buffer) {
  if (!buffer || buffer->format().sampleRate() <= 0) return 0;
  return double(buffer->frameLength()) * 1000.0 / buffer->format().sampleRate();
}

std::shared_ptr<PcmBuffer> ConvertAudioBufferToFormat(const std::shared_ptr<PcmBuffer>& source,
                                                      const AudioFormat* format) {
  if (!source || !format) return nullptr;
  auto converter = AudioConverter::make(source->format(), *format);
  if (!converter) {
    system_log::write("Failed to create AVAudioConverter");
    return nullptr;
  }
  auto capacity =
      static_cast<std::uint32_t>(double(source->frameLength()) / source->format().sampleRate() * format->sampleRate());
  auto destination = PcmBuffer::make(*format, capacity);
  if (!destination) {
    system_log::write("Failed to allocate destination buffer");
    return nullptr;
  }
  auto result = converter->convertBuffer(*destination, source);
  switch (result.status) {
    case OutputStatus::haveData: return destination;
    case OutputStatus::inputRanDry:
      system_log::write("ConvertAudioBufferToFormat: Not enough input available");
      return nullptr;
    case OutputStatus::endOfStream:
      system_log::write("ConvertAudioBufferToFormat: Reached end of input audio stream");
      return destination;
    case OutputStatus::error:
      system_log::write("ConvertAudioBufferToFormat: Error converting audio buffer: " +
                        (result.error ? result.error->localizedDescription() : std::string("(null)")));
      return nullptr;
  }
  system_log::write("ConvertAudioBufferToFormat: Unknown audio converter output status " +
                    std::to_string(static_cast<long>(result.status)));
  return nullptr;
}

AudioDeviceID GetDefaultOutputDeviceID() {
  AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  AudioDeviceID device = 0;
  std::uint32_t size = sizeof device;
  OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device);
  if (status != noErr) {
    system_log::write("[GetDefaultOutputDeviceID] Failed to get default output device. Error: " +
                      std::to_string(status));
    return 0;
  }
  return device;
}

}  // namespace soundtap
