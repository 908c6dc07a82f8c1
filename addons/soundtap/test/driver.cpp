// The test driver of soundtap: selects the synthetic back end, loads
// scenarios, moves the virtual clock, injects faults and buffers, and reads
// counters. Built with the tests, never installed; it shares the HAL and the
// engine with the soundtap.node that the test has loaded.

#include <napi.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "addons/soundtap/mac/audio_manager.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/host_time.hpp"
#include "platform/coreaudio/synthetic.hpp"
#include "platform/coreaudio/tap.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/foundation/version.hpp"
#include "platform/tcc/tcc.hpp"

namespace {

using namespace coreaudio;

std::uint32_t transportOf(const std::string& word) {
  if (word == "builtin") return kAudioDeviceTransportTypeBuiltIn;
  if (word == "usb") return kAudioDeviceTransportTypeUSB;
  if (word == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
  return kAudioDeviceTransportTypeVirtual;
}

double numberOr(const Napi::Object& o, const char* key, double fallback) {
  return o.Has(key) && o.Get(key).IsNumber() ? o.Get(key).As<Napi::Number>().DoubleValue() : fallback;
}

std::string textOr(const Napi::Object& o, const char* key, const std::string& fallback) {
  return o.Has(key) && o.Get(key).IsString() ? o.Get(key).As<Napi::String>().Utf8Value() : fallback;
}

// { sampleType: "float32" | "int16" | "int24", sampleRate, channels, interleaved }
AudioStreamBasicDescription formatOf(const Napi::Object& d, std::uint32_t channels) {
  std::string type = textOr(d, "sampleType", "float32");
  double rate = numberOr(d, "sampleRate", 48000);
  bool interleaved = !d.Has("interleaved") || d.Get("interleaved").ToBoolean();
  if (type == "int24") {  // packed 24-bit: no common format expresses it
    AudioStreamBasicDescription f;
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBitsPerChannel = 24;
    f.mChannelsPerFrame = channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = f.mBytesPerPacket = 3 * channels;
    return f;
  }
  auto common = type == "int16" ? CommonFormat::pcmFormatInt16 : CommonFormat::pcmFormatFloat32;
  auto format = AudioFormat::make(common, rate, std::max(channels, 1u), interleaved);
  return format ? format->streamDescription() : AudioStreamBasicDescription{};
}

synthetic::Signal signalOf(const Napi::Object& s) {
  synthetic::Signal signal;
  std::string kind = textOr(s, "kind", "silence");
  signal.kind = kind == "sine"    ? synthetic::Signal::Kind::sine
                : kind == "noise" ? synthetic::Signal::Kind::noise
                : kind == "wav"   ? synthetic::Signal::Kind::wav
                                  : synthetic::Signal::Kind::silence;
  signal.frequency = numberOr(s, "frequency", 1000);
  signal.amplitude = numberOr(s, "amplitude", 0.5);
  signal.seed = static_cast<std::uint64_t>(numberOr(s, "seed", 1));
  signal.path = textOr(s, "path", "");
  return signal;
}

// useSynthetic({ timebase: [numer, denom], version: [major, minor, patch] }),
// before the first use of the HAL. Taps and aggregate devices go to the
// registry file named by TAMSEL_SYNTHETIC_AUDIO_REGISTRY, which child
// processes inherit, or stay in this process.
Napi::Value UseSynthetic(const Napi::CallbackInfo& info) {
  if (info.Length() > 0 && info[0].IsObject()) {
    auto options = info[0].As<Napi::Object>();
    if (options.Has("timebase") && options.Get("timebase").IsArray()) {
      auto tb = options.Get("timebase").As<Napi::Array>();
      setHostTimebase({tb.Get(0u).As<Napi::Number>().Uint32Value(), tb.Get(1u).As<Napi::Number>().Uint32Value()});
    }
    if (options.Has("version") && options.Get("version").IsArray()) {
      auto v = options.Get("version").As<Napi::Array>();
      foundation::setOperatingSystemVersion({v.Get(0u).As<Napi::Number>().Int64Value(),
                                             v.Get(1u).As<Napi::Number>().Int64Value(),
                                             v.Get(2u).As<Napi::Number>().Int64Value()});
    }
  }
  if (const char* registry = std::getenv("TAMSEL_SYNTHETIC_AUDIO_REGISTRY")) synthetic::setObjectRegistry(registry);
  return Napi::Boolean::New(info.Env(), synthetic::install());
}

Napi::Value Load(const Napi::CallbackInfo& info) {
  auto spec = info[0].As<Napi::Object>();
  synthetic::Scenario scenario;
  if (spec.Has("devices")) {
    auto devices = spec.Get("devices").As<Napi::Array>();
    for (std::uint32_t i = 0; i < devices.Length(); ++i) {
      auto d = devices.Get(i).As<Napi::Object>();
      synthetic::Device device;
      device.info.id = d.Get("id").As<Napi::Number>().Uint32Value();
      if (d.Has("name") && d.Get("name").IsString()) device.info.name = d.Get("name").As<Napi::String>().Utf8Value();
      device.info.transportType = transportOf(textOr(d, "transport", "virtual"));
      auto inputs = static_cast<std::uint32_t>(numberOr(d, "inputChannels", 0));
      auto outputs = static_cast<std::uint32_t>(numberOr(d, "outputChannels", 0));
      if (inputs) device.info.inputChannels = {inputs};
      if (outputs) device.info.outputChannels = {outputs};
      device.info.inputFormat = formatOf(d, inputs);
      device.info.cycleFrames = static_cast<std::uint32_t>(numberOr(d, "cycleFrames", 512));
      if (d.Has("signal") && d.Get("signal").IsObject()) device.signal = signalOf(d.Get("signal").As<Napi::Object>());
      // echo: { delayMs, gain, noise, seed }: the tap's signal heard by this microphone.
      if (d.Has("echo") && d.Get("echo").IsObject()) {
        auto e = d.Get("echo").As<Napi::Object>();
        device.echo = synthetic::Echo{numberOr(e, "delayMs", 0), numberOr(e, "gain", 0), numberOr(e, "noise", 0),
                                      static_cast<std::uint64_t>(numberOr(e, "seed", 3))};
      }
      scenario.devices.push_back(device);
    }
  }
  // tap: { channels, sampleRate, cycleFrames, signal }
  if (spec.Has("tap") && spec.Get("tap").IsObject()) {
    auto t = spec.Get("tap").As<Napi::Object>();
    scenario.tap.channels = static_cast<std::uint32_t>(numberOr(t, "channels", 2));
    scenario.tap.sampleRate = numberOr(t, "sampleRate", 48000);
    scenario.tap.cycleFrames = static_cast<std::uint32_t>(numberOr(t, "cycleFrames", 512));
    if (t.Has("signal") && t.Get("signal").IsObject())
      scenario.tap.signal = signalOf(t.Get("signal").As<Napi::Object>());
  }
  scenario.defaultInput = static_cast<AudioDeviceID>(numberOr(spec, "defaultInput", 0));
  scenario.defaultOutput = static_cast<AudioDeviceID>(numberOr(spec, "defaultOutput", 0));
  if (auto why = synthetic::load(scenario)) throw Napi::Error::New(info.Env(), *why);
  return info.Env().Undefined();
}

Napi::Value Advance(const Napi::CallbackInfo& info) {
  synthetic::advance(info[0].As<Napi::Number>().DoubleValue());
  return info.Env().Undefined();
}

Napi::Value SetDefaultDevice(const Napi::CallbackInfo& info) {
  bool input = info[0].As<Napi::String>().Utf8Value() == "input";
  synthetic::setDefaultDevice(input, info[1].As<Napi::Number>().Uint32Value());
  return info.Env().Undefined();
}

Napi::Value WaitNotifications(const Napi::CallbackInfo& info) {
  waitForPropertyNotifications();
  return info.Env().Undefined();
}

// Waits until the work posted to the shared background pool so far has run:
// the engine's prewarm, which logs from there, among it.
Napi::Value WaitBackground(const Napi::CallbackInfo& info) {
  dispatch::BackgroundPool::shared().waitIdle();
  return info.Env().Undefined();
}

Napi::Value Fail(const Napi::CallbackInfo& info) {
  int times = info.Length() > 2 ? info[2].As<Napi::Number>().Int32Value() : -1;
  synthetic::fail(info[0].As<Napi::String>().Utf8Value(), info[1].As<Napi::Number>().Int32Value(), times);
  return info.Env().Undefined();
}

Napi::Value ClearFaults(const Napi::CallbackInfo& info) {
  synthetic::clearFaults();
  return info.Env().Undefined();
}

Napi::Value LiveUnits(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(liveAudioUnits()));
}

Napi::Value NowNanos(const Napi::CallbackInfo& info) {
  return Napi::BigInt::New(info.Env(), static_cast<std::uint64_t>(synthetic::nowNanos()));
}

Napi::Value Backend(const Napi::CallbackInfo& info) { return Napi::String::New(info.Env(), activeBackendName()); }

// inject(count, frames, { isSystem, startTime, step, value, guarded, wait }):
// buffers of the target format straight into the processing queue, stamped
// startTime + n * step ms, sample i of buffer n holding value + n. Guarded
// buffers pass the generation guard as the capture's own do. Unless wait is
// false, blocks this (the JavaScript) thread until they have been processed.
Napi::Value Inject(const Napi::CallbackInfo& info) {
  auto count = info[0].As<Napi::Number>().Uint32Value();
  auto frames = info[1].As<Napi::Number>().Uint32Value();
  Napi::Object options =
      info.Length() > 2 && info[2].IsObject() ? info[2].As<Napi::Object>() : Napi::Object::New(info.Env());
  bool isSystem = options.Get("isSystem").ToBoolean();
  bool guarded = options.Get("guarded").ToBoolean();
  bool wait = !options.Has("wait") || options.Get("wait").ToBoolean();
  auto start = static_cast<std::uint64_t>(numberOr(options, "startTime", 0));
  double step = numberOr(options, "step", 0);
  auto value = static_cast<std::int32_t>(numberOr(options, "value", 0));
  auto& engine = soundtap::AudioManager::sharedInstance();
  std::uint64_t generation = engine.captureGeneration();
  for (std::uint32_t n = 0; n < count; ++n) {
    auto buffer = PcmBuffer::make(engine.targetFormat(), frames);
    if (!buffer) continue;
    buffer->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) buffer->int16ChannelData()[0][i] = static_cast<std::int16_t>(value + n);
    auto at = start + static_cast<std::uint64_t>(step * n);
    engine.processingQueue().post([&engine, buffer, isSystem, at, guarded, generation] {
      if (!guarded || engine.shouldProcessQueuedBufferFromMicrophone(!isSystem, generation))
        engine.processInputBuffer(buffer, at, !isSystem);
    });
  }
  if (wait) engine.drainProcessingQueue();
  return info.Env().Undefined();
}

// The pairing stage as the processing queue sees it: the stamps of the queued
// slices and the frames of the leftovers.
Napi::Value Pairing(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto& engine = soundtap::AudioManager::sharedInstance();
  std::vector<std::uint64_t> microphone, system;
  std::uint32_t microphoneLeftover = 0, systemLeftover = 0;
  engine.processingQueue().post([&] {
    const auto& pairer = engine.pairer();
    for (auto& slice : pairer.queuedSlices(true)) microphone.push_back(slice.startTime);
    for (auto& slice : pairer.queuedSlices(false)) system.push_back(slice.startTime);
    if (pairer.leftover(true)) microphoneLeftover = pairer.leftover(true)->frameLength();
    if (pairer.leftover(false)) systemLeftover = pairer.leftover(false)->frameLength();
  });
  engine.drainProcessingQueue();
  auto array = [&](const std::vector<std::uint64_t>& stamps) {
    Napi::Array out = Napi::Array::New(env, stamps.size());
    for (std::uint32_t i = 0; i < stamps.size(); ++i) out.Set(i, Napi::Number::New(env, double(stamps[i])));
    return out;
  };
  Napi::Object out = Napi::Object::New(env);
  out.Set("microphone", array(microphone));
  out.Set("system", array(system));
  out.Set("microphoneLeftover", Napi::Number::New(env, microphoneLeftover));
  out.Set("systemLeftover", Napi::Number::New(env, systemLeftover));
  return out;
}

// Waits until the work queued on the processing queue so far has run.
Napi::Value Drain(const Napi::CallbackInfo& info) {
  soundtap::AudioManager::sharedInstance().drainProcessingQueue();
  return info.Env().Undefined();
}

Napi::Value ResetPairing(const Napi::CallbackInfo& info) {
  soundtap::AudioManager::sharedInstance().resetPairingStateAwaitingSystemAudio(info[0].ToBoolean());
  return info.Env().Undefined();
}

// holdProcessing() keeps the processing queue busy until releaseProcessing()
// (a minute at most, should a test fail before it releases), so that work
// queued meanwhile runs after what the test does next.
std::shared_ptr<std::promise<void>> g_hold;
Napi::Value HoldProcessing(const Napi::CallbackInfo& info) {
  g_hold = std::make_shared<std::promise<void>>();
  auto released = g_hold->get_future().share();
  soundtap::AudioManager::sharedInstance().processingQueue().post(
      [released] { released.wait_for(std::chrono::minutes(1)); });
  return info.Env().Undefined();
}
Napi::Value ReleaseProcessing(const Napi::CallbackInfo& info) {
  if (g_hold) g_hold->set_value();
  g_hold = nullptr;
  return info.Env().Undefined();
}

// The engine's own stop and combined start, called here rather than from the
// addon's control queue, so that they do not wait for the processing queue.
Napi::Value EngineStopCapture(const Napi::CallbackInfo& info) {
  soundtap::AudioManager::sharedInstance().stopCapture();
  return info.Env().Undefined();
}
Napi::Value EngineStartCombined(const Napi::CallbackInfo& info) {
  std::string failure;
  soundtap::AudioManager::sharedInstance().startCaptureWithCompletion([&](std::optional<foundation::Error> error) {
    if (error) failure = error->localizedDescription();
  });
  return Napi::String::New(info.Env(), failure);
}

// addObject({ kind: "tap" | "aggregate", name, undeletable }): a tap or an
// aggregate device as another process would have left it.
Napi::Value AddObject(const Napi::CallbackInfo& info) {
  auto o = info[0].As<Napi::Object>();
  HalObject object;
  object.kind = textOr(o, "kind", "tap") == "tap" ? HalObject::Kind::tap : HalObject::Kind::aggregate;
  object.name = textOr(o, "name", "");
  object.undeletable = o.Get("undeletable").ToBoolean();
  return Napi::Number::New(info.Env(), synthetic::addObject(object));
}

Napi::Value Objects(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto objects = synthetic::objects();
  Napi::Array out = Napi::Array::New(env, objects.size());
  for (std::uint32_t i = 0; i < objects.size(); ++i) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("id", objects[i].id);
    o.Set("kind", objects[i].kind == HalObject::Kind::tap ? "tap" : "aggregate");
    o.Set("name", objects[i].name);
    out.Set(i, o);
  }
  return out;
}

// Makes a tap and an aggregate device on it through the HAL, as a capture would.
Napi::Value MakeTapAndDevice(const Napi::CallbackInfo& info) {
  auto description = CATapDescription::monoGlobalTapButExcludeProcesses({});
  description.setName(textOr(info[0].As<Napi::Object>(), "tap", "tamsel audio tap"));
  AudioObjectID tap = 0, device = 0;
  AudioHardwareCreateProcessTap(&description, &tap);
  AudioObjectPropertyAddress uid{kAudioTapPropertyUID, kAudioObjectPropertyScopeGlobal, 0};
  AggregateDeviceDescription aggregate;
  aggregate.uid = "leftover-" + std::to_string(tap);
  aggregate.name = textOr(info[0].As<Napi::Object>(), "device", "Tamsel Aggregate Device");
  std::string tapUid;
  AudioObjectGetPropertyString(tap, &uid, &tapUid);
  aggregate.tapUIDs = {tapUid};
  AudioHardwareCreateAggregateDevice(&aggregate, &device);
  return Napi::Number::New(info.Env(), device);
}

Napi::Value PauseTap(const Napi::CallbackInfo& info) {
  synthetic::setTapPaused(info[0].ToBoolean());
  return info.Env().Undefined();
}

tcc::Answer answerOf(const std::string& word) {
  if (word == "deny") return tcc::Answer::Deny;
  if (word == "late") return tcc::Answer::Late;
  return tcc::Answer::Grant;
}

// permissions({ microphoneStatus, preflight, microphoneAnswer, audioAnswer,
// frameworkPath }): answers are "grant", "deny" or "late"; the path counts
// only before the first AudioWrapper is made.
Napi::Value Permissions(const Napi::CallbackInfo& info) {
  auto o = info[0].As<Napi::Object>();
  if (o.Has("microphoneStatus")) tcc::setMicrophoneStatus(static_cast<long>(numberOr(o, "microphoneStatus", 3)));
  if (o.Has("preflight")) tcc::setAudioPreflight(static_cast<int>(numberOr(o, "preflight", 0)));
  if (o.Has("microphoneAnswer")) tcc::setMicrophoneAnswer(answerOf(textOr(o, "microphoneAnswer", "")));
  if (o.Has("audioAnswer")) tcc::setAudioAnswer(answerOf(textOr(o, "audioAnswer", "")));
  if (o.Has("frameworkPath")) tcc::setFrameworkPath(textOr(o, "frameworkPath", ""));
  return info.Env().Undefined();
}

// answerLate(granted): answers the requests held back by a "late" answer.
Napi::Value AnswerLate(const Napi::CallbackInfo& info) {
  tcc::answerLate(info[0].ToBoolean());
  return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("useSynthetic", Napi::Function::New(env, UseSynthetic));
  exports.Set("load", Napi::Function::New(env, Load));
  exports.Set("advance", Napi::Function::New(env, Advance));
  exports.Set("setDefaultDevice", Napi::Function::New(env, SetDefaultDevice));
  exports.Set("waitNotifications", Napi::Function::New(env, WaitNotifications));
  exports.Set("waitBackground", Napi::Function::New(env, WaitBackground));
  exports.Set("fail", Napi::Function::New(env, Fail));
  exports.Set("clearFaults", Napi::Function::New(env, ClearFaults));
  exports.Set("liveUnits", Napi::Function::New(env, LiveUnits));
  exports.Set("nowNanos", Napi::Function::New(env, NowNanos));
  exports.Set("backend", Napi::Function::New(env, Backend));
  exports.Set("inject", Napi::Function::New(env, Inject));
  exports.Set("pairing", Napi::Function::New(env, Pairing));
  exports.Set("drain", Napi::Function::New(env, Drain));
  exports.Set("resetPairing", Napi::Function::New(env, ResetPairing));
  exports.Set("holdProcessing", Napi::Function::New(env, HoldProcessing));
  exports.Set("releaseProcessing", Napi::Function::New(env, ReleaseProcessing));
  exports.Set("engineStopCapture", Napi::Function::New(env, EngineStopCapture));
  exports.Set("engineStartCombined", Napi::Function::New(env, EngineStartCombined));
  exports.Set("addObject", Napi::Function::New(env, AddObject));
  exports.Set("objects", Napi::Function::New(env, Objects));
  exports.Set("makeTapAndDevice", Napi::Function::New(env, MakeTapAndDevice));
  exports.Set("pauseTap", Napi::Function::New(env, PauseTap));
  exports.Set("permissions", Napi::Function::New(env, Permissions));
  exports.Set("answerLate", Napi::Function::New(env, AnswerLate));
  return exports;
}

}  // namespace

NODE_API_MODULE(soundtap_test_driver, Init)
