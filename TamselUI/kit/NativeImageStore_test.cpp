#include "TamselUI/kit/NativeImageStore.hpp"
#include "TamselUI/bridge/NativeFakeHost_test_support.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/cpu_time.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/ui/image_codec.hpp"

namespace tamsel_ui {
namespace {

constexpr std::uint32_t argb(unsigned a, unsigned r, unsigned g, unsigned b) { return a << 24 | r << 16 | g << 8 | b; }
constexpr std::uint32_t grey(unsigned v) { return argb(255, v, v, v); }

// A 10-wide bitmap: `pixels` in order, then `fill` up to `total`.
ui::Bitmap picture(std::vector<std::pair<int, std::uint32_t>> runs) {
  int total = 0;
  for (auto& [n, _] : runs) total += n;
  ui::Bitmap bitmap(10, (total + 9) / 10);
  std::uint32_t* p = bitmap.data();
  for (auto& [n, value] : runs) p = std::fill_n(p, n, value);
  return bitmap;
}

TEST(NativeImageContrast, VariantsFollowTheCountsAndThresholds) {
  constexpr std::uint32_t clear = 0;
  struct Case {
    const char* name;
    ui::Bitmap bitmap;
    std::optional<bool> onDark;  // none: no variant
  };
  Case cases[] = {
      {"9 black", picture({{9, grey(0)}, {91, clear}}), std::nullopt},
      {"10 black", picture({{10, grey(0)}, {90, clear}}), true},
      {"85 of 100 dark", picture({{85, grey(0)}, {15, grey(128)}}), true},
      {"84 of 100 dark", picture({{84, grey(0)}, {16, grey(128)}}), std::nullopt},
      {"grey 226 is light", picture({{10, grey(226)}}), false},
      {"grey 225 is not", picture({{10, grey(225)}}), std::nullopt},
      {"grey 30 is dark", picture({{10, grey(30)}}), true},
      {"grey 31 is neither", picture({{10, grey(31)}}), std::nullopt},
      {"half-transparent pixels neither count nor block", picture({{10, grey(0)}, {90, argb(127, 127, 127, 127)}}),
       true},
      {"half black, half white", picture({{50, grey(0)}, {50, grey(255)}}), std::nullopt},
      {"fully transparent", picture({{100, clear}}), std::nullopt},
      {"white glyph", picture({{20, grey(255)}, {80, clear}}), false},
  };
  for (const auto& c : cases) {
    auto variant = makeContrastVariant(c.bitmap);
    EXPECT_EQ(variant ? std::optional<bool>(variant->onDark) : std::nullopt, c.onDark) << c.name;
  }
}

TEST(NativeImageContrast, ABlackGlyphBecomesWhiteAndOnlyWhenAsked) {
  auto bitmap = picture({{20, grey(0)}, {10, argb(100, 0, 0, 0)}, {70, 0}});
  auto variant = makeContrastVariant(bitmap);
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->bitmap->data()[0], grey(255));
  // Rewritten with the others, premultiplied: alpha 100 black becomes alpha 100 white.
  EXPECT_EQ(variant->bitmap->data()[20], argb(100, 100, 100, 100));
  EXPECT_EQ(variant->bitmap->data()[99], 0u);

  auto png = ui::encodePng(bitmap);
  std::string bytes(png.begin(), png.end());
  auto plain = decodeNativeImage(bytes, {"k", "u", 64, false});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contrast);
  auto adapted = decodeNativeImage(bytes, {"k", "u", 64, true});
  ASSERT_TRUE(adapted && adapted->contrast);
  EXPECT_TRUE(adapted->contrast->onDark);
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

using testing::pngOf;

// A small PNG whose header claims far more pixels than the decoder accepts.
std::string enormousPng() {
  std::string png = pngOf(4, 4);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // The checksum is recomputed, so it is the cap that refuses the picture.
  auto stored = [&] {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(png[29 + i]);
    return v;
  };
  EXPECT_EQ(stored(), crc32(reinterpret_cast<const std::uint8_t*>(png.data()) + 12, 17));
  put(16, 100000);  // IHDR width
  put(20, 100000);  // IHDR height
  put(29, crc32(reinterpret_cast<const std::uint8_t*>(png.data()) + 12, 17));
  return png;
}

// The fake host answers image fetches from `files`; the store decodes on its
// private pool.
struct Store : ::testing::Test, testing::FakeHost {
  std::shared_ptr<NativeImageStore> store;
  int publications = 0;
  dispatch::Cancellable watch;

  void SetUp() override { start(); }
  void TearDown() override {
    watch.cancel();
    store.reset();
    pool.waitIdle();
    queue.discardPending();
  }

  void makeStore(std::int64_t limit) {
    store = NativeImageStore::make(bridge, limit, queue, pool);
    watch = store->objectWillChange().subscribe([this] { ++publications; });
  }

  // A surface's store that asks for sixteen copies of `bytes`, is answered,
  // and closes while their decodings are under way or wait for their turn.
  std::shared_ptr<NativeImageStore> closedWhileDecoding(const std::string& bytes, const std::string& stem,
                                                        const std::string& extension) {
    auto closed = NativeImageStore::make(bridge, 256 * 1024, queue, pool);
    std::vector<std::string> urls;
    for (int i = 0; i < 16; ++i) {
      urls.push_back(stem + "-" + std::to_string(i) + extension);
      files[urls.back()] = bytes;
    }
    closed->load(urls, 48);
    startFetches();
    for (auto& [id, url] : std::exchange(open, {}))
      EXPECT_TRUE(bridge->receive(R"({"kind":"image","id":")" + id + "\"}", files.at(url)).ok());
    queue.runUntilIdle();
    closed->suspend();
    return closed;
  }
};

TEST_F(Store, FetchesAfterLoadReturnsAndAnIdenticalLoadDoesNothing) {
  makeStore(0);
  files["a"] = pngOf(40, 20);
  store->load({NativeImageRequest{"a", "a", 32, false}, NativeImageRequest{"empty", "", 32, false}});
  EXPECT_TRUE(fetched().empty());
  EXPECT_EQ(publications, 0);  // an empty map stays the same map
  settle();
  EXPECT_EQ(fetched(), std::vector<std::string>{"a"});
  ASSERT_EQ(store->images->size(), 1u);
  auto shown = store->images->at("a");
  EXPECT_EQ(shown->size().width, 32);
  EXPECT_EQ(shown->size().height, 16);
  EXPECT_EQ(publications, 1);

  store->load({NativeImageRequest{"a", "a", 32, false}});
  settle();
  EXPECT_EQ(fetched().size(), 1u);
  EXPECT_EQ(cancels(), 0);
  EXPECT_EQ(publications, 1);
  EXPECT_EQ(store->images->at("a"), shown);
}

TEST_F(Store, ANewPixelSizeKeepsTheOldFrameUntilItsReplacementArrives) {
  makeStore(0);
  files["a"] = pngOf(40, 40);
  store->load({"a"}, 16);
  settle();
  auto old = store->images->at("a");
  store->load({"a"}, 32);
  startFetches();
  EXPECT_EQ(store->images->at("a"), old);
  settle();
  EXPECT_NE(store->images->at("a"), old);
  EXPECT_EQ(store->images->at("a")->size().width, 32);
  EXPECT_EQ(fetched().size(), 2u);
}

TEST_F(Store, AFailureRestsForTenSecondsThenTheNextLoadRetries) {
  makeStore(0);
  store->load({"missing"});
  settle();
  EXPECT_EQ(fetched().size(), 1u);
  EXPECT_TRUE(store->images->empty());
  clock->advance(9.999);
  store->load({"missing"});
  settle();
  EXPECT_EQ(fetched().size(), 1u);
  clock->advance(0.001);
  store->load({"missing"});
  EXPECT_EQ(store->tasksInFlight(), 1u);
  settle();
  EXPECT_EQ(fetched().size(), 2u);

  // Wanting another request for the key drops the failure at once.
  store->load({"missing"}, 64);
  settle();
  EXPECT_EQ(fetched().size(), 3u);
}

TEST_F(Store, SourcesTooLongOrPicturesTooLargeFailLikeBadBytes) {
  makeStore(0);
  std::string longSource(NativeImageStore::kMaxSourceBytes, 'x');
  files["huge"] = enormousPng();
  files["junk"] = "not a picture";
  store->load({longSource, std::string("huge"), std::string("junk")});
  settle();
  EXPECT_EQ(fetched(), (std::vector<std::string>{"huge", "junk"}));
  EXPECT_TRUE(store->images->empty());
  store->load({longSource, std::string("huge"), std::string("junk")});
  settle();
  EXPECT_EQ(fetched().size(), 2u);  // all three rest as failures
  EXPECT_EQ(store->tasksInFlight(), 0u);
}

// Sixteen pictures a page made to keep a decoder busy for hours (an SVG
// turbulence of two billion octaves), wanted by a surface that then closes:
// another surface's plain icon still arrives, waiting for nothing but its
// own decoding. The hostile ones are refused like bytes that do not decode.
// (They once held every worker of the pool: the icon never came.)
TEST_F(Store, HostilePicturesOfAClosedSurfaceDelayNoOtherSurfacesIcon) {
  const std::string hostile = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48"><filter id="f">)svg"
                              R"svg(<feTurbulence baseFrequency="0.05" numOctaves="2000000000"/></filter>)svg"
                              R"svg(<rect width="48" height="48" filter="url(#f)"/></svg>)svg";
  // The host answers every fetch; the decodings are under way when the
  // surface closes.
  auto closed = closedWhileDecoding(hostile, "hostile", ".svg");

  makeStore(0);
  files["icon.png"] = pngOf(64, 64, 0xffff0000u);
  store->load({"icon.png"}, 48);
  startFetches();
  ASSERT_EQ(open.size(), 1u);
  for (auto& [id, url] : std::exchange(open, {}))
    ASSERT_TRUE(bridge->receive(R"({"kind":"image","id":")" + id + "\"}", files.at(url)).ok());
  // Waits for the icon only (the test's time limit stands for "never").
  while (!store->images->contains("icon.png")) {
    queue.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(store->images->at("icon.png")->size().width, 48);
  EXPECT_EQ(store->image("icon.png", false)->representations()[0].bitmap->pixel(24, 24), 0xffff0000u);

  // The hostile pictures fail as bytes that do not decode would.
  pool.waitIdle();
  queue.runUntilIdle();
  EXPECT_TRUE(closed->images->empty());
  EXPECT_FALSE(decodeNativeImage(hostile, {"k", "hostile.svg", 48, false}));
}

// A surface closed while its pictures' decodings still wait in the lane
// (every thread of the pool busy meanwhile) leaves none of them to run: once
// the pool is free, sixteen cancelled pictures cost less processor time
// than decoding two of them would.
TEST_F(Store, DecodingsCancelledWhileTheyWaitInTheLaneNeverStart) {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned holding = 0;
  bool released = false;
  for (unsigned i = 0; i < pool.threads(); ++i)
    pool.post([&] {
      std::unique_lock lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding == pool.threads(); });
  }
  const std::string large = pngOf(1500, 1500, 0xff3060c0u);
  auto closed = closedWhileDecoding(large, "large", ".png");

  const double before = testing_support::process_cpu_ms();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  pool.waitIdle();
  queue.runUntilIdle();
  const double cancelled = testing_support::process_cpu_ms() - before;
  EXPECT_TRUE(closed->images->empty());

  const double start = testing_support::thread_cpu_ms();
  EXPECT_TRUE(decodeNativeImage(large, {"k", "large.png", 48, false}));
  const double one = testing_support::thread_cpu_ms() - start;
  EXPECT_LT(cancelled, 2 * one + 5) << "one decoding " << one << " ms";
}

TEST_F(Store, TheRetainedSetEvictsTheLeastRecentlyUsedWithinTheBudget) {
  // 128 × 200 pixels × 4 bytes = 100 KiB per frame.
  makeStore(256 * 1024);
  for (auto name : {"a", "b", "c"}) files[name] = pngOf(128, 200);
  store->load({"a"}, 200);
  settle();
  store->load({"b"}, 200);
  settle();
  EXPECT_EQ(store->retainedBytes(), 200 * 1024);
  store->load({"c"}, 200);
  settle();
  EXPECT_EQ(store->retainedBytes(), 200 * 1024);
  // b and c come back from the retained set; a is fetched again.
  store->load(std::vector<std::string>{"b", "c"}, 200);
  settle();
  EXPECT_EQ(fetched().size(), 3u);
  EXPECT_EQ(store->images->size(), 2u);
  store->load({"a"}, 200);
  settle();
  EXPECT_EQ(fetched().size(), 4u);
}

TEST_F(Store, AFrameOfExactlyTheBudgetIsRetainedAndOneByteMoreIsNot) {
  for (std::int64_t limit : {100 * 1024, 100 * 1024 - 1}) {
    SCOPED_TRACE(limit);
    sent.clear();
    answered = 0;
    makeStore(limit);
    files["a"] = pngOf(128, 200);
    store->load({"a"}, 200);
    settle();
    EXPECT_EQ(store->retainedBytes(), limit == 100 * 1024 ? limit : 0);
    store->load(std::vector<std::string>{});
    store->load({"a"}, 200);
    settle();
    EXPECT_EQ(fetched().size(), limit == 100 * 1024 ? 1u : 2u);
  }
}

TEST_F(Store, ASuspensionKeepsTheRetainedSetForThirtySeconds) {
  makeStore(1024 * 1024);
  files["a"] = pngOf(20, 20);
  files["b"] = pngOf(20, 20);
  store->load(std::vector<std::string>{"a", "b"});
  settle();
  store->suspend();
  EXPECT_TRUE(store->images->empty());
  clock->advance(29.9);
  settle();
  store->load(std::vector<std::string>{"a", "b"});
  EXPECT_EQ(store->images->size(), 2u);
  settle();
  EXPECT_EQ(fetched().size(), 2u);

  // The expiry job clears the store at the end of the window.
  store->suspend();
  clock->advance(30);
  settle();
  EXPECT_EQ(store->retainedBytes(), 0);
  store->load(std::vector<std::string>{"a", "b"});
  settle();
  EXPECT_EQ(fetched().size(), 4u);

  // A load at the end of the window, before the expiry job has run, clears too.
  store->suspend();
  clock->advance(30);
  store->load(std::vector<std::string>{"a"});
  EXPECT_TRUE(store->images->empty());
  settle();
  EXPECT_EQ(fetched().size(), 5u);
}

TEST_F(Store, InvalidatingDuringAJobCancelsOnceAndStoresNothing) {
  makeStore(1024 * 1024);
  store->load({"a"});
  startFetches();
  ASSERT_EQ(fetched().size(), 1u);
  store->invalidate("a");
  open.clear();
  settle();
  EXPECT_EQ(cancels(), 1);
  EXPECT_TRUE(store->images->empty());
  // Not even a failure: the next load fetches at once.
  store->load({"a"});
  settle();
  EXPECT_EQ(fetched().size(), 2u);
}

TEST_F(Store, TheContrastImageServesOnlyItsOwnBackground) {
  makeStore(0);
  ui::Bitmap glyph(10, 10);
  std::fill_n(glyph.data(), 30, grey(0));
  auto png = ui::encodePng(glyph);
  files["g"] = std::string(png.begin(), png.end());
  store->load({NativeImageRequest{"g", "g", 10, true}});
  settle();
  auto plain = store->images->at("g");
  EXPECT_EQ(store->image("g", false), plain);
  auto onDark = store->image("g", true);
  ASSERT_NE(onDark, plain);
  EXPECT_EQ(onDark->representations()[0].bitmap->pixel(0, 0), grey(255));
  EXPECT_EQ(store->image("other", true), nullptr);
}

TEST_F(Store, RandomSequencesNeverExceedTheBudget) {
  const std::int64_t limit = 9000;
  makeStore(limit);
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back("img" + std::to_string(i));
    files[names.back()] = pngOf(10 + 7 * i, 30);
  }
  std::mt19937 random(31);
  for (int step = 0; step < 150; ++step) {
    switch (random() % 6) {
      case 0: store->suspend(); break;
      case 1: store->invalidate(names[random() % names.size()]); break;
      case 2: clock->advance(random() % 40); break;
      default: {
        std::vector<NativeImageRequest> wanted;
        for (const auto& n : names)
          if (random() % 3 == 0) wanted.push_back({n, n, 20 + static_cast<int>(random() % 3) * 10, random() % 2 == 0});
        store->load(wanted);
      }
    }
    if (random() % 2) settle();
    ASSERT_LE(store->retainedBytes(), limit) << step;
    ASSERT_GE(store->retainedBytes(), 0) << step;
  }
}

}  // namespace
}  // namespace tamsel_ui
