#include "platform/ui/animation.hpp"

#include <cmath>

#include "platform/ui/layer.hpp"
#include "platform/ui/test_support.hpp"

namespace ui {
namespace {

using testing::UiTest;

double opacityAt(const Layer& layer, double t) {
  return std::get<double>(*layer.presentation(t)->valueForKeyPath("opacity"));
}

struct AnimationTest : UiTest {
  std::shared_ptr<Window> window;
  std::shared_ptr<Layer> layer = Layer::make();  // standalone, under a view's backing layer
  void SetUp() override {
    UiTest::SetUp();
    window = Window::make({0, 0, 200, 100});
    window->contentView()->setWantsLayer(true);
    window->contentView()->layer()->addSublayer(layer);
  }
};

TEST_F(AnimationTest, DisabledActionsRecordNoAnimation) {
  {
    TransactionScope quiet(true);
    layer->setOpacity(0.3);
    layer->setFrame({10, 10, 50, 20});
    layer->setBackgroundColor(Rgba{1, 0, 0, 1});
  }
  EXPECT_TRUE(layer->animationKeys().empty());
  EXPECT_EQ(layer->opacity(), 0.3);
  EXPECT_EQ(opacityAt(*layer, clock->now()), 0.3);
}

TEST_F(AnimationTest, ImplicitActionsAnimateOnScreenStandaloneLayersOnly) {
  {
    TransactionScope scope(0.2, TimingFunction::linear());
    layer->setOpacity(0.0);
  }
  ASSERT_EQ(layer->animationKeys(), std::vector<std::string>{"opacity"});
  auto a = std::dynamic_pointer_cast<const BasicAnimation>(layer->animation("opacity"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->duration, 0.2);
  EXPECT_NEAR(opacityAt(*layer, clock->now() + 0.1), 0.5, 1e-9);
  EXPECT_EQ(layer->opacity(), 0.0);  // the model holds the new value at once

  // A view's own layer, and a layer in no window, never animate implicitly.
  window->contentView()->layer()->setOpacity(0.5);
  EXPECT_TRUE(window->contentView()->layer()->animationKeys().empty());
  auto loose = Layer::make();
  loose->setOpacity(0.5);
  EXPECT_TRUE(loose->animationKeys().empty());

  // Once it ends it is removed, and the presentation shows the model.
  advance(0.25);
  EXPECT_TRUE(layer->animationKeys().empty());
  EXPECT_EQ(opacityAt(*layer, clock->now()), 0.0);
}

TEST_F(AnimationTest, AnImplicitChangeRetargetsFromWhereThePresentationIs) {
  {
    TransactionScope scope(1.0, TimingFunction::linear());
    layer->setOpacity(0.0);
  }
  clock->advance(0.5);  // presentation at 0.5
  {
    TransactionScope scope(1.0, TimingFunction::linear());
    layer->setOpacity(1.0);
  }
  EXPECT_NEAR(opacityAt(*layer, clock->now()), 0.5, 1e-9);
  EXPECT_NEAR(opacityAt(*layer, clock->now() + 0.5), 0.75, 1e-9);
  EXPECT_EQ(layer->animationKeys().size(), 1u);
}

TEST_F(AnimationTest, PresentationFollowsTheTimingCurve) {
  TimingFunction curve(0.25, 1.0, 0.5, 1.0);
  BasicAnimation fade("opacity");
  fade.fromValue = 0.0;
  fade.toValue = 1.0;
  fade.duration = 0.14;
  fade.timingFunction = curve;
  layer->addAnimation(fade, "widgetTransition");
  double start = clock->now();
  EXPECT_NEAR(opacityAt(*layer, start), 0.0, 1e-12);
  EXPECT_NEAR(opacityAt(*layer, start + 0.07), curve.evaluate(0.5), 1e-9);
  EXPECT_GT(opacityAt(*layer, start + 0.07), 0.5);  // this curve races ahead
  EXPECT_TRUE(layer->isAnimating(start + 0.07));
  // After its end a removed-on-completion animation contributes nothing.
  EXPECT_EQ(opacityAt(*layer, start + 0.2), 1.0);  // model opacity
  EXPECT_FALSE(layer->isAnimating(start + 0.2));
}

TEST_F(AnimationTest, KeyframeValuesAtTheirKeyTimes) {
  KeyframeAnimation pulse("opacity");
  pulse.values = {1.0, 0.5, 1.0};
  pulse.keyTimes = {0, 0.5, 1};
  pulse.duration = 2;
  pulse.fillMode = FillMode::forwards;
  pulse.removedOnCompletion = false;
  layer->setOpacity(0.9);
  layer->addAnimation(pulse, "pulse");
  double t0 = clock->now();
  struct Case {
    double at, opacity;
  } cases[] = {{0, 1.0}, {0.5, 0.75}, {1.0, 0.5}, {1.5, 0.75}, {2.0, 1.0}, {5.0, 1.0}};
  for (auto& c : cases) EXPECT_NEAR(opacityAt(*layer, t0 + c.at), c.opacity, 1e-9) << c.at;

  KeyframeAnimation steps("position");
  steps.values = {Point{0, 0}, Point{10, 0}, Point{10, 10}};
  steps.keyTimes = {0, 0.2, 1};
  steps.calculationMode = CalculationMode::discrete;
  steps.duration = 1;
  layer->addAnimation(steps, "steps");
  auto pos = [&](double t) { return std::get<Point>(*layer->presentation(t0 + t)->valueForKeyPath("position")); };
  EXPECT_EQ(pos(0.1), (Point{0, 0}));
  EXPECT_EQ(pos(0.2), (Point{10, 0}));
  EXPECT_EQ(pos(0.99), (Point{10, 0}));
}

TEST_F(AnimationTest, GroupsDriveChildrenWithTheirDurationAndHoldWhenFilling) {
  AnimationGroup exit;
  auto fade = std::make_shared<BasicAnimation>("opacity");
  fade->fromValue = 1.0;
  fade->toValue = 0.0;
  auto lift = std::make_shared<BasicAnimation>("transform");
  lift->fromValue = Transform3D::identity();
  lift->toValue = Transform3D::translation(0, -2);
  exit.animations = {fade, lift};
  exit.duration = 0.1;
  exit.fillMode = FillMode::forwards;
  exit.removedOnCompletion = false;
  layer->addAnimation(exit, "widgetTransition");
  double t0 = clock->now();
  auto p = layer->presentation(t0 + 0.05);
  EXPECT_NEAR(p->opacity(), 0.5, 1e-9);
  EXPECT_NEAR(p->transform().m42, -1, 1e-9);
  advance(1);
  ASSERT_TRUE(layer->animation("widgetTransition"));  // kept
  EXPECT_EQ(layer->presentation()->opacity(), 0.0);
  EXPECT_EQ(layer->opacity(), 1.0);
  EXPECT_EQ(layer->animation("widgetTransition")->keyPaths(), (std::vector<std::string>{"opacity", "transform"}));
}

TEST_F(AnimationTest, DelegatesHearStartAndStopOnTheMainQueue) {
  std::vector<std::string> log;
  BasicAnimation a("opacity");
  a.fromValue = 0.0;
  a.duration = 0.5;
  a.onStart = [&] { log.push_back("start"); };
  a.onStop = [&](bool finished) { log.push_back(finished ? "finished" : "cut"); };
  layer->addAnimation(a, "fade");
  EXPECT_TRUE(log.empty());  // delivered in a later turn
  queue.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"start"}));
  layer->addAnimation(a, "fade");  // replaces the running one
  queue.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"start", "cut", "start"}));
  advance(0.5);
  EXPECT_EQ(log.back(), "finished");
  EXPECT_TRUE(layer->animationKeys().empty());
}

TEST_F(AnimationTest, TransactionCompletionWaitsForItsAnimations) {
  int completed = 0;
  Transaction::begin();
  Transaction::setAnimationDuration(0.3);
  Transaction::setCompletionBlock([&] { ++completed; });
  layer->setOpacity(0.2);
  Transaction::commit();
  queue.runUntilIdle();
  EXPECT_EQ(completed, 0);
  advance(0.3);
  EXPECT_EQ(completed, 1);

  // Without animations it completes on the next turn.
  Transaction::begin();
  Transaction::setDisableActions(true);
  Transaction::setCompletionBlock([&] { ++completed; });
  layer->setOpacity(0.9);
  Transaction::commit();
  queue.runUntilIdle();
  EXPECT_EQ(completed, 2);
}

TEST_F(AnimationTest, InnerTransactionsInheritSettings) {
  TransactionScope outer(true);
  {
    TransactionScope inner;
    EXPECT_TRUE(Transaction::disableActions());
    layer->setOpacity(0.1);
  }
  EXPECT_TRUE(layer->animationKeys().empty());
}

TEST_F(AnimationTest, EndlessRotationNeverEndsAndTurnsByItsAmount) {
  BasicAnimation turn("transform.rotation.z");
  turn.byValue = 2 * M_PI;
  turn.duration = 1;
  turn.repeatCount = Animation::infinity;
  layer->addAnimation(turn, "turn");
  double t0 = clock->now();
  auto angle = [&](double t) {
    return std::get<double>(*layer->presentation(t0 + t)->valueForKeyPath("transform.rotation.z"));
  };
  EXPECT_NEAR(angle(0.25), M_PI / 2, 1e-9);
  EXPECT_NEAR(std::remainder(angle(10.5), 2 * M_PI), std::remainder(M_PI, 2 * M_PI), 1e-9);
  advance(100);
  EXPECT_TRUE(layer->animation("turn"));
  EXPECT_FALSE(queue.nextDeadline());  // no end timer for an endless animation
}

TEST_F(AnimationTest, RepeatAutoreverseAndFillBackwards) {
  BasicAnimation a("opacity");
  a.fromValue = 0.0;
  a.toValue = 1.0;
  a.duration = 1;
  a.autoreverses = true;
  a.repeatCount = 2;
  a.beginTime = clock->now() + 1;  // starts later
  a.fillMode = FillMode::both;
  layer->setOpacity(0.7);
  layer->addAnimation(a, "a");
  double t0 = clock->now();
  struct Case {
    double at, v;
  } cases[] = {{0.5, 0.0}, {1.25, 0.25}, {2.0, 1.0}, {2.5, 0.5}, {3.25, 0.25}, {5.0, 0.0}, {9.0, 0.0}};
  for (auto& c : cases) EXPECT_NEAR(opacityAt(*layer, t0 + c.at), c.v, 1e-9) << c.at;
}

TEST_F(AnimationTest, ShapeLayersAnimateStrokeEnd) {
  auto ring = ShapeLayer::make();
  layer->addSublayer(ring);
  {
    TransactionScope quiet(true);
    ring->setStrokeEnd(0.4);
  }
  EXPECT_TRUE(ring->animationKeys().empty());
  {
    TransactionScope animated(0.3, TimingFunction(0.4, 0.0, 0.2, 1.0));
    ring->setStrokeEnd(0.7);
  }
  ASSERT_TRUE(ring->animation("strokeEnd"));
  double mid = std::get<double>(*ring->presentation(clock->now() + 0.15)->valueForKeyPath("strokeEnd"));
  EXPECT_GT(mid, 0.4);
  EXPECT_LT(mid, 0.7);
  EXPECT_TRUE(ring->contentsAreFlipped() == false);  // the content view is not flipped
}

TEST_F(AnimationTest, FlippingFollowsTheHostViewAndGeometryFlags) {
  auto flipped = std::make_shared<testing::Flipped>(Rect{0, 0, 10, 10});
  window->contentView()->addSubview(flipped);
  flipped->setWantsLayer(true);
  auto sub = Layer::make();
  flipped->layer()->addSublayer(sub);
  EXPECT_TRUE(flipped->layer()->contentsAreFlipped());
  EXPECT_TRUE(sub->contentsAreFlipped());
  sub->setGeometryFlipped(true);
  EXPECT_FALSE(sub->contentsAreFlipped());
  EXPECT_FALSE(window->contentView()->layer()->contentsAreFlipped());
}

}  // namespace
}  // namespace ui
