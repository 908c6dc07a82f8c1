// The test driver of soundtap: selects the synthetic back end, loads
// scenarios, moves the virtual clock, injects faults and buffers, and reads
// counters. Built with the tests, never installed; it shares the HAL and the
// engine with the soundtap.node that the test has loaded.

#include <napi.h>

#include <string>

#include "addons/soundtap/mac/AudioManager.hpp"
#include "platform/coreaudio/hal.hpp"
#include "platform/coreaudio/host_time.hpp"
#include "platform/coreaudio/synthetic.hpp"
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

Napi::Value UseSynthetic(const Napi::CallbackInfo& info) {
  if (info.Length() > 0 && info[0].IsObject()) {
    auto options = info[0].As<Napi::Object>();
    if (options.Has("timebase") && options.Get("timebase").IsArray()) {
      auto tb = options.Get("timebase").As<Napi::Array>();
      setHostTimebase({tb.Get(0u).As<Napi::Number>().Uint32Value(), tb.Get(1u).As<Napi::Number>().Uint32Value()});
    }
  }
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
      if (d.Has("signal") && d.Get("signal").IsObject()) {
        auto s = d.Get("signal").As<Napi::Object>();
        std::string kind = textOr(s, "kind", "silence");
        device.signal.kind = kind == "sine"    ? synthetic::Signal::Kind::sine
                             : kind == "noise" ? synthetic::Signal::Kind::noise
                             : kind == "wav"   ? synthetic::Signal::Kind::wav
                                               : synthetic::Signal::Kind::silence;
        device.signal.frequency = numberOr(s, "frequency", 1000);
        device.signal.amplitude = numberOr(s, "amplitude", 0.5);
        device.signal.seed = static_cast<std::uint64_t>(numberOr(s, "seed", 1));
        device.signal.path = textOr(s, "path", "");
      }
      scenario.devices.push_back(device);
    }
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

// inject(count, frames, { isSystem, startTime }): buffers of the target format
// straight into the processing queue, sample i of buffer n holding n; waits
// (this thread, the JavaScript one, blocked) until they have been processed.
Napi::Value Inject(const Napi::CallbackInfo& info) {
  auto count = info[0].As<Napi::Number>().Uint32Value();
  auto frames = info[1].As<Napi::Number>().Uint32Value();
  bool isSystem = false;
  if (info.Length() > 2 && info[2].IsObject()) isSystem = info[2].As<Napi::Object>().Get("isSystem").ToBoolean();
  auto& engine = soundtap::AudioManager::sharedInstance();
  for (std::uint32_t n = 0; n < count; ++n) {
    auto buffer = PcmBuffer::make(engine.targetFormat(), frames);
    if (!buffer) continue;
    buffer->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) buffer->int16ChannelData()[0][i] = static_cast<std::int16_t>(n);
    engine.processingQueue().post([&engine, buffer, isSystem] { engine.processInputBuffer(buffer, 0, !isSystem); });
  }
  engine.drainProcessingQueue();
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
  exports.Set("fail", Napi::Function::New(env, Fail));
  exports.Set("clearFaults", Napi::Function::New(env, ClearFaults));
  exports.Set("liveUnits", Napi::Function::New(env, LiveUnits));
  exports.Set("nowNanos", Napi::Function::New(env, NowNanos));
  exports.Set("backend", Napi::Function::New(env, Backend));
  exports.Set("inject", Napi::Function::New(env, Inject));
  exports.Set("permissions", Napi::Function::New(env, Permissions));
  exports.Set("answerLate", Napi::Function::New(env, AnswerLate));
  return exports;
}

}  // namespace

NODE_API_MODULE(soundtap_test_driver, Init)
