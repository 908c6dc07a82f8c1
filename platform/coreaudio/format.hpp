#pragma once
// PCM formats and buffers (AVAudioFormat, AVAudioPCMBuffer): a format in one
// of the common sample types, and a buffer of frames in it whose storage is
// also reachable as a Core Audio buffer list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreaudio/types.hpp"

namespace coreaudio {

enum class CommonFormat {
  otherFormat = 0,
  pcmFormatFloat32 = 1,
  pcmFormatFloat64 = 2,
  pcmFormatInt16 = 3,
  pcmFormatInt32 = 4
};

class AudioFormat {
 public:
  // Nothing for a rate of 0 or less, no channels, or more channels than a
  // buffer list holds when not interleaved.
  static std::optional<AudioFormat> make(CommonFormat format, double sampleRate, std::uint32_t channels,
                                         bool interleaved);
  // Nothing for a description no common format expresses: not linear PCM,
  // big-endian, unpacked, or sample sizes other than 16/32-bit integers and
  // 32/64-bit floats.
  static std::optional<AudioFormat> fromStreamDescription(const AudioStreamBasicDescription& description);

  CommonFormat commonFormat() const { return common_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channels_; }
  bool isInterleaved() const { return interleaved_; }
  std::uint32_t bytesPerSample() const;
  const AudioStreamBasicDescription& streamDescription() const { return description_; }
  // "<AVAudioFormat: 1 ch, 48000 Hz, Int16>" as the platform prints one.
  std::string description() const;

  bool operator==(const AudioFormat& other) const { return description_ == other.description_; }

 private:
  AudioFormat() = default;
  CommonFormat common_ = CommonFormat::otherFormat;
  double sampleRate_ = 0;
  std::uint32_t channels_ = 0;
  bool interleaved_ = false;
  AudioStreamBasicDescription description_;
};

class PcmBuffer {
 public:
  // Nothing for a capacity of 0.
  static std::shared_ptr<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return capacity_; }
  std::uint32_t frameLength() const { return length_; }
  // Clamped to the capacity; the buffer list's byte sizes follow.
  void setFrameLength(std::uint32_t frames);

  // One pointer per channel, or null when the samples are not of that type.
  std::int16_t* const* int16ChannelData();
  float* const* floatChannelData();

  // The storage as the platform's buffer list; byte sizes match frameLength.
  const AudioBufferList* audioBufferList() const { return &list_; }
  // For rendering into, at the current frame length.
  AudioBufferList* mutableAudioBufferList();

 private:
  PcmBuffer(const AudioFormat& format, std::uint32_t capacity);
  AudioFormat format_;
  std::uint32_t capacity_;
  std::uint32_t length_ = 0;
  std::vector<std::vector<std::uint8_t>> storage_;
  std::vector<void*> channels_;
  AudioBufferList list_;
};

}  // namespace coreaudio
