// One canceller over one pair of WAV files (48 kHz mono 16-bit): the far end
// (what the machine played) and the microphone. Writes the cancelled
// microphone as a WAV file and prints, as one JSON line, the processor time
// the canceller took. "tamsel": the capture engine's canceller, called as the
// pairing stage calls it (per 10 ms pair: the delay, the far end, the
// microphone, in place); "speex": speexdsp's echo canceller with its
// residual-echo suppressor, as PulseAudio's speex method sets it up.
//
//   bench_echo_cancel_run tamsel|speex FAR.wav MIC.wav OUT.wav

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/audio_processing/audio_processing.hpp"

namespace {

constexpr int kRate = 48000;
constexpr int kChunk = 480;

// The samples of a 16-bit mono WAV file written by this benchmark's own script
// (a 44-byte header, then the data).
std::vector<std::int16_t> readWav(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44) return {};
  std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

bool writeWav(const char* path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), data);
  return bool(out);
}

double threadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s tamsel|speex FAR.wav MIC.wav OUT.wav\n", argv[0]);
    return 2;
  }
  std::string method = argv[1];
  auto far = readWav(argv[2]);
  auto mic = readWav(argv[3]);
  std::size_t chunks = std::min(far.size(), mic.size()) / kChunk;
  if (chunks == 0) {
    std::fprintf(stderr, "%s or %s holds no audio\n", argv[2], argv[3]);
    return 1;
  }
  std::vector<std::int16_t> out(chunks * kChunk);
  double seconds = 0;
  if (method == "tamsel") {
    audio_processing::AudioProcessing::Config config;
    config.high_pass_filter.enabled = true;
    config.echo_canceller.enabled = true;
    auto apm = audio_processing::AudioProcessingBuilder().SetConfig(config).Create();
    audio_processing::StreamConfig mono(kRate, 1);
    if (!apm || apm->Initialize({mono, mono, mono, mono}) != 0) return 1;
    std::vector<std::int16_t> reverse(kChunk), near(kChunk);
    double start = threadSeconds();
    for (std::size_t c = 0; c < chunks; ++c) {
      std::memcpy(reverse.data(), far.data() + c * kChunk, kChunk * 2);
      std::memcpy(near.data(), mic.data() + c * kChunk, kChunk * 2);
      apm->set_stream_delay_ms(0);
      apm->ProcessReverseStream(reverse.data(), mono, mono, reverse.data());
      apm->ProcessStream(near.data(), mono, mono, near.data());
      std::memcpy(out.data() + c * kChunk, near.data(), kChunk * 2);
    }
    seconds = threadSeconds() - start;
  } else if (method == "speex") {
    int rate = kRate;
    SpeexEchoState* echo = speex_echo_state_init(kChunk, kRate / 5);  // a 200 ms tail
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    SpeexPreprocessState* pre = speex_preprocess_state_init(kChunk, kRate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    double start = threadSeconds();
    for (std::size_t c = 0; c < chunks; ++c) {
      speex_echo_cancellation(echo, mic.data() + c * kChunk, far.data() + c * kChunk, out.data() + c * kChunk);
      speex_preprocess_run(pre, out.data() + c * kChunk);
    }
    seconds = threadSeconds() - start;
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
  } else {
    std::fprintf(stderr, "unknown method %s\n", method.c_str());
    return 2;
  }
  if (!writeWav(argv[4], out)) return 1;
  std::printf("{\"method\":\"%s\",\"audioSeconds\":%.3f,\"cpuSeconds\":%.6f}\n", method.c_str(),
              double(out.size()) / kRate, seconds);
  return 0;
}
