#pragma once
// The echo canceller as the capture engine calls it, in the shape of the
// newer webrtc-audio-processing interface: a configuration that enables the
// high-pass filter and the echo canceller, a builder, `Initialize` with four
// stream configurations, and per 10 ms pair `set_stream_delay_ms`,
// `ProcessReverseStream` and `ProcessStream` on 16-bit samples.
//
// Underneath runs the library Debian packages (0.3): its full-band echo
// canceller, not the newer AEC3, with the extended filter and delay-agnostic
// mode on (audio_processing.cpp says why).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace audio_processing {

class StreamConfig {
 public:
  explicit StreamConfig(int sampleRateHz = 0, std::size_t numChannels = 0)
      : sampleRateHz_(sampleRateHz), numChannels_(numChannels) {}
  int sample_rate_hz() const { return sampleRateHz_; }
  std::size_t num_channels() const { return numChannels_; }
  // Frames in one 10 ms chunk.
  std::size_t num_frames() const { return static_cast<std::size_t>(sampleRateHz_ / 100); }

 private:
  int sampleRateHz_;
  std::size_t numChannels_;
};

struct ProcessingConfig {
  StreamConfig input_stream;
  StreamConfig output_stream;
  StreamConfig reverse_input_stream;
  StreamConfig reverse_output_stream;
};

class AudioProcessing {
 public:
  // Every setting off but those named: the library's defaults otherwise.
  struct Config {
    struct {
      bool enabled = false;
    } high_pass_filter;
    struct {
      bool enabled = false;
    } echo_canceller;
  };

  ~AudioProcessing();

  // 0 on success, a negative library error otherwise (as the library counts them).
  int Initialize(const ProcessingConfig& config);
  int set_stream_delay_ms(int delay);
  // The far end: analysed, and copied to `dest` (which may be `src`).
  int ProcessReverseStream(const std::int16_t* src, const StreamConfig& input, const StreamConfig& output,
                           std::int16_t* dest);
  // The near end: echo removed into `dest` (which may be `src`).
  int ProcessStream(const std::int16_t* src, const StreamConfig& input, const StreamConfig& output, std::int16_t* dest);

 private:
  friend class AudioProcessingBuilder;
  struct Impl;
  explicit AudioProcessing(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class AudioProcessingBuilder {
 public:
  AudioProcessingBuilder& SetConfig(const AudioProcessing::Config& config) {
    config_ = config;
    return *this;
  }
  // Nothing when the library cannot make an instance.
  std::shared_ptr<AudioProcessing> Create();

 private:
  AudioProcessing::Config config_;
};

}  // namespace audio_processing
