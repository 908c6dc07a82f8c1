#pragma once
// The PCM converter (AVAudioConverter): sample type, channel count and rate.
// Several channels become one by their mean, one becomes several by copying;
// float samples become 16-bit integers with clipping; the rate is converted
// for real with libsamplerate. The input block and the output statuses are
// the platform's: the converter pulls input until the output buffer is full
// or the input reports the end of its stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/coreaudio/format.hpp"
#include "platform/foundation/error.hpp"

namespace coreaudio {

enum class InputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class OutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Samples of any supported format as interleaved floats in [-1, 1], mixed to
// `channels` channels, appended to `out`.
void appendAsFloat(const AudioFormat& format, const AudioBufferList& list, std::uint32_t frameOffset,
                   std::uint32_t frames, std::uint32_t channels, std::vector<float>& out);
// Interleaved floats of the format's channel count written at `frameOffset`
// into a buffer list of that format.
void writeFromFloat(const float* samples, std::uint32_t frames, const AudioFormat& format, AudioBufferList& list,
                    std::uint32_t frameOffset);

class AudioConverter {
 public:
  using InputBlock = std::function<std::shared_ptr<PcmBuffer>(std::uint32_t packets, InputStatus& status)>;
  struct Result {
    OutputStatus status;
    std::optional<foundation::Error> error;
  };

  // Nothing when no conversion between the two formats exists here (channel
  // counts other than n to 1, 1 to n or n to n).
  static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);
  ~AudioConverter();

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // Fills `output` from frame 0 up to its capacity.
  Result convert(PcmBuffer& output, const InputBlock& input);
  // `convert` with an input block that supplies `input` on its first call and
  // reports the end of the stream on every later one.
  Result convertBuffer(PcmBuffer& output, std::shared_ptr<PcmBuffer> input);
  // Forgets buffered audio and the end of the stream: the next call starts a new one.
  void reset();

 private:
  AudioConverter(const AudioFormat& from, const AudioFormat& to);
  AudioFormat from_;
  AudioFormat to_;
  struct Resampler;
  std::unique_ptr<Resampler> resampler_;  // none when the rates are equal
  std::vector<float> pendingIn_;          // decoded, not yet resampled
  std::vector<float> pendingOut_;         // converted, not yet handed out
  bool inputEnded_ = false;
  bool flushed_ = false;
};

}  // namespace coreaudio
