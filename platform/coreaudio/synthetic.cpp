#include "platform/coreaudio/synthetic.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "common/file/file.hpp"
#include "platform/coreaudio/host_time.hpp"

namespace coreaudio::synthetic {

namespace {

// A WAV file's samples as floats, interleaved.
struct Wave {
  std::uint32_t channels = 0;
  std::vector<float> samples;
};

std::optional<Wave> readWave(const std::string& path, std::string& why) {
  auto read = file::read_all(path);
  if (!read) {
    why = "cannot open " + path;
    return std::nullopt;
  }
  const std::string& bytes = *read;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4)) {
    why = path + " is not a WAV file";
    return std::nullopt;
  }
  std::uint16_t tag = 0, channels = 0, bits = 0;
  Wave wave;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = u32(at + 4);
    std::size_t body = at + 8;
    if (body + size > bytes.size()) size = static_cast<std::uint32_t>(bytes.size() - body);
    if (!std::memcmp(bytes.data() + at, "fmt ", 4) && size >= 16) {
      tag = u16(body);
      channels = u16(body + 2);
      bits = u16(body + 14);
    } else if (!std::memcmp(bytes.data() + at, "data", 4)) {
      bool pcm16 = tag == 1 && bits == 16, float32 = tag == 3 && bits == 32;
      if (!channels || (!pcm16 && !float32)) {
        why = path + ": only 16-bit integer and 32-bit float PCM are read";
        return std::nullopt;
      }
      std::size_t count = size / (bits / 8);
      wave.channels = channels;
      wave.samples.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (pcm16) {
          std::int16_t v;
          std::memcpy(&v, bytes.data() + body + i * 2, 2);
          wave.samples[i] = v / 32768.0f;
        } else {
          std::memcpy(&wave.samples[i], bytes.data() + body + i * 4, 4);
        }
      }
      if (wave.samples.size() < channels) break;
      return wave;
    }
    at = body + size + (size & 1);
  }
  why = path + " holds no audio";
  return std::nullopt;
}

struct Generator {
  Signal signal;
  std::shared_ptr<const Wave> wave;
  std::uint32_t channels = 1;
  double sampleRate = 48000;
  std::uint64_t position = 0;  // frames produced
  std::uint64_t noise = 0;

  void fill(float* out, std::uint32_t frames) {
    for (std::uint32_t f = 0; f < frames; ++f, ++position) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        float v = 0;
        switch (signal.kind) {
          case Signal::Kind::silence: break;
          case Signal::Kind::sine:
            v = static_cast<float>(signal.amplitude *
                                   std::sin(2 * M_PI * signal.frequency * double(position) / sampleRate));
            break;
          case Signal::Kind::noise: {
            noise ^= noise << 13;
            noise ^= noise >> 7;
            noise ^= noise << 17;
            v = static_cast<float>(signal.amplitude * (double(noise >> 11) / double(1ull << 53) * 2 - 1));
            break;
          }
          case Signal::Kind::wav: {
            std::uint64_t frameCount = wave->samples.size() / wave->channels;
            std::uint64_t at = position % frameCount;
            v = wave->samples[at * wave->channels + (c % wave->channels)];
            break;
          }
        }
        out[std::size_t(f) * channels + c] = v;
      }
    }
  }
};

struct StreamState {
  std::recursive_mutex delivery;  // held while a cycle is delivered
  bool active = true;
  std::function<void(const Cycle&)> onCycle;
  Generator generator;
  std::uint32_t cycleFrames = 512;
  std::uint64_t startNanos = 0;
  std::uint64_t framesDelivered = 0;
};

struct Fault {
  OSStatus status;
  int times;
};

struct State {
  std::mutex mutex;
  std::vector<Device> devices;
  std::map<AudioDeviceID, std::shared_ptr<const Wave>> waves;
  AudioDeviceID defaultInput = kAudioObjectUnknown;
  AudioDeviceID defaultOutput = kAudioObjectUnknown;
  std::map<std::string, Fault, std::less<>> faults;
  std::uint64_t now = 1'000'000'000;  // one second in, so host times are never 0
  std::vector<std::weak_ptr<StreamState>> streams;
};

State& state() {
  static State* s = new State();  // never destroyed: streams may outlive static objects
  return *s;
}

class Stream final : public CaptureStream {
 public:
  explicit Stream(std::shared_ptr<StreamState> s) : state_(std::move(s)) {}
  ~Stream() override {
    std::lock_guard lock(state_->delivery);  // a cycle on another thread ends first
    state_->active = false;
  }

 private:
  std::shared_ptr<StreamState> state_;
};

class SyntheticBackend final : public Backend {
 public:
  const char* name() const override { return "synthetic"; }
  std::vector<DeviceInfo> devices() override {
    std::lock_guard lock(state().mutex);
    std::vector<DeviceInfo> out;
    for (auto& d : state().devices) out.push_back(d.info);
    return out;
  }
  AudioDeviceID defaultDevice(bool input) override {
    std::lock_guard lock(state().mutex);
    return input ? state().defaultInput : state().defaultOutput;
  }
  OSStatus fault(std::string_view call) override {
    std::lock_guard lock(state().mutex);
    auto found = state().faults.find(call);
    if (found == state().faults.end()) return noErr;
    OSStatus status = found->second.status;
    if (found->second.times > 0 && --found->second.times == 0) state().faults.erase(found);
    return status;
  }
  OSStatus openCapture(const DeviceInfo& device, std::function<void(const Cycle&)> onCycle,
                       std::unique_ptr<CaptureStream>& stream) override {
    auto s = std::make_shared<StreamState>();
    s->onCycle = std::move(onCycle);
    s->cycleFrames = std::max(device.cycleFrames, 1u);
    std::lock_guard lock(state().mutex);
    for (auto& d : state().devices) {
      if (d.info.id != device.id) continue;
      s->generator.signal = d.signal;
      auto wave = state().waves.find(d.info.id);
      if (wave != state().waves.end()) s->generator.wave = wave->second;
      if (d.signal.kind == Signal::Kind::wav && !s->generator.wave) s->generator.signal.kind = Signal::Kind::silence;
    }
    s->generator.channels = 0;
    for (auto c : device.inputChannels) s->generator.channels += c;
    if (s->generator.channels == 0) return kAudioHardwareIllegalOperationError;
    s->generator.sampleRate = device.inputFormat.mSampleRate > 0 ? device.inputFormat.mSampleRate : 48000;
    s->generator.noise = s->generator.signal.seed ? s->generator.signal.seed : 1;
    s->startNanos = state().now;
    state().streams.push_back(s);
    stream = std::make_unique<Stream>(s);
    return noErr;
  }
};

}  // namespace

bool install() { return useBackend(std::make_shared<SyntheticBackend>()); }

std::optional<std::string> load(const Scenario& scenario) {
  std::map<AudioDeviceID, std::shared_ptr<const Wave>> waves;
  for (auto& d : scenario.devices) {
    if (d.signal.kind != Signal::Kind::wav) continue;
    std::string why;
    auto wave = readWave(d.signal.path, why);
    if (!wave) return why;
    waves[d.info.id] = std::make_shared<const Wave>(std::move(*wave));
  }
  bool inputChanged, outputChanged;
  {
    std::lock_guard lock(state().mutex);
    inputChanged = state().defaultInput != scenario.defaultInput;
    outputChanged = state().defaultOutput != scenario.defaultOutput;
    state().devices = scenario.devices;
    state().waves = std::move(waves);
    state().defaultInput = scenario.defaultInput;
    state().defaultOutput = scenario.defaultOutput;
  }
  if (inputChanged) notifyPropertyChanged(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  if (outputChanged) notifyPropertyChanged(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  return std::nullopt;
}

void advance(double milliseconds) {
  std::vector<std::shared_ptr<StreamState>> streams;
  std::uint64_t target;
  {
    std::lock_guard lock(state().mutex);
    target = state().now + static_cast<std::uint64_t>(std::max(milliseconds, 0.0) * 1e6);
    state().now = target;
    auto& all = state().streams;
    for (auto it = all.begin(); it != all.end();) {
      if (auto s = it->lock()) {
        streams.push_back(std::move(s));
        ++it;
      } else {
        it = all.erase(it);
      }
    }
  }
  std::vector<float> samples;
  for (auto& s : streams) {
    const double rate = s->generator.sampleRate;
    for (;;) {
      // Per cycle, so that a stop waits for one cycle at most.
      std::lock_guard delivery(s->delivery);
      if (!s->active) break;
      std::uint64_t cycleStart = s->startNanos + static_cast<std::uint64_t>(double(s->framesDelivered) * 1e9 / rate);
      std::uint64_t cycleEnd =
          s->startNanos + static_cast<std::uint64_t>(double(s->framesDelivered + s->cycleFrames) * 1e9 / rate);
      if (cycleEnd > target) break;
      samples.resize(std::size_t(s->cycleFrames) * s->generator.channels);
      s->generator.fill(samples.data(), s->cycleFrames);
      Cycle cycle;
      cycle.samples = samples.data();
      cycle.frames = s->cycleFrames;
      cycle.channels = s->generator.channels;
      cycle.hostTime = nanosToHostTime(cycleStart);
      cycle.sampleTime = double(s->framesDelivered);
      s->framesDelivered += s->cycleFrames;
      s->onCycle(cycle);
    }
  }
}

std::uint64_t nowNanos() {
  std::lock_guard lock(state().mutex);
  return state().now;
}

void setDefaultDevice(bool input, AudioDeviceID device) {
  {
    std::lock_guard lock(state().mutex);
    (input ? state().defaultInput : state().defaultOutput) = device;
  }
  notifyPropertyChanged(kAudioObjectSystemObject,
                        input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice);
}

void fail(const std::string& call, OSStatus status, int times) {
  std::lock_guard lock(state().mutex);
  if (times == 0) {
    state().faults.erase(call);
    return;
  }
  state().faults[call] = {status, times};
}

void clearFaults() {
  std::lock_guard lock(state().mutex);
  state().faults.clear();
}

}  // namespace coreaudio::synthetic
