#pragma once
// Plain functions on PCM buffers shared by the audio manager and the pairing
// stage: slicing, joining, duration, conversion to a format, and the default
// output device. Slicing and joining expect 16-bit samples in one
// non-interleaved channel (the target format). Each function that makes a
// buffer returns a new one or null, after saying why.

#include <cstdint>
#include <memory>

#include "platform/coreaudio/format.hpp"
#include "platform/coreaudio/types.hpp"

namespace soundtap {

using coreaudio::AudioFormat;
using coreaudio::PcmBuffer;

// Frames [startFrame, endFrame) of the source; the end is cut to the source's length.
std::shared_ptr<PcmBuffer> SliceAudioBuffer(const std::shared_ptr<PcmBuffer>& source, std::int64_t startFrame,
                                            std::int64_t endFrame);
// The first buffer's frames followed by the second's, in the first's format.
std::shared_ptr<PcmBuffer> CombinedAudioBuffers(const std::shared_ptr<PcmBuffer>& buffer1,
                                                const std::shared_ptr<PcmBuffer>& buffer2);
// Milliseconds, fractional.
double GetAudioBufferDuration(const std::shared_ptr<PcmBuffer>& buffer);
std::shared_ptr<PcmBuffer> ConvertAudioBufferToFormat(const std::shared_ptr<PcmBuffer>& source,
                                                      const AudioFormat* format);
coreaudio::AudioDeviceID GetDefaultOutputDeviceID();

}  // namespace soundtap
