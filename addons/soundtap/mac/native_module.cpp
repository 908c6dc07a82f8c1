// soundtap's face to the host: the module entry and the class `AudioWrapper`,
// with the delivery of audio buffers and start outcomes to the JavaScript
// thread and the host's log channel. Node-API lives in this file only; the
// engine (AudioManager) knows nothing of it.
//
// Lifetimes: a delivery block holds the wrapper's shared delivery state, not
// the wrapper; a pending start keeps its JavaScript object referenced; every
// thread-safe function has a finaliser that makes sure nothing calls it once
// node has let it go (also when the environment is torn down).

#include <napi.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "addons/soundtap/mac/audio_manager.hpp"
#include "addons/soundtap/mac/log_util.hpp"
#include "addons/soundtap/mac/tcc_permission_manager.hpp"
#include "common/napi/binding.hpp"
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

// The log channel: "LogCallback", fed by the forwarding sink from any thread.

std::atomic<napi_threadsafe_function> g_tsfn{nullptr};
std::atomic<std::uint64_t> g_logDropCount{0};

struct LogItem {
  std::string message;
  std::string level;
};

void CallLogCallback(napi_env env, napi_value fn, void*, void* data) {
  std::unique_ptr<LogItem> item(static_cast<LogItem*>(data));
  if (!env || !fn) return;
  napi_value args[2], undefined;
  napi_create_string_utf8(env, item->message.data(), item->message.size(), &args[0]);
  napi_create_string_utf8(env, item->level.data(), item->level.size(), &args[1]);
  napi_get_undefined(env, &undefined);
  // An exception the callback throws stays pending and surfaces as the host's uncaught exception.
  napi_call_function(env, undefined, fn, 2, args, nullptr);
}

void ForwardToLogChannel(const std::string& message, const std::string& level) {
  napi_threadsafe_function tsfn = g_tsfn.load();
  if (!tsfn) return;
  auto* item = new LogItem{message, level};
  napi_status status = napi_call_threadsafe_function(tsfn, item, napi_tsfn_nonblocking);
  if (status == napi_ok) return;
  delete item;
  if (status == napi_queue_full) {
    std::uint64_t total = ++g_logDropCount;
    if (total % 100 == 0)
      system_log::writef("[NativeModule] Log TSFN queue full, dropped %llu log messages total",
                         static_cast<unsigned long long>(total));
  }
}

// When node lets the channel go (an abort, or the environment's end) while it
// is still the current one, the sink stops using it first.
void FinalizeLogChannel(napi_env, void* data, void*) {
  std::unique_ptr<napi_threadsafe_function> self(static_cast<napi_threadsafe_function*>(data));
  if (g_tsfn.load() != *self) return;
  SetLogCallback({});
  napi_threadsafe_function expected = *self;
  g_tsfn.compare_exchange_strong(expected, nullptr);
}

void ReleaseLogChannel() {
  if (napi_threadsafe_function old = g_tsfn.exchange(nullptr)) {
    napi_status status = napi_release_threadsafe_function(old, napi_tsfn_abort);
    if (status >= 2) system_log::writef("[NativeModule] Failed to abort log callback TSFN. Status: %d", status);
  }
}

// Delivery state shared by a wrapper, its delivery blocks and its channels' finalisers.
struct DeliveryState {
  std::atomic<napi_threadsafe_function> audioCallbackTSFN{nullptr};
  std::atomic<std::uint64_t> droppedAudioFrames{0};
};

struct AudioItem {
  std::vector<std::uint8_t> bytes;
  bool isSystem = false;    // combined delivery only
  std::int32_t number = 0;  // combined delivery only: the source's count
};

// The buffers the combined delivery block has seen, per source; touched only
// on the processing queue, and kept across starts and wrappers.
std::int32_t g_micBufferCount = 0;
std::int32_t g_systemBufferCount = 0;

void CallOnData(napi_env env, napi_value fn, void*, void* data) {
  std::unique_ptr<AudioItem> item(static_cast<AudioItem*>(data));
  if (!env || !fn) return;  // the channel is going: the item is discarded
  void* storage = nullptr;
  napi_value buffer, undefined;
  if (napi_create_arraybuffer(env, item->bytes.size(), &storage, &buffer) != napi_ok) return;
  std::memcpy(storage, item->bytes.data(), item->bytes.size());
  napi_get_undefined(env, &undefined);
  napi_call_function(env, undefined, fn, 1, &buffer, nullptr);
}

// The combined delivery's onData(buffer, isSystem): what it throws goes to the
// system log, and the next buffer is delivered as usual.
void CallCombinedOnData(napi_env env, napi_value fn, void*, void* data) {
  std::unique_ptr<AudioItem> item(static_cast<AudioItem*>(data));
  if (!env || !fn) return;
  Napi::Env e(env);
  Napi::HandleScope scope(e);
  try {
    Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(e, item->bytes.size());
    std::memcpy(buffer.Data(), item->bytes.data(), item->bytes.size());
    if (item->number % 1000 == 0)
      system_log::writef("[DEBUG-JS-%s] Buffer #%d - Sending buffer of size: %zu to JavaScript",
                         item->isSystem ? "SYSTEM" : "MIC", item->number, item->bytes.size());
    Napi::Function(env, fn).Call({buffer, Napi::Boolean::New(e, item->isSystem)});
  } catch (const Napi::Error& error) {
    system_log::writef("Exception in JavaScript callback: %s", error.Message().c_str());
  } catch (const std::exception& error) {
    system_log::writef("%s exception in audio callback: %s", kindOf(error), error.what());
  } catch (...) { system_log::write("Unknown exception in audio callback"); }
}

struct AudioChannelFinalizeData {
  std::shared_ptr<DeliveryState> state;
  napi_threadsafe_function self = nullptr;
};

void FinalizeAudioChannel(napi_env, void* data, void*) {
  std::unique_ptr<AudioChannelFinalizeData> finalize(static_cast<AudioChannelFinalizeData*>(data));
  if (finalize->state->audioCallbackTSFN.load() != finalize->self) return;  // a delivery stop let it go already
  // Node lets it go on its own (the environment ends): no block may call it after this.
  AudioManager& engine = AudioManager::sharedInstance();
  engine.setAudioDataCallback(nullptr);
  engine.drainProcessingQueue();
  finalize->state->audioCallbackTSFN = nullptr;
}

// Queues one item on the delivery channel without waiting. A full queue drops
// it and counts the drop, with a line every 100th; the status goes back.
// Nothing is queued (napi_ok) while no channel is installed.
napi_status QueueAudioItem(DeliveryState& state, AudioItem item, const char* kind) {
  napi_threadsafe_function tsfn = state.audioCallbackTSFN.load();
  if (!tsfn) return napi_ok;
  auto* queued = new AudioItem(std::move(item));
  napi_status status = napi_call_threadsafe_function(tsfn, queued, napi_tsfn_nonblocking);
  if (status == napi_ok) return status;
  delete queued;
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
      napi_status status = QueueAudioItem(*state, {{bytes, bytes + first.mDataByteSize}, isSystem, n}, "Combined");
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
  std::mutex mutex;
  napi_threadsafe_function tsfn = nullptr;  // none once used, or once node has let it go
  napi_deferred deferred = nullptr;
  AudioWrapper* wrapper = nullptr;
  bool combined = false;
};
struct Outcome {
  std::shared_ptr<Relay> relay;
  std::optional<std::string> failure;
};

void FinalizeRelay(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<Relay>> relay(static_cast<std::shared_ptr<Relay>*>(data));
  std::lock_guard lock((*relay)->mutex);
  (*relay)->tsfn = nullptr;
}

// Any thread, once.
void DeliverOutcome(const std::shared_ptr<Relay>& relay, std::optional<std::string> failure) {
  std::lock_guard lock(relay->mutex);
  if (!relay->tsfn) return;  // the environment is gone; so is the promise
  auto* outcome = new Outcome{relay, std::move(failure)};
  if (napi_call_threadsafe_function(relay->tsfn, outcome, napi_tsfn_blocking) != napi_ok) delete outcome;
  napi_release_threadsafe_function(relay->tsfn, napi_tsfn_release);
  relay->tsfn = nullptr;
}

void SettleStart(napi_env env, napi_value, void*, void* data);

class AudioWrapper : public Napi::ObjectWrap<AudioWrapper> {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports) {
    Napi::Function constructor = DefineClass(
        env, "AudioWrapper",
        {
            InstanceMethod<&AudioWrapper::SetLogCallbackMethod>("setLogCallback"),
            InstanceMethod<&AudioWrapper::Dispose>("dispose"),
            InstanceMethod<&AudioWrapper::StartMicrophoneCaptureWithPromise>("startMicrophoneCaptureWithPromise"),
            InstanceMethod<&AudioWrapper::StopMicrophoneCapture>("stopMicrophoneCapture"),
            InstanceMethod<&AudioWrapper::StartCombinedCaptureWithPromise>("startCombinedCaptureWithPromise"),
            InstanceMethod<&AudioWrapper::StopCombinedCapture>("stopCombinedCapture"),
            InstanceMethod<&AudioWrapper::ListInputDevices>("listInputDevices"),
            InstanceMethod<&AudioWrapper::SetPreferredInputDevice>("setPreferredInputDevice"),
            InstanceMethod<&AudioWrapper::GetPreferredInputDevice>("getPreferredInputDevice"),
            InstanceMethod<&AudioWrapper::GetPermissions>("getPermissions"),
            InstanceMethod<&AudioWrapper::RequestPermissions>("requestPermissions"),
        });
    env.SetInstanceData(new Napi::FunctionReference(Napi::Persistent(constructor)));
    exports.Set("AudioWrapper", constructor);
    return exports;
  }

  explicit AudioWrapper(const Napi::CallbackInfo& info)
      : Napi::ObjectWrap<AudioWrapper>(info),
        controlQueue_(std::make_unique<dispatch::SerialQueue>("com.tamsel.audio-capture-control")) {
    try {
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
    if (delivery_->audioCallbackTSFN.load()) {
      audioManager_->setAudioDataCallback(nullptr);
      audioManager_->drainProcessingQueue();
      ReleaseAudioCallbackTSFN();
    }
    DisposeNativeResources(false);
    controlQueue_.reset();
  }

  // Also on a failed start settlement.
  void StopDeliveringAudio() {
    try {
      audioManager_->setAudioDataCallback(nullptr);
      audioManager_->drainProcessingQueue();
    } catch (const std::exception& e) {
      Log(std::string(kindOf(e)) + " exception while stopping audio delivery: " + e.what(), "error");
    }
    ReleaseAudioCallbackTSFN();
  }

 private:
  void ReleaseAudioCallbackTSFN() {
    // Cleared before the abort: the block is detached and drained, and the
    // finaliser then sees the stop let it go.
    if (napi_threadsafe_function tsfn = delivery_->audioCallbackTSFN.exchange(nullptr)) {
      napi_status status = napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
      if (status >= 2)
        Log("Warning: Failed to abort audio callback TSFN. Status: " + std::to_string(status), "warning");
    }
  }

  // The channel first, then the block that feeds it.
  void InstallDelivery(Napi::Env env, Napi::Function onData, bool combined) {
    auto* finalize = new AudioChannelFinalizeData{delivery_, nullptr};
    napi_threadsafe_function tsfn = nullptr;
    napi_value name = Napi::String::New(env, combined ? "CombinedAudioDataCallback" : "MicrophoneDataCallback");
    napi_status status =
        napi_create_threadsafe_function(env, onData, nullptr, name, 100, 1, finalize, FinalizeAudioChannel, nullptr,
                                        combined ? CallCombinedOnData : CallOnData, &tsfn);
    if (status != napi_ok) {
      delete finalize;
      NAPI_THROW_IF_FAILED_VOID(env, status);
    }
    finalize->self = tsfn;
    delivery_->audioCallbackTSFN = tsfn;
    audioManager_->setAudioDataCallback(combined ? CombinedDeliveryBlock(delivery_)
                                                 : MicrophoneDeliveryBlock(delivery_));
  }

  std::shared_ptr<Relay> MakeRelay(Napi::Env env, const char* name, napi_deferred deferred) {
    auto relay = std::make_shared<Relay>();
    relay->deferred = deferred;
    relay->wrapper = this;
    auto* finalize = new std::shared_ptr<Relay>(relay);
    Napi::Function nothing = Napi::Function::New(env, [](const Napi::CallbackInfo&) {});
    napi_status status = napi_create_threadsafe_function(env, nothing, nullptr, Napi::String::New(env, name), 0, 1,
                                                         finalize, FinalizeRelay, nullptr, SettleStart, &relay->tsfn);
    if (status != napi_ok) {
      delete finalize;
      NAPI_THROW_IF_FAILED(env, status, nullptr);
    }
    return relay;
  }

  void DisposeNativeResources(bool releaseChannels) {
    if (disposed_) return;
    disposed_ = true;
    SetLogCallback({});
    try {
      audioManager_->setAudioDataCallback(nullptr);
    } catch (const std::exception& e) {
      system_log::write(std::string("[NativeModule] Exception clearing audio callback during dispose: ") + e.what());
    }
    AudioManager* engine = audioManager_;
    controlQueue_->post([engine] {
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
    if (releaseChannels) {
      ReleaseAudioCallbackTSFN();
      SetLogCallback({});
      ReleaseLogChannel();
    }
  }

  Napi::Value SetLogCallbackMethod(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsFunction()) throw Napi::Error::New(env, "Function expected as first argument");
    try {
      SetLogCallback({});
      ReleaseLogChannel();
      // The finaliser recognises its channel by the handle, known once made.
      auto* self = new napi_threadsafe_function(nullptr);
      napi_threadsafe_function tsfn = nullptr;
      napi_status status =
          napi_create_threadsafe_function(env, info[0], nullptr, Napi::String::New(env, "LogCallback"), 50, 1, self,
                                          FinalizeLogChannel, nullptr, CallLogCallback, &tsfn);
      if (status != napi_ok) {
        delete self;
        NAPI_THROW_IF_FAILED(env, status, env.Undefined());
      }
      *self = tsfn;
      g_tsfn = tsfn;
      // Never keeps the host alive on its own.
      NAPI_THROW_IF_FAILED(env, napi_unref_threadsafe_function(env, tsfn), env.Undefined());
      SetLogCallback(ForwardToLogChannel);
      return env.Undefined();
    } catch (const std::exception& e) { throw Napi::Error::New(env, e.what()); }
  }

  Napi::Value Dispose(const Napi::CallbackInfo& info) {
    DisposeNativeResources(true);
    return info.Env().Undefined();
  }

  Napi::Value StartMicrophoneCaptureWithPromise(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), env.Undefined());
    try {
      if (info.Length() < 1 || !info[0].IsFunction()) {
        Log(kCallbackExpected, "error");
        throw Napi::TypeError::New(env, kCallbackExpected);
      }
      StopDeliveringAudio();
      InstallDelivery(env, info[0].As<Napi::Function>(), false);
      auto relay = MakeRelay(env, "MicrophoneCaptureCompletionCallback", deferred);
      Ref();  // the object stays while its start is pending
      AudioManager* engine = audioManager_;
      controlQueue_->post([engine, relay] {
        auto status = engine->startMicrophoneOnlyCapture();
        DeliverOutcome(relay, status ? std::nullopt : std::optional(status.error().localizedDescription()));
      });
    } catch (const Napi::Error& e) {
      audioManager_->setAudioDataCallback(nullptr);
      ReleaseAudioCallbackTSFN();
      napi_reject_deferred(env, deferred, e.Value());
    } catch (const std::exception& e) {
      audioManager_->setAudioDataCallback(nullptr);
      ReleaseAudioCallbackTSFN();
      napi_reject_deferred(env, deferred, Napi::String::New(env, e.what()));
    }
    return Napi::Value(env, promise);
  }

  Napi::Value StopMicrophoneCapture(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    try {
      StopDeliveringAudio();
    } catch (const Napi::Error&) { throw; } catch (const std::exception& e) {
      throw Napi::Error::New(env, e.what());
    }
    AudioManager* engine = audioManager_;
    controlQueue_->post([engine] {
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
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), env.Undefined());
    try {
      if (info.Length() < 1 || !info[0].IsFunction()) {
        Log(kCallbackExpected, "error");
        throw Napi::TypeError::New(env, kCallbackExpected);
      }
      StopDeliveringAudio();
      InstallDelivery(env, info[0].As<Napi::Function>(), true);
      auto relay = MakeRelay(env, "CombinedCaptureCompletionCallback", deferred);
      relay->combined = true;
      Ref();  // the object stays while its start is pending
      AudioManager* engine = audioManager_;
      controlQueue_->post([engine, relay] {
        engine->startCaptureWithCompletion([&relay](std::optional<foundation::Error> error) {
          DeliverOutcome(relay, error ? std::optional(error->localizedDescription()) : std::nullopt);
        });
      });
    } catch (const std::exception& e) {
      // A missing callback too: logged a second time, rejected with its text.
      audioManager_->setAudioDataCallback(nullptr);
      ReleaseAudioCallbackTSFN();
      Log(std::string("Exception in StartCombinedCaptureWithPromise: ") + e.what(), "error");
      napi_reject_deferred(env, deferred, Napi::String::New(env, e.what()));
    }
    return Napi::Value(env, promise);
  }

  Napi::Value StopCombinedCapture(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    try {
      Log("Attempting to stop combined audio capture...", "info");
      StopDeliveringAudio();
      AudioManager* engine = audioManager_;
      controlQueue_->post([engine] {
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
      auto devices = audioManager_->listInputDevices();
      Napi::Array result = Napi::Array::New(env, devices.size());
      for (std::size_t i = 0; i < devices.size(); ++i) {
        Napi::Object device = Napi::Object::New(env);
        device.Set("id", Napi::Number::New(env, devices[i].id));
        device.Set("name", Napi::String::New(env, devices[i].name));
        device.Set("isDefault", Napi::Boolean::New(env, devices[i].isDefault));
        device.Set("isBuiltIn", Napi::Boolean::New(env, devices[i].isBuiltIn));
        device.Set("isAirPods", Napi::Boolean::New(env, devices[i].isAirPods));
        result.Set(static_cast<std::uint32_t>(i), device);
      }
      return result;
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
    napi_value promise;
    napi_deferred deferred = NewPromise(env, &promise);
    try {
      napi_threadsafe_function tsfn = PermissionChannel(env, "PermissionCallback");
      permissionManager_->getAllPermissionsWithCompletion(
          [tsfn, deferred](std::optional<PermissionDictionary> permissions) {
            QueuePermissionItem(tsfn, new PermissionItem{std::move(permissions), deferred,
                                                         "getAllPermissionsWithCompletion returned nil dictionary",
                                                         "Failed to get permissions: Received nil data"});
          });
    } catch (const std::exception& e) {
      Log(std::string("Exception in GetPermissions: ") + e.what(), "error");
      napi_reject_deferred(env, deferred, Napi::Error::New(env, e.what()).Value());
    } catch (...) {
      Log("Unknown exception in GetPermissions", "error");
      napi_reject_deferred(env, deferred,
                           Napi::Error::New(env, "Unknown error occurred while getting permissions.").Value());
    }
    return Napi::Value(env, promise);
  }

  Napi::Value RequestPermissions(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    napi_value promise;
    napi_deferred deferred = NewPromise(env, &promise);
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
      napi_threadsafe_function tsfn = PermissionChannel(env, "RequestPermissionCallback");
      permissionManager_->requestPermissionForServiceType(
          type, [tsfn, deferred](std::optional<PermissionDictionary> permissions) {
            QueuePermissionItem(tsfn,
                                new PermissionItem{std::move(permissions), deferred,
                                                   "requestPermissionForServiceType completion returned nil dictionary",
                                                   "Permission request failed: Received nil data"});
          });
    } catch (const Napi::Error& e) {
      Log(std::string("Napi::Error in RequestPermissions: ") + e.Message(), "error");
      napi_reject_deferred(env, deferred, e.Value());
    } catch (const std::exception& e) {
      Log(std::string("Exception in RequestPermissions: ") + e.what(), "error");
      napi_reject_deferred(env, deferred, Napi::Error::New(env, e.what()).Value());
    } catch (...) {
      Log("Unknown exception in RequestPermissions", "error");
      napi_reject_deferred(env, deferred,
                           Napi::Error::New(env, "Unknown error occurred during permission request.").Value());
    }
    return Napi::Value(env, promise);
  }

  static napi_deferred NewPromise(Napi::Env env, napi_value* promise) {
    napi_deferred deferred = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, promise), nullptr);
    return deferred;
  }

  // One answer on its way back to the JavaScript thread. Dropped unsettled when
  // the environment is going away.
  struct PermissionItem {
    std::optional<PermissionDictionary> permissions;
    napi_deferred deferred;
    const char* nilLine;
    const char* nilMessage;
  };

  static void SettlePermissions(napi_env env, napi_value, void*, void* data) {
    std::unique_ptr<PermissionItem> item(static_cast<PermissionItem*>(data));
    if (!env) return;
    Napi::Env e(env);
    Napi::HandleScope scope(e);
    if (!item->permissions) {
      Log(item->nilLine, "error");
      napi_reject_deferred(env, item->deferred, Napi::Error::New(e, item->nilMessage).Value());
      return;
    }
    Napi::Object result = Napi::Object::New(e);
    for (const auto& [key, word] : *item->permissions) result.Set(key, Napi::String::New(e, word));
    napi_resolve_deferred(env, item->deferred, result);
  }

  // Each call gets its own channel, let go as soon as its one item is queued.
  static napi_threadsafe_function PermissionChannel(Napi::Env env, const char* name) {
    Napi::Function nothing = Napi::Function::New(env, [](const Napi::CallbackInfo&) {});
    napi_threadsafe_function tsfn = nullptr;
    napi_status status = napi_create_threadsafe_function(env, nothing, nullptr, Napi::String::New(env, name), 0, 1,
                                                         nullptr, nullptr, nullptr, SettlePermissions, &tsfn);
    NAPI_THROW_IF_FAILED(env, status, nullptr);
    return tsfn;
  }

  static void QueuePermissionItem(napi_threadsafe_function tsfn, PermissionItem* item) {
    if (napi_call_threadsafe_function(tsfn, item, napi_tsfn_blocking) != napi_ok) delete item;
    napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  }

  AudioManager* audioManager_ = nullptr;
  TCCPermissionManager* permissionManager_ = nullptr;
  std::shared_ptr<DeliveryState> delivery_ = std::make_shared<DeliveryState>();
  std::unique_ptr<dispatch::SerialQueue> controlQueue_;
  bool disposed_ = false;

  friend void SettleStart(napi_env, napi_value, void*, void*);
};

void SettleStart(napi_env env, napi_value, void*, void* data) {
  std::unique_ptr<Outcome> outcome(static_cast<Outcome*>(data));
  if (!env) return;  // the environment is going
  Relay& relay = *outcome->relay;
  try {
    if (outcome->failure) {
      relay.wrapper->StopDeliveringAudio();
      if (relay.combined) Log("Failed to start combined audio capture: " + *outcome->failure, "error");
      napi_value reason;
      napi_create_string_utf8(env, outcome->failure->data(), outcome->failure->size(), &reason);
      napi_reject_deferred(env, relay.deferred, reason);
    } else {
      if (relay.combined) Log("Combined audio capture started successfully", "info");
      napi_value undefined;
      napi_get_undefined(env, &undefined);
      napi_resolve_deferred(env, relay.deferred, undefined);
    }
    relay.wrapper->Unref();
  } catch (const Napi::Error& e) { e.ThrowAsJavaScriptException(); }
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Log("Initializing native module", "info");
  try {
    // The permission answers come back through the main queue.
    NAPI_THROW_IF_FAILED(env, dispatch::attachMainQueue(env), exports);
    return AudioWrapper::Init(env, exports);
  } catch (const std::exception& e) {
    Log(std::string("Failed to initialize native module: ") + e.what(), "error");
    throw;
  }
}

}  // namespace

}  // namespace soundtap

NAPI_SUPPORT_MODULE_V8(soundtap::Init)
