// soundtap's face to the host: the module entry and the class `AudioWrapper`,
// with the delivery of audio buffers and start outcomes to the JavaScript
// thread and the host's log channel. Node-API lives in this file only; the
// engine (AudioManager) knows nothing of it.
//
// Lifetimes: a delivery block holds the wrapper's shared delivery state, not
// the wrapper; a pending start keeps its JavaScript object referenced; every
// channel to the JavaScript thread is a late call, which its environment's
// end closes before node frees anything (a Worker's environment too), so a
// thread that uses it afterwards does nothing.

#include <napi.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "addons/soundtap/mac/audio_manager.hpp"
#include "addons/soundtap/mac/log_util.hpp"
#include "addons/soundtap/mac/tcc_permission_manager.hpp"
#include "common/napi/binding.hpp"
#include "common/napi/late_call.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/node_driver.hpp"
#include "platform/syslog/system_log.hpp"

namespace soundtap {

namespace {

constexpr const char* kCallbackExpected = "Callback function expected as first argument";
constexpr const char* kServiceExpected = "String expected as first argument (e.g., 'microphone' or 'audio')";

// The short word for an exception's kind that begins the exception lines.
const char* kindOf(const std::exception& e) {
  if (dynamic_cast<const Napi::Error*>(&e)) return "Napi";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "Memory";
  return "Standard";
}

// The log channels: "LogCallback", one per environment that set one (a
// Worker's does not replace the main thread's), fed from any thread by the
// forwarding sink with every line of the process's one engine.

std::mutex g_logMutex;
std::map<napi_env, std::shared_ptr<napi_support::LateCall>> g_logChannels;
std::atomic<std::uint64_t> g_logDropCount{0};

void ForwardToLogChannels(const std::string& message, const std::string& level) {
  std::lock_guard lock(g_logMutex);
  for (auto it = g_logChannels.begin(); it != g_logChannels.end();) {
    napi_status status = it->second->post([message, level](Napi::Env env, Napi::Function callback) {
      // What the callback throws surfaces as the host's uncaught exception.
      callback.Call({Napi::String::New(env, message), Napi::String::New(env, level)});
    });
    if (status == napi_closing) {  // its environment has ended
      it = g_logChannels.erase(it);
      continue;
    }
    if (status == napi_queue_full) {
      std::uint64_t total = ++g_logDropCount;
      if (total % 100 == 0)
        system_log::writef("[NativeModule] Log TSFN queue full, dropped %llu log messages total",
                           static_cast<unsigned long long>(total));
    }
    ++it;
  }
}

// The environment's channel goes; what is still queued for it is dropped.
void ReleaseLogChannel(napi_env env) {
  std::shared_ptr<napi_support::LateCall> old;
  {
    std::lock_guard lock(g_logMutex);
    auto it = g_logChannels.find(env);
    if (it == g_logChannels.end()) return;
    old = std::move(it->second);
    g_logChannels.erase(it);
  }
  old->end();
}

void InstallLogChannel(Napi::Env env, Napi::Function callback) {
  // Never keeps the host alive on its own.
  auto channel =
      napi_support::LateCall::open(env, "LogCallback", callback, {.keepsLoopAlive = false, .queueLimit = 50});
  ReleaseLogChannel(env);
  std::lock_guard lock(g_logMutex);
  g_logChannels[env] = std::move(channel);
}

// The environment whose wrapper started the one engine's capture last, none
// once it stopped it. A host may load the addon on its main thread and in
// Workers: a wrapper of one environment (disposed, collected, or ended with
// its Worker) ends only a capture its own environment started.
std::mutex g_engineOwnerMutex;
napi_env g_engineOwner = nullptr;

void TakeEngine(napi_env env) {
  std::lock_guard lock(g_engineOwnerMutex);
  g_engineOwner = env;
}

// Whether `env` may stop the engine: its environment's capture is the one
// running, or none is. When `leave`, the environment gives the engine up.
bool MayStopEngine(napi_env env, bool leave) {
  std::lock_guard lock(g_engineOwnerMutex);
  if (g_engineOwner != nullptr && g_engineOwner != env) return false;
  if (leave) g_engineOwner = nullptr;
  return true;
}

// Delivery state shared by a wrapper, its delivery blocks and its channels' finalisers.
struct DeliveryState {
  std::mutex mutex;
  std::shared_ptr<napi_support::LateCall> channel;  // none while no delivery is installed
  std::atomic<std::uint64_t> droppedAudioFrames{0};

  std::shared_ptr<napi_support::LateCall> current() {
    std::lock_guard lock(mutex);
    return channel;
  }
  std::shared_ptr<napi_support::LateCall> take() {
    std::lock_guard lock(mutex);
    return std::exchange(channel, nullptr);
  }
};

struct AudioItem {
  std::vector<std::uint8_t> bytes;
  bool isSystem = false;    // combined delivery only
  std::int32_t number = 0;  // combined delivery only: the source's count
  bool combined = false;
};

// The buffers the combined delivery block has seen, per source; touched only
// on the processing queue, and kept across starts and wrappers.
std::int32_t g_micBufferCount = 0;
std::int32_t g_systemBufferCount = 0;

void CallOnData(Napi::Env env, Napi::Function onData, const AudioItem& item) {
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, item.bytes.size());
  std::memcpy(buffer.Data(), item.bytes.data(), item.bytes.size());
  onData.Call({buffer});
}

// The combined delivery's onData(buffer, isSystem): what it throws goes to the
// system log, and the next buffer is delivered as usual.
void CallCombinedOnData(Napi::Env env, Napi::Function onData, const AudioItem& item) {
  try {
    Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, item.bytes.size());
    std::memcpy(buffer.Data(), item.bytes.data(), item.bytes.size());
    if (item.number % 1000 == 0)
      system_log::writef("[DEBUG-JS-%s] Buffer #%d - Sending buffer of size: %zu to JavaScript",
                         item.isSystem ? "SYSTEM" : "MIC", item.number, item.bytes.size());
    onData.Call({buffer, Napi::Boolean::New(env, item.isSystem)});
  } catch (const Napi::Error& error) {
    system_log::writef("Exception in JavaScript callback: %s", error.Message().c_str());
  } catch (const std::exception& error) {
    system_log::writef("%s exception in audio callback: %s", kindOf(error), error.what());
  } catch (...) { system_log::write("Unknown exception in audio callback"); }
}

// Queues one item on the delivery channel without waiting. A full queue drops
// it and counts the drop, with a line every 100th; the status goes back.
// Nothing is queued (napi_ok) while no channel is installed.
napi_status QueueAudioItem(DeliveryState& state, AudioItem item, const char* kind) {
  auto channel = state.current();
  if (!channel) return napi_ok;
  napi_status status = channel->post([item = std::move(item)](Napi::Env env, Napi::Function onData) {
    (item.combined ? CallCombinedOnData : CallOnData)(env, onData, item);
  });
  if (status == napi_queue_full) {
    std::uint64_t total = ++state.droppedAudioFrames;
    if (total % 100 == 0)
      system_log::writef("[NativeModule] %s audio TSFN queue full, dropped %llu frames total", kind,
                         static_cast<unsigned long long>(total));
  }
  return status;
}

// The microphone-only delivery block.
AudioManager::AudioDataCallback MicrophoneDeliveryBlock(std::shared_ptr<DeliveryState> state) {
  return [state](const std::shared_ptr<PcmBuffer>& buffer, bool isSystem) {
    if (isSystem) return;
    try {
      const coreaudio::AudioBuffer& first = buffer->audioBufferList()->mBuffers[0];
      if (!first.mData || first.mDataByteSize == 0) return;
      const auto* bytes = static_cast<const std::uint8_t*>(first.mData);
      napi_status status = QueueAudioItem(*state, {{bytes, bytes + first.mDataByteSize}}, "Mic");
      if (status == napi_closing) AudioManager::sharedInstance().setAudioDataCallback(nullptr);
    } catch (const std::exception& e) {
      Log(std::string(kindOf(e)) + " exception in microphone callback: " + e.what(), "error");
    }
  };
}

// The combined delivery block: both sources, each buffer with its flag.
AudioManager::AudioDataCallback CombinedDeliveryBlock(std::shared_ptr<DeliveryState> state) {
  return [state](const std::shared_ptr<PcmBuffer>& buffer, bool isSystem) {
    try {
      const coreaudio::AudioBufferList* list = buffer->audioBufferList();
      const coreaudio::AudioBuffer& first = list->mBuffers[0];
      if (!first.mData || first.mDataByteSize == 0) {
        system_log::write("Warning: Empty or invalid audio buffer received");
        return;
      }
      std::int32_t n = isSystem ? ++g_systemBufferCount : ++g_micBufferCount;
      const char* label = isSystem ? "SYSTEM" : "MIC";
      if (n % 1000 == 0) {
        const auto& format = buffer->format();
        std::uint32_t bytesPerFrame = format.streamDescription().mBytesPerFrame;
        std::uint32_t expected = buffer->frameLength() * bytesPerFrame;
        system_log::writef(
            "[DEBUG-%s] Buffer #%d - Format: %s, Frames: %u, Channels: %u, SampleRate: %.0f, BytesPerFrame: %u", label,
            n, format.description().c_str(), buffer->frameLength(), format.channelCount(), format.sampleRate(),
            bytesPerFrame);
        system_log::writef("[DEBUG-%s] Buffer #%d - Buffer info: mNumberBuffers: %u, mDataByteSize: %u", label, n,
                           list->mNumberBuffers, first.mDataByteSize);
        system_log::writef("[DEBUG-%s] Buffer #%d - Expected size: %u, Actual size: %u, Match: %s", label, n, expected,
                           first.mDataByteSize, expected == first.mDataByteSize ? "YES" : "NO");
      }
      const auto* bytes = static_cast<const std::uint8_t*>(first.mData);
      napi_status status =
          QueueAudioItem(*state, {{bytes, bytes + first.mDataByteSize}, isSystem, n, true}, "Combined");
      if (status == napi_ok || status == napi_queue_full) return;
      system_log::writef("Warning: combinedAudioCallback.NonBlockingCall returned status %d", status);
      Log("Warning: combinedAudioCallback.NonBlockingCall returned status " + std::to_string(status), "warning");
      if (status == napi_closing) AudioManager::sharedInstance().setAudioDataCallback(nullptr);
    } catch (const std::exception& e) {
      std::string line = std::string(kindOf(e)) + " exception in audio buffer handling: std::exception " + e.what();
      system_log::write(line);
      Log(line, "error");
    }
  };
}

// The completion relay of one start: the engine's outcome, from whichever
// thread has it, settles the promise on the JavaScript thread.
class AudioWrapper;
struct Relay {
  std::shared_ptr<napi_support::LateCall> call;
  napi_support::Deferred deferred;
  AudioWrapper* wrapper = nullptr;
  bool combined = false;
};

void SettleStart(Napi::Env env, const Relay& relay, const std::optional<std::string>& failure);

// Any thread, once. Once the environment is gone, so is the promise.
void DeliverOutcome(const std::shared_ptr<Relay>& relay, std::optional<std::string> failure) {
  relay->call->post_last(
      [relay, failure = std::move(failure)](Napi::Env env, Napi::Function) { SettleStart(env, *relay, failure); });
}

class AudioWrapper : public Napi::ObjectWrap<AudioWrapper> {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports) {
    using napi_support::class_method;
    Napi::Function constructor = napi_support::define_class<AudioWrapper>(
        env, "AudioWrapper",
        {
            class_method<AudioWrapper, &AudioWrapper::SetLogCallbackMethod>("setLogCallback"),
            class_method<AudioWrapper, &AudioWrapper::Dispose>("dispose"),
            class_method<AudioWrapper, &AudioWrapper::StartMicrophoneCaptureWithPromise>(
                "startMicrophoneCaptureWithPromise"),
            class_method<AudioWrapper, &AudioWrapper::StopMicrophoneCapture>("stopMicrophoneCapture"),
            class_method<AudioWrapper, &AudioWrapper::StartCombinedCaptureWithPromise>(
                "startCombinedCaptureWithPromise"),
            class_method<AudioWrapper, &AudioWrapper::StopCombinedCapture>("stopCombinedCapture"),
            class_method<AudioWrapper, &AudioWrapper::ListInputDevices>("listInputDevices"),
            class_method<AudioWrapper, &AudioWrapper::SetPreferredInputDevice>("setPreferredInputDevice"),
            class_method<AudioWrapper, &AudioWrapper::GetPreferredInputDevice>("getPreferredInputDevice"),
            class_method<AudioWrapper, &AudioWrapper::GetPermissions>("getPermissions"),
            class_method<AudioWrapper, &AudioWrapper::RequestPermissions>("requestPermissions"),
        });
    env.SetInstanceData(new Napi::FunctionReference(Napi::Persistent(constructor)));
    napi_support::define_data(exports, {{"AudioWrapper", constructor}});
    return exports;
  }

  explicit AudioWrapper(const Napi::CallbackInfo& info) : Napi::ObjectWrap<AudioWrapper>(info) {
    try {
      // The first queue starts the shared pool's threads, which a process
      // limit may refuse (std::system_error): a failure like the others.
      controlQueue_ = std::make_unique<dispatch::SerialQueue>("com.tamsel.audio-capture-control");
      audioManager_ = &AudioManager::sharedInstance();
      permissionManager_ = &TCCPermissionManager::sharedInstance();
      Log("AudioWrapper initialized", "info");
    } catch (const std::exception& e) {
      Log(std::string("Failed to initialize AudioWrapper: ") + e.what(), "error");
      throw Napi::Error::New(info.Env(), e.what());
    }
  }

  ~AudioWrapper() override {
    // Whatever `disposed` says, no delivery of this wrapper outlives it: the
    // block goes, the queue drains, and the channel is let go (a channel left
    // behind would keep the host's loop alive with nobody to stop it).
    if (delivery_->current()) {
      if (MayStopEngine(Env(), false)) {
        audioManager_->setAudioDataCallback(nullptr);
        audioManager_->drainProcessingQueue();
      }
      ReleaseAudioCallbackTSFN();
    }
    DisposeNativeResources(false);
    controlQueue_.reset();
  }

  // Also on a failed start settlement.
  void StopDeliveringAudio() {
    try {
      if (MayStopEngine(Env(), false)) {
        audioManager_->setAudioDataCallback(nullptr);
        audioManager_->drainProcessingQueue();
      }
    } catch (const std::exception& e) {
      Log(std::string(kindOf(e)) + " exception while stopping audio delivery: " + e.what(), "error");
    }
    ReleaseAudioCallbackTSFN();
  }

 private:
  // Every wrapper has a control queue of its own, and all of them drive the
  // one shared engine: its starts and stops take turns across the queues, as
  // they do within one.
  static std::mutex& EngineControl() {
    static std::mutex control;
    return control;
  }
  void PostControl(std::function<void()> task) {
    controlQueue_->post([task = std::move(task)] {
      std::lock_guard lock(EngineControl());
      task();
    });
  }

  void ReleaseAudioCallbackTSFN() {
    // Taken before it ends: the block is detached and drained, and what is
    // still queued for onData is dropped.
    if (auto channel = delivery_->take()) channel->end();
  }

  // The channel first, then the block that feeds it.
  void InstallDelivery(Napi::Env env, Napi::Function onData, bool combined) {
    auto channel = napi_support::LateCall::open(env, combined ? "CombinedAudioDataCallback" : "MicrophoneDataCallback",
                                                onData, {.keepsLoopAlive = true, .queueLimit = 100});
    {
      std::lock_guard lock(delivery_->mutex);
      delivery_->channel = std::move(channel);
    }
    audioManager_->setAudioDataCallback(combined ? CombinedDeliveryBlock(delivery_)
                                                 : MicrophoneDeliveryBlock(delivery_));
  }

  std::shared_ptr<Relay> MakeRelay(Napi::Env env, const char* name, const napi_support::Deferred& deferred) {
    auto relay = std::make_shared<Relay>();
    relay->call = napi_support::LateCall::open(env, name, napi_support::LateCall::Options{});
    relay->deferred = deferred;
    relay->wrapper = this;
    return relay;
  }

  void DisposeNativeResources(bool releaseChannels) {
    if (disposed_) return;
    disposed_ = true;
    ReleaseLogChannel(Env());
    if (!MayStopEngine(Env(), true)) {
      // Another environment's capture runs: it is not this wrapper's to end.
      if (releaseChannels) ReleaseAudioCallbackTSFN();
      return;
    }
    try {
      audioManager_->setAudioDataCallback(nullptr);
    } catch (const std::exception& e) {
      system_log::write(std::string("[NativeModule] Exception clearing audio callback during dispose: ") + e.what());
    }
    AudioManager* engine = audioManager_;
    PostControl([engine] {
      try {
        engine->stopCapture();
      } catch (const std::exception& e) {
        system_log::write(std::string("[NativeModule] Exception stopping audio capture during dispose: ") + e.what());
      }
    });
    controlQueue_->sync();
    try {
      audioManager_->drainProcessingQueue();
    } catch (const std::exception& e) {
      system_log::write(std::string("[NativeModule] Exception draining audio processing during dispose: ") + e.what());
    }
    if (releaseChannels) ReleaseAudioCallbackTSFN();
  }

  Napi::Value SetLogCallbackMethod(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsFunction()) throw Napi::Error::New(env, "Function expected as first argument");
    try {
      InstallLogChannel(env, info[0].As<Napi::Function>());
      return env.Undefined();
    } catch (const std::exception& e) { throw Napi::Error::New(env, e.what()); }
  }

  Napi::Value Dispose(const Napi::CallbackInfo& info) {
    DisposeNativeResources(true);
    return info.Env().Undefined();
  }

  Napi::Value StartMicrophoneCaptureWithPromise(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    auto deferred = napi_support::Deferred::New(env);
    Napi::Promise promise = deferred.Promise();
    try {
      if (info.Length() < 1 || !info[0].IsFunction()) {
        Log(kCallbackExpected, "error");
        throw Napi::TypeError::New(env, kCallbackExpected);
      }
      TakeEngine(env);
      StopDeliveringAudio();
      InstallDelivery(env, info[0].As<Napi::Function>(), false);
      auto relay = MakeRelay(env, "MicrophoneCaptureCompletionCallback", deferred);
      Ref();  // the object stays while its start is pending
      AudioManager* engine = audioManager_;
      PostControl([engine, relay] {
        auto status = engine->startMicrophoneOnlyCapture();
        DeliverOutcome(relay, status ? std::nullopt : std::optional(status.error().localizedDescription()));
      });
    } catch (const Napi::Error& e) {
      audioManager_->setAudioDataCallback(nullptr);
      ReleaseAudioCallbackTSFN();
      deferred.Reject(e.Value());
    } catch (const std::exception& e) {
      audioManager_->setAudioDataCallback(nullptr);
      ReleaseAudioCallbackTSFN();
      deferred.Reject(Napi::String::New(env, e.what()));
    }
    return promise;
  }

  Napi::Value StopMicrophoneCapture(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    try {
      StopDeliveringAudio();
    } catch (const Napi::Error&) { throw; } catch (const std::exception& e) {
      throw Napi::Error::New(env, e.what());
    }
    if (!MayStopEngine(env, true)) return env.Undefined();
    AudioManager* engine = audioManager_;
    PostControl([engine] {
      try {
        engine->stopMicrophoneCapture();
      } catch (const std::exception& e) {
        system_log::write(std::string("[NativeModule] Exception stopping microphone capture: ") + e.what());
      }
    });
    return env.Undefined();
  }

  Napi::Value StartCombinedCaptureWithPromise(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    auto deferred = napi_support::Deferred::New(env);
    Napi::Promise promise = deferred.Promise();
    try {
      if (info.Length() < 1 || !info[0].IsFunction()) {
        Log(kCallbackExpected, "error");
        throw Napi::TypeError::New(env, kCallbackExpected);
      }
      TakeEngine(env);
      StopDeliveringAudio();
      InstallDelivery(env, info[0].As<Napi::Function>(), true);
      auto relay = MakeRelay(env, "CombinedCaptureCompletionCallback", deferred);
      relay->combined = true;
      Ref();  // the object stays while its start is pending
      AudioManager* engine = audioManager_;
      PostControl([engine, relay] {
        engine->startCaptureWithCompletion([&relay](std::optional<foundation::Error> error) {
          DeliverOutcome(relay, error ? std::optional(error->localizedDescription()) : std::nullopt);
        });
      });
    } catch (const std::exception& e) {
      // A missing callback too: logged a second time, rejected with its text.
      audioManager_->setAudioDataCallback(nullptr);
      ReleaseAudioCallbackTSFN();
      Log(std::string("Exception in StartCombinedCaptureWithPromise: ") + e.what(), "error");
      deferred.Reject(Napi::String::New(env, e.what()));
    }
    return promise;
  }

  Napi::Value StopCombinedCapture(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    try {
      Log("Attempting to stop combined audio capture...", "info");
      StopDeliveringAudio();
      AudioManager* engine = audioManager_;
      if (MayStopEngine(env, true))
        PostControl([engine] {
          try {
            engine->stopCapture();
          } catch (const std::exception& e) {
            Log(std::string(kindOf(e)) + " exception in stopCapture: " + e.what(), "error");
          }
        });
      Log("Combined audio delivery stopped; teardown queued", "info");
      return env.Undefined();
    } catch (const Napi::Error& e) {
      Log("Napi::Error in StopCombinedCapture: " + e.Message(), "error");
      throw;
    } catch (const std::exception& e) {
      Log(std::string("Exception in StopCombinedCapture: ") + e.what(), "error");
      throw Napi::Error::New(env, e.what());
    } catch (...) {
      Log("Unknown exception in StopCombinedCapture", "error");
      throw Napi::Error::New(env, "Unknown error occurred during stop capture.");
    }
  }

  Napi::Value ListInputDevices(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    try {
      std::vector<napi_value> result;
      for (const auto& device : audioManager_->listInputDevices())
        result.push_back(napi_support::data_object(env, {{"id", Napi::Number::New(env, device.id)},
                                                         {"name", Napi::String::New(env, device.name)},
                                                         {"isDefault", Napi::Boolean::New(env, device.isDefault)},
                                                         {"isBuiltIn", Napi::Boolean::New(env, device.isBuiltIn)},
                                                         {"isAirPods", Napi::Boolean::New(env, device.isAirPods)}}));
      return napi_support::data_array(env, result);
    } catch (const std::exception& e) { throw Napi::Error::New(env, e.what()); }
  }

  Napi::Value SetPreferredInputDevice(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    AudioDeviceID device = 0;
    if (info.Length() >= 1 && !info[0].IsUndefined() && !info[0].IsNull()) {
      if (!info[0].IsNumber()) throw Napi::TypeError::New(env, "Number or null expected as first argument");
      device = info[0].As<Napi::Number>().Uint32Value();
    }
    try {
      audioManager_->setPreferredInputDevice(device);
    } catch (const Napi::Error&) { throw; } catch (const std::exception& e) {
      throw Napi::Error::New(env, e.what());
    }
    return env.Undefined();
  }

  Napi::Value GetPreferredInputDevice(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    AudioDeviceID device = audioManager_->getPreferredInputDevice();
    if (device == 0) return env.Null();
    return Napi::Number::New(env, device);
  }

  Napi::Value GetPermissions(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    auto deferred = napi_support::Deferred::New(env);
    Napi::Promise promise = deferred.Promise();
    try {
      auto answer = napi_support::LateCall::open(env, "PermissionCallback", napi_support::LateCall::Options{});
      permissionManager_->getAllPermissionsWithCompletion(
          [answer, deferred](std::optional<PermissionDictionary> permissions) {
            QueuePermissionItem(*answer, PermissionItem{std::move(permissions), deferred,
                                                        "getAllPermissionsWithCompletion returned nil dictionary",
                                                        "Failed to get permissions: Received nil data"});
          });
    } catch (const std::exception& e) {
      Log(std::string("Exception in GetPermissions: ") + e.what(), "error");
      deferred.Reject(Napi::Error::New(env, e.what()).Value());
    } catch (...) {
      Log("Unknown exception in GetPermissions", "error");
      deferred.Reject(Napi::Error::New(env, "Unknown error occurred while getting permissions.").Value());
    }
    return promise;
  }

  Napi::Value RequestPermissions(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    auto deferred = napi_support::Deferred::New(env);
    Napi::Promise promise = deferred.Promise();
    try {
      if (info.Length() < 1 || !info[0].IsString()) {
        Log(kServiceExpected, "error");
        throw Napi::TypeError::New(env, kServiceExpected);
      }
      std::string service = info[0].As<Napi::String>().Utf8Value();
      Log("Requesting permission for service: " + service, "info");
      std::int64_t type;
      if (service == "microphone") {
        type = 1;
      } else if (service == "audio") {
        type = 0;
      } else {
        std::string message = "Invalid service type: " + service + ". Use 'microphone' or 'audio'.";
        Log(message, "error");
        throw Napi::TypeError::New(env, message);
      }
      auto answer = napi_support::LateCall::open(env, "RequestPermissionCallback", napi_support::LateCall::Options{});
      permissionManager_->requestPermissionForServiceType(
          type, [answer, deferred](std::optional<PermissionDictionary> permissions) {
            QueuePermissionItem(*answer,
                                PermissionItem{std::move(permissions), deferred,
                                               "requestPermissionForServiceType completion returned nil dictionary",
                                               "Permission request failed: Received nil data"});
          });
    } catch (const Napi::Error& e) {
      Log(std::string("Napi::Error in RequestPermissions: ") + e.Message(), "error");
      deferred.Reject(e.Value());
    } catch (const std::exception& e) {
      Log(std::string("Exception in RequestPermissions: ") + e.what(), "error");
      deferred.Reject(Napi::Error::New(env, e.what()).Value());
    } catch (...) {
      Log("Unknown exception in RequestPermissions", "error");
      deferred.Reject(Napi::Error::New(env, "Unknown error occurred during permission request.").Value());
    }
    return promise;
  }

  // One answer on its way back to the JavaScript thread. Dropped unsettled when
  // the environment is going away.
  struct PermissionItem {
    std::optional<PermissionDictionary> permissions;
    napi_support::Deferred deferred;
    const char* nilLine;
    const char* nilMessage;
  };

  static void SettlePermissions(Napi::Env env, const PermissionItem& item) {
    if (!item.permissions) {
      Log(item.nilLine, "error");
      item.deferred.Reject(Napi::Error::New(env, item.nilMessage).Value());
      return;
    }
    // Defined, not assigned: a setter the host put on Object.prototype would
    // take the answer or, throwing, leave the promise pending.
    item.deferred.ResolveWith([&]() -> napi_value {
      Napi::Object result = Napi::Object::New(env);
      for (const auto& [key, word] : *item.permissions)
        napi_support::define_data(result, key, Napi::String::New(env, word));
      return result;
    });
  }

  // Each call has its own channel, let go as soon as its one item is queued.
  static void QueuePermissionItem(napi_support::LateCall& answer, PermissionItem item) {
    answer.post_last([item = std::move(item)](Napi::Env env, Napi::Function) { SettlePermissions(env, item); });
  }

  AudioManager* audioManager_ = nullptr;
  TCCPermissionManager* permissionManager_ = nullptr;
  std::shared_ptr<DeliveryState> delivery_ = std::make_shared<DeliveryState>();
  std::unique_ptr<dispatch::SerialQueue> controlQueue_;
  bool disposed_ = false;

  friend void SettleStart(Napi::Env, const Relay&, const std::optional<std::string>&);
};

void SettleStart(Napi::Env env, const Relay& relay, const std::optional<std::string>& failure) {
  if (failure) {
    relay.wrapper->StopDeliveringAudio();
    if (relay.combined) Log("Failed to start combined audio capture: " + *failure, "error");
    relay.deferred.Reject(Napi::String::New(env, *failure));
  } else {
    if (relay.combined) Log("Combined audio capture started successfully", "info");
    relay.deferred.Resolve(env.Undefined());
  }
  relay.wrapper->Unref();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Log("Initializing native module", "info");
  try {
    // The permission answers come back through the main queue, which only
    // the process's initial thread drives: in a Worker they arrive once that
    // thread has loaded an addon that drives it.
    NAPI_THROW_IF_FAILED(env, dispatch::attachMainQueue(env), exports);
    SetLogCallback(ForwardToLogChannels);
    return AudioWrapper::Init(env, exports);
  } catch (const std::exception& e) {
    Log(std::string("Failed to initialize native module: ") + e.what(), "error");
    throw;
  }
}

}  // namespace

}  // namespace soundtap

NAPI_SUPPORT_MODULE_V8(soundtap::Init)
