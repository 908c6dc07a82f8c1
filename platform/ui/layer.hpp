#pragma once
// Layers: the retained, animatable tree under the views. Model values are
// what the code sets; the presentation layer is the model with the running
// animations applied at a given clock time. Animations are data that tests can
// list and evaluate; a main-queue timer removes finished ones and tells their
// delegates, as the platform's render server would.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/cancellable.hpp"
#include "platform/ui/animation.hpp"

namespace ui {

class View;

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };
enum class FillRule { nonZero, evenOdd };

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  Layer() = default;
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  static std::shared_ptr<Layer> make() { return std::make_shared<Layer>(); }
  // For dumps: the kind of layer.
  virtual const char* className() const { return "Layer"; }

  // Geometry
  Rect bounds() const { return bounds_; }
  void setBounds(const Rect& r);
  Point position() const { return position_; }
  void setPosition(Point p);
  Point anchorPoint() const { return anchorPoint_; }
  void setAnchorPoint(Point p);
  double zPosition() const { return zPosition_; }
  void setZPosition(double z);
  // bounds and position through the anchor point (the transform is ignored)
  Rect frame() const;
  void setFrame(const Rect& r);
  Transform3D transform() const { return transform_; }
  void setTransform(const Transform3D& t);
  AffineTransform affineTransform() const { return transform_.affine(); }
  void setAffineTransform(const AffineTransform& t) { setTransform(Transform3D::fromAffine(t)); }
  bool isGeometryFlipped() const { return geometryFlipped_; }
  void setGeometryFlipped(bool f) { geometryFlipped_ = f; }
  // Whether this layer draws with a top-left origin: its own flag flipped by
  // every flipped ancestor (a flipped view's backing layer answers true).
  bool contentsAreFlipped() const;

  // Look
  bool isHidden() const { return hidden_; }
  void setHidden(bool h);
  double opacity() const { return opacity_; }
  void setOpacity(double o);
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool m) { masksToBounds_ = m; }
  std::optional<Rgba> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Rgba> c);
  std::optional<Rgba> borderColor() const { return borderColor_; }
  void setBorderColor(std::optional<Rgba> c);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double w);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r);
  // Which corners the corner radius rounds (`Path::Corner` bits in the
  // layer's own coordinates: the min-y ones are on top in a flipped layer).
  unsigned maskedCorners() const { return maskedCorners_; }
  void setMaskedCorners(unsigned corners) { maskedCorners_ = corners & Path::allCorners; }
  std::optional<Rgba> shadowColor() const { return shadowColor_; }
  void setShadowColor(std::optional<Rgba> c);
  double shadowOpacity() const { return shadowOpacity_; }
  void setShadowOpacity(double o);
  double shadowRadius() const { return shadowRadius_; }
  void setShadowRadius(double r);
  Size shadowOffset() const { return shadowOffset_; }
  void setShadowOffset(Size s);
  const std::optional<Path>& shadowPath() const { return shadowPath_; }
  void setShadowPath(std::optional<Path> p);
  std::shared_ptr<Layer> mask() const { return mask_; }
  void setMask(std::shared_ptr<Layer> m);
  ImagePtr contents() const { return contents_; }
  void setContents(ImagePtr image);
  // "resize", "resizeAspect", "resizeAspectFill", "center", "top", …
  const std::string& contentsGravity() const { return contentsGravity_; }
  void setContentsGravity(std::string g) { contentsGravity_ = std::move(g); }
  double contentsScale() const { return contentsScale_; }
  void setContentsScale(double s) { contentsScale_ = s; }
  const std::string& name() const { return name_; }
  void setName(std::string n) { name_ = std::move(n); }

  // Tree
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  std::shared_ptr<Layer> superlayer() const { return superlayer_.lock(); }
  void addSublayer(std::shared_ptr<Layer> layer);
  void insertSublayer(std::shared_ptr<Layer> layer, size_t index);
  void removeFromSuperlayer();
  std::shared_ptr<Layer> sublayerNamed(const std::string& name) const;

  // Animations, in the order they were added.
  void addAnimation(const Animation& animation, const std::string& key = {});
  void removeAnimation(const std::string& key);
  void removeAllAnimations();
  std::shared_ptr<const Animation> animation(const std::string& key) const;
  std::vector<std::string> animationKeys() const;
  // Whether any animation changes this layer at `time` (default: now).
  bool isAnimating(std::optional<double> time = std::nullopt) const;

  // The model with its animations applied, at `time` (default: the main
  // queue's clock). Sublayers are not copied.
  std::shared_ptr<Layer> presentation(std::optional<double> time = std::nullopt) const;

  // Keyed access to every animatable property, including sub-paths such as
  // "transform.rotation.z", "transform.scale", "position.x", "bounds.size".
  virtual std::optional<Value> valueForKeyPath(const std::string& keyPath) const;
  // Sets a model value without any implicit animation.
  virtual bool setValueForKeyPath(const std::string& keyPath, const Value& value);

  // Standalone layers animate property changes implicitly; a view's backing
  // layer does not (the view turns this off).
  bool implicitAnimationsEnabled() const { return implicitAnimations_; }
  void setImplicitAnimationsEnabled(bool e) { implicitAnimations_ = e; }
  // Set on a view's backing layer: the view that owns it.
  View* hostView() const { return hostView_; }
  void setHostView(View* v) { hostView_ = v; }
  // Whether the layer is part of a tree shown in a window.
  bool isOnScreen() const;

 protected:
  virtual std::shared_ptr<Layer> makeEmptyCopy() const { return std::make_shared<Layer>(); }
  virtual void copyPropertiesTo(Layer& copy) const;
  // Sets through the key path, with an implicit animation when one applies.
  void change(const char* key, const Value& value);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<Animation> animation;
    std::vector<std::shared_ptr<Transaction::Tracker>> trackers;
    dispatch::Cancellable endTimer;
  };
  void finish(const std::shared_ptr<Animation>& which);
  void endEntry(Entry entry, bool finished);

  Rect bounds_;
  Point position_;
  Point anchorPoint_{0.5, 0.5};
  double zPosition_ = 0;
  Transform3D transform_;
  bool geometryFlipped_ = false;
  bool hidden_ = false;
  double opacity_ = 1;
  bool masksToBounds_ = false;
  std::optional<Rgba> backgroundColor_;
  std::optional<Rgba> borderColor_ = Rgba{0, 0, 0, 1};
  double borderWidth_ = 0;
  double cornerRadius_ = 0;
  unsigned maskedCorners_ = Path::allCorners;
  std::optional<Rgba> shadowColor_ = Rgba{0, 0, 0, 1};
  double shadowOpacity_ = 0;
  double shadowRadius_ = 3;
  Size shadowOffset_{0, -3};
  std::optional<Path> shadowPath_;
  std::shared_ptr<Layer> mask_;
  ImagePtr contents_;
  std::string contentsGravity_ = "resize";
  double contentsScale_ = 1;
  std::string name_;

  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::weak_ptr<Layer> superlayer_;
  // The layer this one masks: a mask draws the way that layer does.
  std::weak_ptr<Layer> masked_;
  std::vector<Entry> animations_;
  std::uint64_t unnamedCount_ = 0;
  bool implicitAnimations_ = true;
  View* hostView_ = nullptr;
};

class ShapeLayer : public Layer {
 public:
  static std::shared_ptr<ShapeLayer> make() { return std::make_shared<ShapeLayer>(); }
  const char* className() const override { return "ShapeLayer"; }

  const std::optional<Path>& path() const { return path_; }
  void setPath(std::optional<Path> p);
  std::optional<Rgba> fillColor() const { return fillColor_; }
  void setFillColor(std::optional<Rgba> c);
  std::optional<Rgba> strokeColor() const { return strokeColor_; }
  void setStrokeColor(std::optional<Rgba> c);
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double w);
  double strokeStart() const { return strokeStart_; }
  void setStrokeStart(double s);
  double strokeEnd() const { return strokeEnd_; }
  void setStrokeEnd(double e);
  LineCap lineCap() const { return lineCap_; }
  void setLineCap(LineCap c) { lineCap_ = c; }
  LineJoin lineJoin() const { return lineJoin_; }
  void setLineJoin(LineJoin j) { lineJoin_ = j; }
  FillRule fillRule() const { return fillRule_; }
  void setFillRule(FillRule r) { fillRule_ = r; }
  const std::vector<double>& lineDashPattern() const { return dash_; }
  void setLineDashPattern(std::vector<double> d) { dash_ = std::move(d); }

  std::optional<Value> valueForKeyPath(const std::string& keyPath) const override;
  bool setValueForKeyPath(const std::string& keyPath, const Value& value) override;

 protected:
  std::shared_ptr<Layer> makeEmptyCopy() const override { return std::make_shared<ShapeLayer>(); }
  void copyPropertiesTo(Layer& copy) const override;

 private:
  std::optional<Path> path_;
  std::optional<Rgba> fillColor_ = Rgba{0, 0, 0, 1};
  std::optional<Rgba> strokeColor_;
  double lineWidth_ = 1;
  double strokeStart_ = 0;
  double strokeEnd_ = 1;
  LineCap lineCap_ = LineCap::butt;
  LineJoin lineJoin_ = LineJoin::miter;
  FillRule fillRule_ = FillRule::nonZero;
  std::vector<double> dash_;
};

}  // namespace ui
