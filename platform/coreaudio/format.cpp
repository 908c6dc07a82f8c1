#include "platform/coreaudio/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace coreaudio {

namespace {

std::uint32_t sampleBytes(CommonFormat format) {
  switch (format) {
    case CommonFormat::pcmFormatInt16: return 2;
    case CommonFormat::pcmFormatFloat32:
    case CommonFormat::pcmFormatInt32: return 4;
    case CommonFormat::pcmFormatFloat64: return 8;
    case CommonFormat::otherFormat: return 0;
  }
  return 0;
}

}  // namespace

std::optional<AudioFormat> AudioFormat::make(CommonFormat format, double sampleRate, std::uint32_t channels,
                                             bool interleaved) {
  std::uint32_t bytes = sampleBytes(format);
  if (bytes == 0 || !(sampleRate > 0) || !std::isfinite(sampleRate) || channels == 0) return std::nullopt;
  if (channels == 1) interleaved = false;  // one channel reads the same either way; the platform says non-interleaved
  if (!interleaved && channels > kMaxBuffersPerList) return std::nullopt;
  AudioFormat f;
  f.common_ = format;
  f.sampleRate_ = sampleRate;
  f.channels_ = channels;
  f.interleaved_ = interleaved;
  auto& d = f.description_;
  d.mSampleRate = sampleRate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsPacked |
                   (format == CommonFormat::pcmFormatFloat32 || format == CommonFormat::pcmFormatFloat64
                        ? kAudioFormatFlagIsFloat
                        : kAudioFormatFlagIsSignedInteger) |
                   (interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = interleaved ? bytes * channels : bytes;
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = bytes * 8;
  return f;
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const AudioStreamBasicDescription& d) {
  if (d.mFormatID != kAudioFormatLinearPCM || (d.mFormatFlags & kAudioFormatFlagIsBigEndian) ||
      d.mFramesPerPacket != 1 || d.mChannelsPerFrame == 0)
    return std::nullopt;
  bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
  bool interleaved = !(d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && d.mChannelsPerFrame > 1;
  CommonFormat common = CommonFormat::otherFormat;
  if (isFloat && d.mBitsPerChannel == 32) common = CommonFormat::pcmFormatFloat32;
  if (isFloat && d.mBitsPerChannel == 64) common = CommonFormat::pcmFormatFloat64;
  if (!isFloat && (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) && d.mBitsPerChannel == 16)
    common = CommonFormat::pcmFormatInt16;
  if (!isFloat && (d.mFormatFlags & kAudioFormatFlagIsSignedInteger) && d.mBitsPerChannel == 32)
    common = CommonFormat::pcmFormatInt32;
  if (common == CommonFormat::otherFormat) return std::nullopt;
  std::uint32_t frameBytes = sampleBytes(common) * (interleaved ? d.mChannelsPerFrame : 1);
  if (d.mBytesPerFrame != frameBytes) return std::nullopt;  // padded or packed oddly
  return make(common, d.mSampleRate, d.mChannelsPerFrame, interleaved);
}

std::uint32_t AudioFormat::bytesPerSample() const { return sampleBytes(common_); }

std::string AudioFormat::description() const {
  const char* type = "";
  switch (common_) {
    case CommonFormat::pcmFormatFloat32: type = "Float32"; break;
    case CommonFormat::pcmFormatFloat64: type = "Float64"; break;
    case CommonFormat::pcmFormatInt16: type = "Int16"; break;
    case CommonFormat::pcmFormatInt32: type = "Int32"; break;
    case CommonFormat::otherFormat: type = "Other"; break;
  }
  char text[128];
  std::snprintf(text, sizeof text, "<AVAudioFormat: %u ch, %.0f Hz, %s%s>", channels_, sampleRate_, type,
                channels_ > 1 ? (interleaved_ ? ", interleaved" : ", deinterleaved") : "");
  return text;
}

std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (frameCapacity == 0) return nullptr;
  return std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity));
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacity) : format_(format), capacity_(capacity) {
  std::uint32_t buffers = format.isInterleaved() ? 1 : format.channelCount();
  std::size_t bytes = std::size_t(capacity) * format.streamDescription().mBytesPerFrame;
  storage_.assign(buffers, std::vector<std::uint8_t>(bytes, 0));
  list_.mNumberBuffers = buffers;
  for (std::uint32_t i = 0; i < buffers; ++i) {
    list_.mBuffers[i].mNumberChannels = format.isInterleaved() ? format.channelCount() : 1;
    list_.mBuffers[i].mData = storage_[i].data();
    channels_.push_back(storage_[i].data());
  }
  setFrameLength(0);
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
  length_ = std::min(frames, capacity_);
  for (std::uint32_t i = 0; i < list_.mNumberBuffers; ++i)
    list_.mBuffers[i].mDataByteSize = length_ * format_.streamDescription().mBytesPerFrame;
}

std::int16_t* const* PcmBuffer::int16ChannelData() {
  if (format_.commonFormat() != CommonFormat::pcmFormatInt16) return nullptr;
  return reinterpret_cast<std::int16_t* const*>(channels_.data());
}

float* const* PcmBuffer::floatChannelData() {
  if (format_.commonFormat() != CommonFormat::pcmFormatFloat32) return nullptr;
  return reinterpret_cast<float* const*>(channels_.data());
}

AudioBufferList* PcmBuffer::mutableAudioBufferList() { return &list_; }

}  // namespace coreaudio
