#include "platform/audio_processing/audio_processing.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstring>

namespace audio_processing {

struct AudioProcessing::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::AudioFrame frame;

  // One chunk through the library's frame, which it processes in place.
  int process(const std::int16_t* src, const StreamConfig& input, std::int16_t* dest, bool reverse) {
    std::size_t samples = input.num_frames() * input.num_channels();
    if (samples == 0 || samples > webrtc::AudioFrame::kMaxDataSizeSamples)
      return webrtc::AudioProcessing::kBadDataLengthError;
    frame.sample_rate_hz_ = input.sample_rate_hz();
    frame.num_channels_ = static_cast<int>(input.num_channels());
    frame.samples_per_channel_ = input.num_frames();
    std::memcpy(frame.data_, src, samples * sizeof(std::int16_t));
    int result = reverse ? apm->ProcessReverseStream(&frame) : apm->ProcessStream(&frame);
    std::memcpy(dest, frame.data_, samples * sizeof(std::int16_t));
    return result;
  }
};

AudioProcessing::AudioProcessing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioProcessing::~AudioProcessing() = default;

int AudioProcessing::Initialize(const ProcessingConfig& config) {
  auto stream = [](const StreamConfig& s) { return webrtc::StreamConfig(s.sample_rate_hz(), s.num_channels()); };
  webrtc::ProcessingConfig processing = {{stream(config.input_stream), stream(config.output_stream),
                                          stream(config.reverse_input_stream), stream(config.reverse_output_stream)}};
  return impl_->apm->Initialize(processing);
}

int AudioProcessing::set_stream_delay_ms(int delay) { return impl_->apm->set_stream_delay_ms(delay); }

int AudioProcessing::ProcessReverseStream(const std::int16_t* src, const StreamConfig& input, const StreamConfig&,
                                          std::int16_t* dest) {
  return impl_->process(src, input, dest, true);
}

int AudioProcessing::ProcessStream(const std::int16_t* src, const StreamConfig& input, const StreamConfig&,
                                   std::int16_t* dest) {
  return impl_->process(src, input, dest, false);
}

std::shared_ptr<AudioProcessing> AudioProcessingBuilder::Create() {
  // 0.3's canceller is the older full-band one. Its default filter expects
  // the device delay to be reported exactly; the extended filter covers a
  // longer echo path and follows a delay that drifts. The delay we pass per
  // pair is the difference of the two slices' stamps (−10 to 10 ms, and the
  // library clamps a negative one to 0), not the acoustic delay, so the
  // canceller has to estimate that itself: delay-agnostic mode.
  webrtc::Config extra;
  extra.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  extra.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  auto impl = std::make_unique<AudioProcessing::Impl>();
  impl->apm.reset(webrtc::AudioProcessing::Create(extra));
  if (!impl->apm) return nullptr;
  impl->apm->high_pass_filter()->Enable(config_.high_pass_filter.enabled);
  impl->apm->echo_cancellation()->Enable(config_.echo_canceller.enabled);
  return std::shared_ptr<AudioProcessing>(new AudioProcessing(std::move(impl)));
}

}  // namespace audio_processing
