#pragma once
// The image cache behind every picture a surface shows from the host. The
// owner hands it the whole wanted list each time; it fetches through the
// bridge, decodes at the size shown on the background pool (in a lane that
// holds half of it at most), and publishes a
// key → image map that changes only when an image object does. Decoded
// frames outlive wanted-list changes and a short suspension within a byte
// budget; a failed request rests for 10 seconds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TamselUI/bridge/NativeBridge.hpp"
#include "TamselUI/bridge/NativeTask.hpp"
#include "platform/dispatch/background.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

struct NativeImageRequest {
  std::string key;
  std::string source;
  std::int64_t maxPixelSize = 0;
  bool adaptsContrast = false;

  bool operator==(const NativeImageRequest&) const = default;
};

// A lightness-inverted copy of a near-monochrome picture, and the background
// it is made for.
struct NativeContrastVariant {
  bool onDark = false;
  std::shared_ptr<const ui::Bitmap> bitmap;
};

struct NativeDecodedImage {
  std::shared_ptr<const ui::Bitmap> bitmap;
  std::optional<NativeContrastVariant> contrast;
};

// Any thread. Nothing when the bytes are no picture (or declare more pixels
// than the decoder accepts); the variant only when the request asks for it and
// the picture is near-monochrome.
std::optional<NativeDecodedImage> decodeNativeImage(const std::string& bytes, const NativeImageRequest& request);

// The lane every store's decodings run in on `pool`: half its workers at
// most (one of a pool of two or three).
dispatch::LimitedQueue& decodingLane(dispatch::BackgroundPool& pool);
std::optional<NativeContrastVariant> makeContrastVariant(const ui::Bitmap& bitmap);

class NativeImageStore : public ui::ObservableObject, public std::enable_shared_from_this<NativeImageStore> {
 public:
  using ImageMap = std::map<std::string, ui::ImagePtr>;

  static constexpr double kFailureBackoffSeconds = 10;
  static constexpr double kSuspensionSeconds = 30;
  static constexpr std::size_t kMaxSourceBytes = 2'000'000;

  static std::shared_ptr<NativeImageStore> make(std::shared_ptr<NativeBridge> bridge,
                                                std::int64_t retainedByteLimit = 0,
                                                dispatch::MainQueue& queue = dispatch::MainQueue::main(),
                                                dispatch::BackgroundPool& pool = dispatch::BackgroundPool::shared());

  ui::Published<ImageMap> images{*this};

  void load(const std::vector<std::string>& urls, std::int64_t maxPixelSize = 1024);
  void load(const std::vector<NativeImageRequest>& requests);
  // The frame's own image (not the published one): its contrast variant when
  // that is made for this background, else the plain picture.
  ui::ImagePtr image(const std::string& key, bool onDark) const;
  void invalidate(const std::string& key);
  void suspend();
  void clear();

  std::int64_t retainedBytes() const { return retainedBytes_; }
  std::int64_t retainedByteLimit() const { return retainedByteLimit_; }
  std::size_t tasksInFlight() const { return tasks_.size(); }

  NativeImageStore(std::shared_ptr<NativeBridge> bridge, std::int64_t retainedByteLimit, dispatch::MainQueue& queue,
                   dispatch::BackgroundPool& pool);

 private:
  struct Frame {
    NativeImageRequest request;
    ui::ImagePtr image;
    std::optional<std::pair<bool, ui::ImagePtr>> contrast;
    std::int64_t cost = 0;
  };
  struct Load {
    NativeImageRequest request;
    std::uint64_t token = 0;
    std::shared_ptr<NativeTask> task;
  };
  struct Failure {
    NativeImageRequest request;
    double at = 0;
  };

  void startLoad(const std::string& key, const NativeImageRequest& request);
  void decode(const NativeImageRequest& request, const std::shared_ptr<NativeTask>& task,
              std::function<void(std::optional<NativeDecodedImage>)> done);
  void finishLoad(const std::string& key, const NativeImageRequest& request, std::uint64_t token,
                  const std::shared_ptr<NativeTask>& task, std::optional<NativeDecodedImage> result);
  void retain(const Frame& frame);
  void forgetRetained(const std::string& key);
  void touch(const std::string& key);
  void publish();
  void cancelExpiry();
  void cancelTasks();

  std::shared_ptr<NativeBridge> bridge_;
  std::int64_t retainedByteLimit_;
  dispatch::MainQueue& queue_;
  dispatch::BackgroundPool& pool_;

  std::map<std::string, Frame> frames_;
  std::map<std::string, Frame> retained_;
  std::vector<std::string> recency_;
  std::int64_t retainedBytes_ = 0;
  std::map<std::string, NativeImageRequest> wanted_;
  std::map<std::string, Load> tasks_;
  std::map<std::string, Failure> failed_;
  std::optional<dispatch::Cancellable> expiry_;
  std::optional<double> retainedUntil_;
  std::uint64_t nextToken_ = 1;
};

// A model's image store, made on first use over the model's bridge, main
// queue and decoding pool.
class NativeLazyImageStore {
 public:
  NativeLazyImageStore(std::shared_ptr<NativeBridge> bridge, std::int64_t retainedByteLimit, dispatch::MainQueue& queue,
                       dispatch::BackgroundPool& pool)
      : bridge_(std::move(bridge)), retainedByteLimit_(retainedByteLimit), queue_(queue), pool_(pool) {}

  NativeImageStore& get() {
    if (!store_) store_ = NativeImageStore::make(bridge_, retainedByteLimit_, queue_, pool_);
    return *store_;
  }

 private:
  std::shared_ptr<NativeBridge> bridge_;
  std::int64_t retainedByteLimit_;
  dispatch::MainQueue& queue_;
  dispatch::BackgroundPool& pool_;
  std::shared_ptr<NativeImageStore> store_;
};

}  // namespace tamsel_ui
