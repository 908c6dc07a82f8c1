#include "platform/coreaudio/synthetic.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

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

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Seeded noise in [-1, 1) at any index, so that a copy of it can be read back.
double noiseAt(std::uint64_t seed, std::uint64_t index) {
  return double(mix(seed * 0x100000001b3ull ^ mix(index)) >> 11) / double(1ull << 53) * 2 - 1;
}

// A signal's sample at absolute frame `index` of the virtual clock.
double signalAt(const Signal& signal, const Wave* wave, double rate, std::uint64_t index, std::uint32_t channel,
                std::uint32_t channels) {
  switch (signal.kind) {
    case Signal::Kind::silence: return 0;
    case Signal::Kind::sine: return signal.amplitude * std::sin(2 * M_PI * signal.frequency * double(index) / rate);
    case Signal::Kind::noise:
      return signal.amplitude * noiseAt(signal.seed ? signal.seed : 1, index * channels + channel);
    case Signal::Kind::wav: {
      if (!wave) return 0;
      std::uint64_t frameCount = wave->samples.size() / wave->channels;
      return wave->samples[(index % frameCount) * wave->channels + (channel % wave->channels)];
    }
  }
  return 0;
}

struct Source {
  Signal signal;
  std::shared_ptr<const Wave> wave;
  double sampleRate = 48000;
  std::uint32_t channels = 1;  // of the tap, for the echo: its first channel is what the room hears
};

struct Generator {
  Source source;
  std::uint32_t channels = 1;
  std::uint64_t origin = 0;    // the virtual clock's frame at which the stream began
  std::uint64_t position = 0;  // frames produced
  std::optional<Echo> echo;
  Source far;  // the tap's signal, for the echo

  void fill(float* out, std::uint32_t frames) {
    for (std::uint32_t f = 0; f < frames; ++f, ++position) {
      std::uint64_t index = origin + position;
      double echoed = 0;
      if (echo) {
        double seconds = double(index) / source.sampleRate - echo->delayMs / 1000;
        if (seconds >= 0) {
          auto farIndex = static_cast<std::uint64_t>(std::llround(seconds * far.sampleRate));
          echoed = echo->gain * signalAt(far.signal, far.wave.get(), far.sampleRate, farIndex, 0, far.channels);
        }
        echoed += echo->noise * noiseAt(echo->seed, index);
      }
      for (std::uint32_t c = 0; c < channels; ++c)
        out[std::size_t(f) * channels + c] = static_cast<float>(
            signalAt(source.signal, source.wave.get(), source.sampleRate, index, c, channels) + echoed);
    }
  }
};

struct StreamState {
  std::recursive_mutex delivery;  // held while a cycle is delivered
  bool active = true;
  bool isTap = false;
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
  Tap tap;
  std::shared_ptr<const Wave> tapWave;
  bool tapPaused = false;
  std::string registryPath;
  LocalObjects localObjects{0x20000};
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

bool tapPaused() {
  std::lock_guard lock(state().mutex);
  return state().tapPaused;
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

// The registry file shared between processes: "next ID", then one line per
// object: "ID tap|aggregate UNDELETABLE UID TAPUIDS NAME" (UID and TAPUIDS "-"
// when empty, TAPUIDS joined by commas, NAME to the end of the line). Every
// use holds an exclusive lock on the file for its whole read and rewrite.
struct Registry {
  AudioObjectID next = 0x30000;
  std::vector<HalObject> objects;
};

std::string encode(const Registry& registry) {
  std::ostringstream out;
  out << "next " << registry.next << "\n";
  for (auto& o : registry.objects) {
    std::string taps;
    for (auto& uid : o.tapUIDs) taps += (taps.empty() ? "" : ",") + uid;
    out << o.id << ' ' << (o.kind == HalObject::Kind::tap ? "tap" : "aggregate") << ' ' << (o.undeletable ? 1 : 0)
        << ' ' << (o.uid.empty() ? "-" : o.uid) << ' ' << (taps.empty() ? "-" : taps) << ' ' << o.name << "\n";
  }
  return out.str();
}

Registry decode(const std::string& text) {
  Registry registry;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "next") {
      fields >> registry.next;
      continue;
    }
    HalObject o;
    std::string kind, uid, taps;
    int undeletable = 0;
    o.id = static_cast<AudioObjectID>(std::strtoul(first.c_str(), nullptr, 10));
    if (!(fields >> kind >> undeletable >> uid >> taps) || o.id == 0) continue;
    o.kind = kind == "tap" ? HalObject::Kind::tap : HalObject::Kind::aggregate;
    o.undeletable = undeletable != 0;
    o.uid = uid == "-" ? "" : uid;
    if (taps != "-") {
      std::istringstream list(taps);
      for (std::string item; std::getline(list, item, ',');) o.tapUIDs.push_back(item);
    }
    std::getline(fields >> std::ws, o.name);
    registry.objects.push_back(std::move(o));
  }
  return registry;
}

// Runs `change` on the registry under the file's lock; writes it back when
// `change` answers true. False when the file cannot be used.
bool withRegistry(const std::string& path, const std::function<bool(Registry&)>& change) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return false;
  }
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, std::size_t(n));
  Registry registry = decode(text);
  bool ok = true;
  if (change(registry)) {
    std::string out = encode(registry);
    ok = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 &&
         ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }
  ::close(fd);  // lets the lock go
  return ok;
}

std::vector<HalObject> listObjects() {
  std::string path;
  {
    std::lock_guard lock(state().mutex);
    path = state().registryPath;
  }
  if (path.empty()) return state().localObjects.list();
  std::vector<HalObject> out;
  withRegistry(path, [&](Registry& r) {
    out = r.objects;
    return false;
  });
  return out;
}

OSStatus addToRegistry(HalObject& object) {
  std::string path;
  {
    std::lock_guard lock(state().mutex);
    path = state().registryPath;
  }
  if (path.empty()) return state().localObjects.add(object);
  bool ok = withRegistry(path, [&](Registry& r) {
    object.id = r.next++;
    r.objects.push_back(object);
    return true;
  });
  return ok ? noErr : kAudioHardwareUnspecifiedError;
}

OSStatus removeFromRegistry(AudioObjectID id) {
  std::string path;
  {
    std::lock_guard lock(state().mutex);
    path = state().registryPath;
  }
  if (path.empty()) return state().localObjects.remove(id);
  OSStatus status = kAudioHardwareBadObjectError;
  bool ok = withRegistry(path, [&](Registry& r) {
    auto found = std::find_if(r.objects.begin(), r.objects.end(), [&](const HalObject& o) { return o.id == id; });
    if (found == r.objects.end()) return false;
    if (found->undeletable) {
      status = kAudioHardwareIllegalOperationError;
      return false;
    }
    r.objects.erase(found);
    status = noErr;
    return true;
  });
  return ok ? status : kAudioHardwareUnspecifiedError;
}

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
      s->generator.source.signal = d.signal;
      s->generator.echo = d.echo;
      auto wave = state().waves.find(d.info.id);
      if (wave != state().waves.end()) s->generator.source.wave = wave->second;
    }
    s->generator.channels = 0;
    for (auto c : device.inputChannels) s->generator.channels += c;
    if (s->generator.channels == 0) return kAudioHardwareIllegalOperationError;
    s->generator.source.sampleRate = device.inputFormat.mSampleRate > 0 ? device.inputFormat.mSampleRate : 48000;
    s->generator.far = {state().tap.signal, state().tapWave, state().tap.sampleRate, state().tap.channels};
    return begin(s, stream);
  }

  std::vector<HalObject> objects() override { return listObjects(); }
  OSStatus addObject(HalObject& object) override { return addToRegistry(object); }
  OSStatus removeObject(AudioObjectID id) override { return removeFromRegistry(id); }

  OSStatus tapFormat(const HalObject&, std::uint32_t& channels, double& sampleRate) override {
    std::lock_guard lock(state().mutex);
    channels = state().tap.channels;
    sampleRate = state().tap.sampleRate;
    return noErr;
  }

  OSStatus openTapCapture(const HalObject&, std::function<void(const Cycle&)> onCycle,
                          std::unique_ptr<CaptureStream>& stream) override {
    auto s = std::make_shared<StreamState>();
    s->onCycle = std::move(onCycle);
    s->isTap = true;
    std::lock_guard lock(state().mutex);
    const Tap& tap = state().tap;
    if (tap.channels == 0 || tap.sampleRate <= 0) return kAudioHardwareIllegalOperationError;
    s->cycleFrames = std::max(tap.cycleFrames, 1u);
    s->generator.source = {tap.signal, state().tapWave, tap.sampleRate, tap.channels};
    s->generator.channels = tap.channels;
    return begin(s, stream);
  }

 private:
  // State lock held.
  static OSStatus begin(const std::shared_ptr<StreamState>& s, std::unique_ptr<CaptureStream>& stream) {
    s->startNanos = state().now;
    s->generator.origin =
        static_cast<std::uint64_t>(std::llround(double(s->startNanos) * s->generator.source.sampleRate / 1e9));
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
  std::shared_ptr<const Wave> tapWave;
  if (scenario.tap.signal.kind == Signal::Kind::wav) {
    std::string why;
    auto wave = readWave(scenario.tap.signal.path, why);
    if (!wave) return why;
    tapWave = std::make_shared<const Wave>(std::move(*wave));
  }
  bool inputChanged, outputChanged;
  {
    std::lock_guard lock(state().mutex);
    inputChanged = state().defaultInput != scenario.defaultInput;
    outputChanged = state().defaultOutput != scenario.defaultOutput;
    state().devices = scenario.devices;
    state().waves = std::move(waves);
    state().tap = scenario.tap;
    state().tapWave = std::move(tapWave);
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
    const double rate = s->generator.source.sampleRate;
    for (;;) {
      // Per cycle, so that a stop waits for one cycle at most.
      std::lock_guard delivery(s->delivery);
      if (!s->active) break;
      std::uint64_t cycleStart = s->startNanos + static_cast<std::uint64_t>(double(s->framesDelivered) * 1e9 / rate);
      std::uint64_t cycleEnd =
          s->startNanos + static_cast<std::uint64_t>(double(s->framesDelivered + s->cycleFrames) * 1e9 / rate);
      if (cycleEnd > target) break;
      if (s->isTap && tapPaused()) {
        s->generator.position += s->cycleFrames;
        s->framesDelivered += s->cycleFrames;
        continue;
      }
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

void setObjectRegistry(std::string path) {
  std::lock_guard lock(state().mutex);
  state().registryPath = std::move(path);
}

AudioObjectID addObject(HalObject object) {
  object.id = kAudioObjectUnknown;
  if (addToRegistry(object) != noErr) return kAudioObjectUnknown;
  return object.id;
}

std::vector<HalObject> objects() { return listObjects(); }

void setTapPaused(bool paused) {
  std::lock_guard lock(state().mutex);
  state().tapPaused = paused;
}

void clearFaults() {
  std::lock_guard lock(state().mutex);
  state().faults.clear();
}

}  // namespace coreaudio::synthetic
