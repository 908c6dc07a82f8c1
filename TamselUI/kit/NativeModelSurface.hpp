#pragma once
// The base of a surface drawn from models. What every such surface did by
// hand is done here once: while presented, each model is connected, and its
// announcement of a change (made before the change) brings one pass on a
// later turn of the main queue, however many changes a turn makes, run only
// while the surface is still presented; the pass also runs once at
// presentation. On dismissal the following ends and the models disconnect,
// in the order they were given. Main thread only.
//
// A surface names its models with `drawFrom` in its constructor, draws in
// `modelPass`, and may extend present() and dismiss() around the base's
// (what it resets before presenting, what it tears down after the base's
// dismissal) and `observe` for observations of its own that live exactly as
// long as the models' (made after theirs and before the models connect).

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "TamselUI/kit/NativeCoalescedPass.hpp"
#include "TamselUI/kit/NativeSurface.hpp"
#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/observable.hpp"

namespace tamsel_ui {

// A surface that is one plain view over the page, with nothing of its own to
// do when presented or dismissed: the base of the overlays.
class NativeOverlaySurface : public NativeFlippedView, public NativeSurface {
 public:
  explicit NativeOverlaySurface(ui::Rect frame = {}) : NativeFlippedView(frame) {}
  std::shared_ptr<ui::View> view() override { return sharedView(); }
  void present() override {}
  void dismiss() override {}
};

// `Base` is NativeMenuSurface or NativeOverlaySurface.
template <typename Base>
class NativeModelSurface : public Base {
 public:
  using Base::Base;

  void present() override {
    active_ = true;
    Base::present();
    std::weak_ptr<ui::View> weak = this->sharedView();
    std::vector<dispatch::Cancellable> next;
    for (const auto& model : models_)
      next.push_back(model.object->objectWillChange().subscribe([weak, this] {
        if (auto self = weak.lock()) scheduleModelPass();
      }));
    observe(next);
    observations_ = std::move(next);
    for (const auto& model : models_) model.connect();
    if (passesOnPresent()) modelPass();
  }

  void dismiss() override {
    active_ = false;
    std::exchange(observations_, {}).clear();
    for (const auto& model : models_) model.disconnect();
    didDisconnect();
    Base::dismiss();
  }

 protected:
  // A model this surface draws from; connected, while presented, in the order
  // they were named.
  template <typename Model>
  void drawFrom(const std::shared_ptr<Model>& model) {
    Model* raw = model.get();
    models_.push_back({raw, [raw] { raw->connect(); }, [raw] { raw->disconnect(); }});
  }

  // Between present() and dismiss().
  bool active() const { return active_; }

  // Draws from the models.
  virtual void modelPass() = 0;
  // False for a surface that draws only when its models change.
  virtual bool passesOnPresent() const { return true; }
  // Observations of the surface's own, ended with the models' at dismissal.
  virtual void observe(std::vector<dispatch::Cancellable>&) {}
  // What the surface lets go of once its models are disconnected, before the
  // base is dismissed.
  virtual void didDisconnect() {}

  // One pass on a later turn, coalesced with any already asked for.
  void scheduleModelPass() {
    std::weak_ptr<ui::View> weak = this->sharedView();
    pass_.schedule([weak, this] {
      // Held for the pass, which may let go of the last other owner.
      if (auto self = weak.lock(); self && active_) modelPass();
    });
  }

 private:
  struct Model {
    ui::ObservableObject* object;
    std::function<void()> connect;
    std::function<void()> disconnect;
  };

  std::vector<Model> models_;
  std::vector<dispatch::Cancellable> observations_;
  NativeCoalescedPass pass_;
  bool active_ = false;
};

}  // namespace tamsel_ui
