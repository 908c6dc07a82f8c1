#include "platform/coreaudio/converter.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace coreaudio {

namespace {

float sampleAt(const AudioFormat& format, const void* data, std::size_t index) {
  switch (format.commonFormat()) {
    case CommonFormat::pcmFormatInt16: return static_cast<const std::int16_t*>(data)[index] / 32768.0f;
    case CommonFormat::pcmFormatInt32:
      return static_cast<float>(static_cast<const std::int32_t*>(data)[index] / 2147483648.0);
    case CommonFormat::pcmFormatFloat32: return static_cast<const float*>(data)[index];
    case CommonFormat::pcmFormatFloat64: return static_cast<float>(static_cast<const double*>(data)[index]);
    case CommonFormat::otherFormat: return 0;
  }
  return 0;
}

void storeSample(const AudioFormat& format, void* data, std::size_t index, float value) {
  switch (format.commonFormat()) {
    case CommonFormat::pcmFormatInt16: {
      float scaled = std::nearbyint(value * 32768.0f);
      static_cast<std::int16_t*>(data)[index] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
      return;
    }
    case CommonFormat::pcmFormatInt32: {
      double scaled = std::nearbyint(double(value) * 2147483648.0);
      static_cast<std::int32_t*>(data)[index] =
          static_cast<std::int32_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
      return;
    }
    case CommonFormat::pcmFormatFloat32: static_cast<float*>(data)[index] = value; return;
    case CommonFormat::pcmFormatFloat64: static_cast<double*>(data)[index] = value; return;
    case CommonFormat::otherFormat: return;
  }
}

bool channelsConvert(std::uint32_t from, std::uint32_t to) { return from == to || to == 1 || from == 1; }

}  // namespace

void appendAsFloat(const AudioFormat& format, const AudioBufferList& list, std::uint32_t frameOffset,
                   std::uint32_t frames, std::uint32_t channels, std::vector<float>& out) {
  const std::uint32_t sourceChannels = format.channelCount();
  const std::size_t start = out.size();
  out.resize(start + std::size_t(frames) * channels, 0.0f);
  float* dst = out.data() + start;
  auto read = [&](std::uint32_t frame, std::uint32_t channel) {
    if (format.isInterleaved())
      return sampleAt(format, list.mBuffers[0].mData, std::size_t(frame) * sourceChannels + channel);
    return sampleAt(format, list.mBuffers[channel].mData, frame);
  };
  for (std::uint32_t f = 0; f < frames; ++f) {
    std::uint32_t frame = frameOffset + f;
    if (channels == sourceChannels) {
      for (std::uint32_t c = 0; c < channels; ++c) dst[std::size_t(f) * channels + c] = read(frame, c);
    } else if (channels == 1) {
      float sum = 0;
      for (std::uint32_t c = 0; c < sourceChannels; ++c) sum += read(frame, c);
      dst[f] = sum / static_cast<float>(sourceChannels);
    } else {
      float value = read(frame, 0);
      for (std::uint32_t c = 0; c < channels; ++c) dst[std::size_t(f) * channels + c] = value;
    }
  }
}

void writeFromFloat(const float* samples, std::uint32_t frames, const AudioFormat& format, AudioBufferList& list,
                    std::uint32_t frameOffset) {
  const std::uint32_t channels = format.channelCount();
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      float value = samples[std::size_t(f) * channels + c];
      if (format.isInterleaved())
        storeSample(format, list.mBuffers[0].mData, std::size_t(frameOffset + f) * channels + c, value);
      else
        storeSample(format, list.mBuffers[c].mData, frameOffset + f, value);
    }
  }
}

struct AudioConverter::Resampler {
  SRC_STATE* state = nullptr;
  double ratio = 1;
  int channels = 1;
  ~Resampler() {
    if (state) src_delete(state);
  }
};

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  if (!channelsConvert(from.channelCount(), to.channelCount())) return nullptr;
  std::unique_ptr<AudioConverter> converter(new AudioConverter(from, to));
  if (from.sampleRate() != to.sampleRate()) {
    auto resampler = std::make_unique<Resampler>();
    int error = 0;
    // The fastest band-limited converter: each capture cycle pays for it on the
    // audio path, and it is still a real sinc interpolation.
    resampler->state = src_new(SRC_SINC_FASTEST, static_cast<int>(to.channelCount()), &error);
    if (!resampler->state) return nullptr;
    resampler->ratio = to.sampleRate() / from.sampleRate();
    resampler->channels = static_cast<int>(to.channelCount());
    converter->resampler_ = std::move(resampler);
  }
  return converter;
}

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}
AudioConverter::~AudioConverter() = default;

void AudioConverter::reset() {
  pendingIn_.clear();
  pendingOut_.clear();
  inputEnded_ = false;
  flushed_ = false;
  if (resampler_) src_reset(resampler_->state);
}

AudioConverter::Result AudioConverter::convertBuffer(PcmBuffer& output, std::shared_ptr<PcmBuffer> input) {
  return convert(output, [&input](std::uint32_t, InputStatus& status) {
    status = input ? InputStatus::haveData : InputStatus::endOfStream;
    return std::exchange(input, nullptr);
  });
}

AudioConverter::Result AudioConverter::convert(PcmBuffer& output, const InputBlock& input) {
  if (!(output.format() == to_))
    return {OutputStatus::error, foundation::Error("com.apple.coreaudio.avfaudio", kAudio_ParamError)};
  const std::uint32_t channels = to_.channelCount();
  const std::uint32_t capacity = output.frameCapacity();
  std::uint32_t written = 0;
  output.setFrameLength(capacity);
  AudioBufferList& list = *output.mutableAudioBufferList();
  auto finish = [&](OutputStatus status) {
    output.setFrameLength(written);
    return Result{status, std::nullopt};
  };
  bool stalled = false;  // the resampler took nothing: it needs more input first
  for (;;) {
    if (!pendingOut_.empty()) {
      std::uint32_t frames = std::min<std::uint32_t>(capacity - written, pendingOut_.size() / channels);
      writeFromFloat(pendingOut_.data(), frames, to_, list, written);
      pendingOut_.erase(pendingOut_.begin(), pendingOut_.begin() + std::size_t(frames) * channels);
      written += frames;
    }
    if (written == capacity) return finish(OutputStatus::haveData);
    if (flushed_) return finish(OutputStatus::endOfStream);
    if ((pendingIn_.empty() || stalled) && !inputEnded_) {
      InputStatus status = InputStatus::endOfStream;
      std::uint32_t wanted = capacity - written;
      if (resampler_) wanted = static_cast<std::uint32_t>(std::ceil(wanted / resampler_->ratio));
      std::shared_ptr<PcmBuffer> buffer = input(std::max(wanted, 1u), status);
      if (status == InputStatus::noDataNow) return finish(OutputStatus::inputRanDry);
      if (status == InputStatus::endOfStream) {
        inputEnded_ = true;
      } else if (buffer && buffer->frameLength() > 0) {
        if (!(buffer->format() == from_))
          return {OutputStatus::error, foundation::Error("com.apple.coreaudio.avfaudio", kAudio_ParamError)};
        appendAsFloat(from_, *buffer->audioBufferList(), 0, buffer->frameLength(), channels, pendingIn_);
      } else {
        return finish(OutputStatus::inputRanDry);
      }
    }
    if (!resampler_) {
      pendingOut_.insert(pendingOut_.end(), pendingIn_.begin(), pendingIn_.end());
      pendingIn_.clear();
      if (inputEnded_) flushed_ = true;
      continue;
    }
    long inFrames = static_cast<long>(pendingIn_.size() / channels);
    long room = static_cast<long>(std::ceil(inFrames * resampler_->ratio)) + 64;
    std::vector<float> produced(std::size_t(room) * channels);
    SRC_DATA data{};
    data.data_in = pendingIn_.data();
    data.input_frames = inFrames;
    data.data_out = produced.data();
    data.output_frames = room;
    data.end_of_input = inputEnded_ ? 1 : 0;
    data.src_ratio = resampler_->ratio;
    if (int error = src_process(resampler_->state, &data); error != 0) {
      output.setFrameLength(written);
      return {OutputStatus::error,
              foundation::Error::withDescription("com.apple.coreaudio.avfaudio", error, src_strerror(error))};
    }
    pendingIn_.erase(pendingIn_.begin(), pendingIn_.begin() + std::size_t(data.input_frames_used) * channels);
    pendingOut_.insert(pendingOut_.end(), produced.begin(),
                       produced.begin() + std::size_t(data.output_frames_gen) * channels);
    stalled = data.input_frames_used == 0 && data.output_frames_gen == 0;
    if (inputEnded_ && data.output_frames_gen == 0 && pendingIn_.empty()) flushed_ = true;
    if (inputEnded_ && stalled) flushed_ = true;  // nothing more will come out
  }
}

}  // namespace coreaudio
