#include "TamselUI/kit/NativeImageStore.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "platform/ui/image_codec.hpp"

namespace tamsel_ui {

namespace {

ui::ImagePtr imageOf(std::shared_ptr<const ui::Bitmap> bitmap) { return ui::Image::fromBitmap(std::move(bitmap)); }

}  // namespace

std::optional<NativeContrastVariant> makeContrastVariant(const ui::Bitmap& bitmap) {
  const int w = bitmap.width(), h = bitmap.height();
  if (w < 1 || h < 1) return std::nullopt;
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const std::uint32_t* in = bitmap.data();
  double opaque = 0, dark = 0, light = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t p = in[i];
    const unsigned a = p >> 24;
    if (a < 128) continue;
    opaque += 1;
    const double r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    // The order of evaluation is part of the thresholds: a grey of 225 lands
    // just under 225.
    double lightness = 0.587 * g + 0.299 * r;
    lightness = 0.114 * b + lightness;
    lightness = lightness * 255;
    lightness = lightness / a;
    if (lightness >= 225) {
      light += 1;
    } else if (lightness <= 30) {
      dark += 1;
    }
  }
  if (opaque < 10) return std::nullopt;
  const double threshold = 0.85 * opaque;
  const bool onDark = dark >= threshold;
  if (!onDark && light < threshold) return std::nullopt;

  auto out = std::make_shared<ui::Bitmap>(w, h);
  std::uint32_t* dst = out->data();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t p = in[i];
    const int a = static_cast<int>(p >> 24);
    const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
              b = static_cast<int>(p & 0xff);
    // Moves the lightness (m + M) / 2 to A − (m + M) / 2, keeping hue and
    // saturation on premultiplied values.
    const int shift = a - (std::min({r, g, b}) + std::max({r, g, b}));
    auto channel = [&](int v) { return static_cast<std::uint32_t>(std::clamp(v + shift, 0, 255)); };
    dst[i] = (static_cast<std::uint32_t>(a) << 24) | (channel(r) << 16) | (channel(g) << 8) | channel(b);
  }
  return NativeContrastVariant{onDark, std::move(out)};
}

dispatch::LimitedQueue& decodingLane(dispatch::BackgroundPool& pool) {
  // A lane lives as long as the process, as the shared pool does. Decodings
  // are posted from the main thread, but a lock costs nothing here and keeps
  // the table whole whoever asks.
  static std::mutex mutex;
  // By the pool's serial, not its address, which a later pool may take.
  // Never destroyed, as the shared pool is not: a worker may still use its
  // lane while static objects go.
  static auto& lanes = *new std::map<std::uint64_t, std::unique_ptr<dispatch::LimitedQueue>>();
  std::lock_guard lock(mutex);
  auto& lane = lanes[pool.serial()];
  if (!lane)
    lane = std::make_unique<dispatch::LimitedQueue>("ui.image-decoding", std::max(pool.threads() / 2, 1u), pool);
  return *lane;
}

std::optional<NativeDecodedImage> decodeNativeImage(const std::string& bytes, const NativeImageRequest& request) {
  ui::DecodeOptions options;
  options.maxPixelSize = static_cast<int>(std::clamp<std::int64_t>(request.maxPixelSize, 1, 1 << 20));
  auto bitmap = ui::decodeImage(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options);
  if (!bitmap) return std::nullopt;
  NativeDecodedImage result;
  if (request.adaptsContrast) result.contrast = makeContrastVariant(*bitmap);
  result.bitmap = std::move(bitmap);
  return result;
}

std::shared_ptr<NativeImageStore> NativeImageStore::make(std::shared_ptr<NativeBridge> bridge,
                                                         std::int64_t retainedByteLimit, dispatch::MainQueue& queue,
                                                         dispatch::BackgroundPool& pool) {
  return std::make_shared<NativeImageStore>(std::move(bridge), retainedByteLimit, queue, pool);
}

NativeImageStore::NativeImageStore(std::shared_ptr<NativeBridge> bridge, std::int64_t retainedByteLimit,
                                   dispatch::MainQueue& queue, dispatch::BackgroundPool& pool)
    : bridge_(std::move(bridge)), retainedByteLimit_(retainedByteLimit), queue_(queue), pool_(pool) {}

void NativeImageStore::load(const std::vector<std::string>& urls, std::int64_t maxPixelSize) {
  std::vector<NativeImageRequest> requests;
  requests.reserve(urls.size());
  for (const auto& url : urls) requests.push_back(NativeImageRequest{url, url, maxPixelSize, false});
  load(requests);
}

void NativeImageStore::load(const std::vector<NativeImageRequest>& requests) {
  assert(queue_.isMainThread());
  const double now = queue_.now();
  if (retainedUntil_ && now >= *retainedUntil_) clear();
  cancelExpiry();

  wanted_.clear();
  for (const auto& request : requests) {
    if (!request.source.empty()) wanted_.insert_or_assign(request.key, request);
  }
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto want = wanted_.find(it->first);
    if (want != wanted_.end() && want->second == it->second.request) {
      ++it;
      continue;
    }
    auto task = std::move(it->second.task);
    it = tasks_.erase(it);
    task->cancel();
  }
  std::erase_if(frames_, [&](const auto& entry) { return !wanted_.contains(entry.first); });
  const double cutoff = now - kFailureBackoffSeconds;
  std::erase_if(failed_, [&](const auto& entry) {
    auto want = wanted_.find(entry.first);
    return want == wanted_.end() || !(want->second == entry.second.request) || !(entry.second.at > cutoff);
  });

  for (const auto& [key, request] : wanted_) {
    auto frame = frames_.find(key);
    if (frame == frames_.end()) {
      if (auto kept = retained_.find(key); kept != retained_.end()) {
        frame = frames_.emplace(key, kept->second).first;
        touch(key);
      }
    }
    if (frame != frames_.end() && frame->second.request == request) continue;
    if (tasks_.contains(key) || failed_.contains(key)) continue;
    startLoad(key, request);
  }
  publish();
}

void NativeImageStore::startLoad(const std::string& key, const NativeImageRequest& request) {
  const std::uint64_t token = nextToken_++;
  auto task = NativeTask::make();
  tasks_.insert_or_assign(key, Load{request, token, task});
  std::weak_ptr<NativeImageStore> weak = weak_from_this();
  // A turn of its own: nothing leaves for the host before `load` returns.
  queue_.post([weak, key, request, token, task] {
    auto self = weak.lock();
    if (!self || task->isCancelled()) return;
    self->decode(request, task, [weak, key, request, token, task](std::optional<NativeDecodedImage> result) {
      if (auto store = weak.lock()) store->finishLoad(key, request, token, task, std::move(result));
    });
  });
}

void NativeImageStore::decode(const NativeImageRequest& request, const std::shared_ptr<NativeTask>& task,
                              std::function<void(std::optional<NativeDecodedImage>)> done) {
  if (request.source.size() >= kMaxSourceBytes) return done(std::nullopt);
  dispatch::MainQueue* queue = &queue_;
  dispatch::BackgroundPool* pool = &pool_;
  bridge_->image(
      request.source,
      [queue, pool, request, task, done = std::move(done)](std::optional<NativeBridge::Bytes> bytes) mutable {
        if (!bytes || task->isCancelled()) return done(std::nullopt);
        // Once started a decoding runs to its end; a cancelled job drops the
        // result when it is back on the main thread. Every store's decodings
        // share one lane, half the pool wide: pictures pages supply, however
        // many and however slow, leave the rest of the pool to its other users.
        // One cancelled while it waited in the lane (its surface closed) is
        // not started, so that a page that churns through pictures leaves no
        // queue of unwanted work before other surfaces' icons.
        decodingLane(*pool).post([queue, request, task, bytes = std::move(*bytes), done = std::move(done)]() mutable {
          std::optional<NativeDecodedImage> result;
          if (!task->isCancelled()) result = decodeNativeImage(bytes, request);
          queue->post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        });
      },
      task);
}

void NativeImageStore::finishLoad(const std::string& key, const NativeImageRequest& request, std::uint64_t token,
                                  const std::shared_ptr<NativeTask>& task, std::optional<NativeDecodedImage> result) {
  if (task->isCancelled()) return;
  auto load = tasks_.find(key);
  if (load == tasks_.end() || load->second.token != token) return;
  auto want = wanted_.find(key);
  if (want == wanted_.end() || !(want->second == request)) return;
  tasks_.erase(load);
  if (!result) {
    failed_.insert_or_assign(key, Failure{request, queue_.now()});
    return;
  }
  Frame frame;
  frame.request = request;
  frame.image = imageOf(result->bitmap);
  frame.cost = static_cast<std::int64_t>(result->bitmap->stride()) * result->bitmap->height();
  if (result->contrast) {
    frame.contrast.emplace(result->contrast->onDark, imageOf(result->contrast->bitmap));
    frame.cost *= 2;
  }
  frames_.insert_or_assign(key, frame);
  retain(frame);
  publish();
}

ui::ImagePtr NativeImageStore::image(const std::string& key, bool onDark) const {
  auto frame = frames_.find(key);
  if (frame == frames_.end()) return nullptr;
  if (frame->second.contrast && frame->second.contrast->first == onDark) return frame->second.contrast->second;
  return frame->second.image;
}

void NativeImageStore::retain(const Frame& frame) {
  if (retainedByteLimit_ <= 0) return;
  const std::string& key = frame.request.key;
  forgetRetained(key);
  if (frame.cost > retainedByteLimit_) return;
  retained_.insert_or_assign(key, frame);
  retainedBytes_ += frame.cost;
  touch(key);
  while (retainedBytes_ > retainedByteLimit_ && !recency_.empty()) {
    std::string oldest = recency_.front();
    recency_.erase(recency_.begin());
    if (auto it = retained_.find(oldest); it != retained_.end()) {
      retainedBytes_ -= it->second.cost;
      retained_.erase(it);
    }
  }
}

void NativeImageStore::forgetRetained(const std::string& key) {
  if (auto it = retained_.find(key); it != retained_.end()) {
    retainedBytes_ -= it->second.cost;
    retained_.erase(it);
  }
  std::erase(recency_, key);
}

void NativeImageStore::touch(const std::string& key) {
  std::erase(recency_, key);
  recency_.push_back(key);
}

void NativeImageStore::publish() {
  const ImageMap& current = images.get();
  bool same = current.size() == frames_.size();
  for (auto it = frames_.begin(); same && it != frames_.end(); ++it) {
    auto old = current.find(it->first);
    same = old != current.end() && old->second == it->second.image;
  }
  if (same) return;
  ImageMap next;
  for (const auto& [key, frame] : frames_) next.emplace(key, frame.image);
  images.set(std::move(next));
}

void NativeImageStore::invalidate(const std::string& key) {
  assert(queue_.isMainThread());
  if (auto it = tasks_.find(key); it != tasks_.end()) {
    auto task = std::move(it->second.task);
    tasks_.erase(it);
    task->cancel();
  }
  wanted_.erase(key);
  frames_.erase(key);
  failed_.erase(key);
  forgetRetained(key);
  publish();
}

void NativeImageStore::cancelExpiry() {
  if (expiry_) expiry_->cancel();
  expiry_.reset();
  retainedUntil_.reset();
}

void NativeImageStore::cancelTasks() {
  auto tasks = std::exchange(tasks_, {});
  for (auto& [key, load] : tasks) load.task->cancel();
}

void NativeImageStore::suspend() {
  assert(queue_.isMainThread());
  cancelTasks();
  wanted_.clear();
  failed_.clear();
  frames_.clear();
  publish();
  cancelExpiry();
  if (retained_.empty()) return;
  retainedUntil_ = queue_.now() + kSuspensionSeconds;
  std::weak_ptr<NativeImageStore> weak = weak_from_this();
  expiry_ = queue_.postAfter(kSuspensionSeconds, [weak] {
    if (auto self = weak.lock()) self->clear();
  });
}

void NativeImageStore::clear() {
  assert(queue_.isMainThread());
  cancelExpiry();
  cancelTasks();
  wanted_.clear();
  failed_.clear();
  frames_.clear();
  retained_.clear();
  recency_.clear();
  retainedBytes_ = 0;
  publish();
}

}  // namespace tamsel_ui
