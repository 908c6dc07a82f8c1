// The PulseAudio back end: the server's sources that are not monitors are the
// input devices, its sinks the output devices; the defaults and their changes
// come from the server and its subscription events; an output unit's capture
// is a record stream on the chosen source, in the source's own sample format.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/coreaudio/backend.hpp"
#include "platform/coreaudio/host_time.hpp"
#include "platform/dispatch/main_queue.hpp"

namespace coreaudio {

namespace {

constexpr AudioDeviceID kSourceBase = 0x100;  // source index i is device kSourceBase + i
constexpr AudioDeviceID kSinkBase = 0x10000;  // sink index i is device kSinkBase + i

AudioStreamBasicDescription describe(const pa_sample_spec& spec) {
  AudioStreamBasicDescription d;
  d.mSampleRate = spec.rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mChannelsPerFrame = spec.channels;
  d.mFramesPerPacket = 1;
  std::uint32_t bytes = 4;
  switch (spec.format) {
    case PA_SAMPLE_S16LE:
      bytes = 2;
      d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      break;
    case PA_SAMPLE_S24LE:
      bytes = 3;
      d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      break;
    case PA_SAMPLE_S32LE: d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked; break;
    default: d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked; break;
  }
  d.mBitsPerChannel = bytes * 8;
  d.mBytesPerFrame = d.mBytesPerPacket = bytes * spec.channels;
  return d;
}

pa_sample_format_t captureFormat(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_FLOAT32LE: return format;
    default: return PA_SAMPLE_FLOAT32LE;
  }
}

void decode(pa_sample_format_t format, const std::uint8_t* data, std::size_t samples, std::vector<float>& out) {
  for (std::size_t i = 0; i < samples; ++i) {
    float v = 0;
    switch (format) {
      case PA_SAMPLE_S16LE: {
        std::int16_t s;
        std::memcpy(&s, data + i * 2, 2);
        v = s / 32768.0f;
        break;
      }
      case PA_SAMPLE_S24LE: {
        std::int32_t s = data[i * 3] | (data[i * 3 + 1] << 8) | (std::int32_t(std::int8_t(data[i * 3 + 2])) << 16);
        v = s / 8388608.0f;
        break;
      }
      case PA_SAMPLE_S32LE: {
        std::int32_t s;
        std::memcpy(&s, data + i * 4, 4);
        v = static_cast<float>(s / 2147483648.0);
        break;
      }
      default: std::memcpy(&v, data + i * 4, 4); break;
    }
    out.push_back(v);
  }
}

class PulseBackend;

// One record stream. Its callbacks run on the mainloop thread with the
// mainloop lock held, so holding the lock keeps them out.
class PulseStream final : public CaptureStream {
 public:
  PulseStream(pa_threaded_mainloop* loop, std::function<void(const Cycle&)> onCycle, std::uint32_t cycleFrames)
      : loop_(loop), onCycle_(std::move(onCycle)), cycleFrames_(cycleFrames) {}
  ~PulseStream() override {
    bool inLoop = pa_threaded_mainloop_in_thread(loop_);
    if (!inLoop) pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (!inLoop) pa_threaded_mainloop_unlock(loop_);
  }

  // Mainloop lock held.
  // The device's own channel map: libpulse has no default one past six
  // channels, and a stream without a map of its channels is refused.
  bool connect(pa_context* context, const char* name, const std::string& source, const pa_sample_spec& spec,
               const pa_channel_map& map) {
    spec_ = spec;
    stream_ = pa_stream_new(context, name, &spec, &map);
    if (!stream_) return false;
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(cycleFrames_ * pa_frame_size(&spec));
    pa_stream_set_read_callback(stream_, &PulseStream::onRead, this);
    return pa_stream_connect_record(
               stream_, source.c_str(), &attr,
               static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                              PA_STREAM_INTERPOLATE_TIMING)) == 0;
  }

 private:
  static void onRead(pa_stream* stream, std::size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    const void* data;
    std::size_t bytes;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
      if (bytes == 0) break;
      if (data)
        decode(me->spec_.format, static_cast<const std::uint8_t*>(data), bytes / pa_sample_size(&me->spec_),
               me->pending_);
      else
        me->pending_.resize(me->pending_.size() + bytes / pa_sample_size(&me->spec_), 0.0f);  // a hole
      pa_stream_drop(stream);
    }
    me->emit(stream);
  }

  void emit(pa_stream* stream) {
    const std::uint32_t channels = spec_.channels;
    const std::size_t cycleSamples = std::size_t(cycleFrames_) * channels;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) != 0 || negative) latency = 0;
    // The newest frame was captured `latency` ago; earlier frames before it.
    const std::uint64_t newest = monotonicNanos() - std::uint64_t(latency) * 1000;
    std::size_t offset = 0;
    while (pending_.size() - offset >= cycleSamples) {
      std::size_t framesAfterStart = (pending_.size() - offset) / channels;
      Cycle cycle;
      cycle.samples = pending_.data() + offset;
      cycle.frames = cycleFrames_;
      cycle.channels = channels;
      cycle.hostTime = nanosToHostTime(newest - std::uint64_t(double(framesAfterStart) * 1e9 / spec_.rate));
      cycle.sampleTime = double(sampleTime_);
      sampleTime_ += cycleFrames_;
      onCycle_(cycle);
      offset += cycleSamples;
    }
    pending_.erase(pending_.begin(), pending_.begin() + offset);
  }

  pa_threaded_mainloop* loop_;
  std::function<void(const Cycle&)> onCycle_;
  std::uint32_t cycleFrames_;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  std::vector<float> pending_;
  std::uint64_t sampleTime_ = 0;
};

// How long one attempt to reach the server may take before it is given up
// and made afresh at the next call: a server that accepts and never answers
// (stopped, or hung) holds no caller, and one that comes back is found.
constexpr pa_usec_t kConnectBound = 20 * PA_USEC_PER_SEC;

class PulseBackend final : public Backend {
 public:
  // Connecting starts here and goes on on the mainloop thread: no caller
  // waits for the server but those off the main thread (the host's
  // JavaScript thread), and they only until the attempt has settled.
  PulseBackend() {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop) return;
    if (pa_threaded_mainloop_start(loop) != 0) {
      pa_threaded_mainloop_free(loop);
      return;  // no server for this process: no devices
    }
    loop_ = loop;
    pa_threaded_mainloop_lock(loop_);
    connectLocked();
    pa_threaded_mainloop_unlock(loop_);
  }
  // The back end lives as long as the process: the HAL never lets it go.

  const char* name() const override { return "pulseaudio"; }

  std::vector<DeviceInfo> devices() override {
    settle();
    std::lock_guard lock(mutex_);
    return devices_;
  }
  AudioDeviceID defaultDevice(bool input) override {
    settle();
    std::lock_guard lock(mutex_);
    return input ? defaultInput_ : defaultOutput_;
  }

  OSStatus openCapture(const DeviceInfo& device, std::function<void(const Cycle&)> onCycle,
                       std::unique_ptr<CaptureStream>& out) override {
    if (!settle()) return kAudioHardwareBadDeviceError;
    std::string source;
    pa_sample_spec spec{};
    pa_channel_map map{};
    {
      std::lock_guard lock(mutex_);
      auto found = sources_.find(device.id);
      if (found == sources_.end()) return kAudioHardwareBadDeviceError;
      source = found->second.name;
      spec = found->second.spec;
      map = found->second.map;
    }
    auto stream = std::make_unique<PulseStream>(loop_, std::move(onCycle), device.cycleFrames);
    pa_threaded_mainloop_lock(loop_);
    bool ok = context_ && stream->connect(context_, "tamsel capture", source, spec, map);
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return kAudioHardwareUnspecifiedError;
    out = std::move(stream);
    return noErr;
  }

  // Taps and aggregate devices live in this process only: a stream ends with
  // its process, so there are never leftovers of another run to find.
  std::vector<HalObject> objects() override { return objects_.list(); }
  OSStatus addObject(HalObject& object) override { return objects_.add(object); }
  OSStatus removeObject(AudioObjectID id) override { return objects_.remove(id); }

  OSStatus tapFormat(const HalObject&, std::uint32_t& channels, double& sampleRate) override {
    if (!settle()) return kAudioHardwareBadDeviceError;
    std::lock_guard lock(mutex_);
    if (defaultSinkName_.empty()) return kAudioHardwareBadDeviceError;
    channels = defaultSinkSpec_.channels;
    sampleRate = defaultSinkSpec_.rate;
    return noErr;
  }

  // The tap hears what the default sink plays: a record stream on its
  // monitor, in floats of the sink's own channels and rate.
  OSStatus openTapCapture(const HalObject&, std::function<void(const Cycle&)> onCycle,
                          std::unique_ptr<CaptureStream>& out) override {
    if (!settle()) return kAudioHardwareBadDeviceError;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::string monitor;
    {
      std::lock_guard lock(mutex_);
      if (defaultSinkName_.empty()) return kAudioHardwareBadDeviceError;
      monitor = defaultSinkName_ + ".monitor";
      spec = defaultSinkSpec_;
      map = defaultSinkMap_;
    }
    spec.format = PA_SAMPLE_FLOAT32LE;
    auto stream =
        std::make_unique<PulseStream>(loop_, std::move(onCycle), std::max<std::uint32_t>(spec.rate / 100, 64));
    pa_threaded_mainloop_lock(loop_);
    bool ok = context_ && stream->connect(context_, "tamsel audio tap", monitor, spec, map);
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return kAudioHardwareUnspecifiedError;
    out = std::move(stream);
    return noErr;
  }

 private:
  struct Source {
    std::string name;
    pa_sample_spec spec;
    pa_channel_map map;
  };

  enum class Link { connecting, ready, failed };

  // Any thread. Makes a new attempt when the last one failed; then, off the
  // main thread, waits until the attempt has settled (the server's devices
  // are in, or it failed or ran out of time). Whether the server is there.
  bool settle() {
    if (!loop_) return false;
    if (pa_threaded_mainloop_in_thread(loop_)) return link_ == Link::ready;
    const bool wait = !dispatch::isMainThread();
    pa_threaded_mainloop_lock(loop_);
    if (link_ == Link::failed) connectLocked();
    while (wait && link_ == Link::connecting) pa_threaded_mainloop_wait(loop_);
    const bool ready = link_ == Link::ready;
    pa_threaded_mainloop_unlock(loop_);
    return ready;
  }

  // Mainloop lock held. A new context for a new attempt, the last one's let
  // go; the attempt fails unless the server has answered and its devices are
  // in before the bound.
  void connectLocked() {
    dropContextLocked();
    link_ = Link::connecting;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tamsel");
    if (!context_) return failLocked();
    pa_context_set_state_callback(context_, &PulseBackend::onState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) != 0) return failLocked();
    bound_ = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectBound, &PulseBackend::onBound, this);
  }

  void dropContextLocked() {
    if (bound_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(bound_);
      bound_ = nullptr;
    }
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // Mainloop lock held. The devices already known stay listed; the next call
  // tries again.
  void failLocked() {
    dropContextLocked();
    link_ = Link::failed;
    pa_threaded_mainloop_signal(loop_, 0);
  }

  static void onBound(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
    auto* me = static_cast<PulseBackend*>(self);
    api->time_free(event);
    me->bound_ = nullptr;
    if (me->link_ == Link::connecting) me->failLocked();
  }

  static void onState(pa_context* context, void* self) {
    auto* me = static_cast<PulseBackend*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
      pa_context_set_subscribe_callback(context, &PulseBackend::onEvent, me);
      if (pa_operation* op = pa_context_subscribe(
              context,
              static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                  PA_SUBSCRIPTION_MASK_SERVER),
              nullptr, nullptr))
        pa_operation_unref(op);
      me->refreshLocked();  // ready once its answers are in
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      me->failLocked();  // libpulse holds the context until its callback returns
    }
  }
  static void onEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
    static_cast<PulseBackend*>(self)->refreshLocked();
  }

  // Mainloop lock held. Collects the server's state; the answers arrive on the
  // mainloop thread and are applied when the last one is in.
  void refreshLocked() {
    auto* pass = new Pass();
    pass->backend = this;
    pass->outstanding = 3;
    pa_operation* ops[3] = {
        pa_context_get_server_info(context_, &PulseBackend::onServer, pass),
        pa_context_get_source_info_list(context_, &PulseBackend::onSource, pass),
        pa_context_get_sink_info_list(context_, &PulseBackend::onSink, pass),
    };
    for (auto* op : ops) {
      if (!op) {
        if (--pass->outstanding == 0) finish(pass);
        continue;
      }
      pa_operation_unref(op);
    }
  }

  struct Pass {
    PulseBackend* backend = nullptr;
    int outstanding = 0;
    std::string defaultSource, defaultSink;
    std::vector<DeviceInfo> devices;
    std::map<AudioDeviceID, Source> sources;
    std::map<AudioDeviceID, std::string> sinkNames;
    std::map<AudioDeviceID, pa_sample_spec> sinkSpecs;
    std::map<AudioDeviceID, pa_channel_map> sinkMaps;
  };

  static void onServer(pa_context*, const pa_server_info* info, void* data) {
    auto* pass = static_cast<Pass*>(data);
    if (info) {
      pass->defaultSource = info->default_source_name ? info->default_source_name : "";
      pass->defaultSink = info->default_sink_name ? info->default_sink_name : "";
    }
    pass->backend->done(pass);
  }
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* pass = static_cast<Pass*>(data);
    if (eol) return pass->backend->done(pass);
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;
    DeviceInfo device;
    device.id = kSourceBase + info->index;
    device.name = info->description ? info->description : info->name;
    const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
    const char* form = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
    device.transportType = (form && !std::strcmp(form, "internal")) || (bus && !std::strcmp(bus, "pci"))
                               ? kAudioDeviceTransportTypeBuiltIn
                           : bus && !std::strcmp(bus, "usb")       ? kAudioDeviceTransportTypeUSB
                           : bus && !std::strcmp(bus, "bluetooth") ? kAudioDeviceTransportTypeBluetooth
                                                                   : kAudioDeviceTransportTypeVirtual;
    pa_sample_spec spec = info->sample_spec;
    spec.format = captureFormat(spec.format);
    device.inputChannels = {spec.channels};
    device.inputFormat = describe(spec);
    device.cycleFrames = std::max<std::uint32_t>(spec.rate / 100, 64);  // 10 ms
    pass->devices.push_back(device);
    pass->sources[device.id] = {info->name, spec, info->channel_map};
  }
  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* pass = static_cast<Pass*>(data);
    if (eol) return pass->backend->done(pass);
    if (!info) return;
    DeviceInfo device;
    device.id = kSinkBase + info->index;
    device.name = info->description ? info->description : info->name;
    device.transportType = kAudioDeviceTransportTypeVirtual;
    device.outputChannels = {info->sample_spec.channels};
    device.inputFormat = describe(info->sample_spec);
    pass->devices.push_back(device);
    pass->sinkNames[device.id] = info->name;
    pass->sinkSpecs[device.id] = info->sample_spec;
    pass->sinkMaps[device.id] = info->channel_map;
  }

  void done(Pass* pass) {
    if (--pass->outstanding == 0) finish(pass);
    pa_threaded_mainloop_signal(loop_, 0);
  }

  void finish(Pass* pass) {
    AudioDeviceID input = kAudioObjectUnknown, output = kAudioObjectUnknown;
    for (auto& [id, source] : pass->sources)
      if (source.name == pass->defaultSource) input = id;
    pa_sample_spec sinkSpec{};
    pa_channel_map sinkMap{};
    for (auto& [id, name] : pass->sinkNames)
      if (name == pass->defaultSink) {
        output = id;
        sinkSpec = pass->sinkSpecs[id];
        sinkMap = pass->sinkMaps[id];
      }
    bool inputChanged, outputChanged;
    {
      std::lock_guard lock(mutex_);
      inputChanged = initialised_ && input != defaultInput_;
      outputChanged = initialised_ && output != defaultOutput_;
      devices_ = std::move(pass->devices);
      sources_ = std::move(pass->sources);
      defaultInput_ = input;
      defaultOutput_ = output;
      defaultSinkName_ = output == kAudioObjectUnknown ? "" : pass->defaultSink;
      defaultSinkSpec_ = sinkSpec;
      defaultSinkMap_ = sinkMap;
      initialised_ = true;
    }
    delete pass;
    // The first answers in: the attempt has settled.
    if (link_ == Link::connecting) {
      if (bound_) {
        pa_threaded_mainloop_get_api(loop_)->time_free(bound_);
        bound_ = nullptr;
      }
      link_ = Link::ready;
    }
    if (inputChanged) notifyPropertyChanged(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
    if (outputChanged) notifyPropertyChanged(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  // These three only under the mainloop lock.
  pa_context* context_ = nullptr;
  pa_time_event* bound_ = nullptr;
  Link link_ = Link::failed;
  std::mutex mutex_;
  bool initialised_ = false;
  std::vector<DeviceInfo> devices_;
  std::map<AudioDeviceID, Source> sources_;
  AudioDeviceID defaultInput_ = kAudioObjectUnknown;
  AudioDeviceID defaultOutput_ = kAudioObjectUnknown;
  std::string defaultSinkName_;
  pa_sample_spec defaultSinkSpec_{};
  pa_channel_map defaultSinkMap_{};
  LocalObjects objects_{0x40000};
};

}  // namespace

std::shared_ptr<Backend> makePulseBackend() { return std::make_shared<PulseBackend>(); }

}  // namespace coreaudio
