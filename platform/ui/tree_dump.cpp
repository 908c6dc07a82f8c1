#include "platform/ui/tree_dump.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

#include "platform/dispatch/main_queue.hpp"
#include "platform/ui/content_layers.hpp"
#include "platform/ui/controls/box.hpp"
#include "platform/ui/controls/button.hpp"
#include "platform/ui/controls/clip_view.hpp"
#include "platform/ui/controls/image_view.hpp"
#include "platform/ui/controls/progress_indicator.hpp"
#include "platform/ui/controls/scroll_view.hpp"
#include "platform/ui/controls/secure_text_field.hpp"
#include "platform/ui/controls/text_field.hpp"
#include "platform/ui/visual_effect.hpp"

namespace ui {
namespace {

using nlohmann::json;

// Rounded so that dumps compare stably.
double r4(double v) { return std::round(v * 10000) / 10000; }
json dumpImage(const Image& image) {
  json out{{"size", json::array({r4(image.size().width), r4(image.size().height)})}, {"template", image.isTemplate()}};
  if (!image.symbolName().empty()) out["symbol"] = image.symbolName();
  if (image.symbolPointSize() > 0) out["pointSize"] = r4(image.symbolPointSize());
  if (!image.accessibilityDescription().empty()) out["description"] = image.accessibilityDescription();
  if (image.drawingHandler()) out["drawnByHandler"] = true;
  return out;
}
json rect(const Rect& r) { return json::array({r4(r.origin.x), r4(r.origin.y), r4(r.size.width), r4(r.size.height)}); }
json color(const Rgba& c) { return json::array({r4(c.red), r4(c.green), r4(c.blue), r4(c.alpha)}); }

void addLayerProperties(json& out, const Layer& l) {
  out["frame"] = rect(l.frame());
  if (l.opacity() != 1) out["opacity"] = r4(l.opacity());
  if (l.isHidden()) out["hidden"] = true;
  if (l.backgroundColor()) out["backgroundColor"] = color(*l.backgroundColor());
  if (l.borderWidth() > 0) {
    out["borderWidth"] = r4(l.borderWidth());
    if (l.borderColor()) out["borderColor"] = color(*l.borderColor());
  }
  if (l.cornerRadius() > 0) out["cornerRadius"] = r4(l.cornerRadius());
  if (l.cornerRadius() > 0 && l.maskedCorners() != Path::allCorners) out["maskedCorners"] = l.maskedCorners();
  if (l.masksToBounds()) out["masksToBounds"] = true;
  if (l.shadowOpacity() > 0) {
    json s;
    if (l.shadowColor()) s["color"] = color(*l.shadowColor());
    s["opacity"] = r4(l.shadowOpacity());
    s["radius"] = r4(l.shadowRadius());
    s["offset"] = json::array({r4(l.shadowOffset().width), r4(l.shadowOffset().height)});
    if (l.shadowPath()) s["path"] = rect(l.shadowPath()->boundingBox());
    out["shadow"] = s;
  }
  if (!l.transform().isIdentity()) out["transform"] = toJson(l.transform());
  if (l.contents()) out["contents"] = json::array({r4(l.contents()->size().width), r4(l.contents()->size().height)});
  if (l.mask()) out["mask"] = dumpLayer(*l.mask());
  if (!l.name().empty()) out["name"] = l.name();
  if (auto* s = dynamic_cast<const ShapeLayer*>(&l)) {
    if (s->path()) out["path"] = rect(s->path()->boundingBox());
    if (s->fillColor()) out["fillColor"] = color(*s->fillColor());
    if (s->strokeColor()) out["strokeColor"] = color(*s->strokeColor());
    out["lineWidth"] = r4(s->lineWidth());
    if (s->strokeStart() != 0) out["strokeStart"] = r4(s->strokeStart());
    if (s->strokeEnd() != 1) out["strokeEnd"] = r4(s->strokeEnd());
    if (!s->lineDashPattern().empty()) {
      json dash = json::array();
      for (double d : s->lineDashPattern()) dash.push_back(r4(d));
      out["lineDashPattern"] = dash;
    }
  }
  if (auto* t = dynamic_cast<const TextLayer*>(&l)) {
    out["string"] = t->string();
    out["font"] = {
        {"family", t->font().family}, {"size", r4(t->fontSize())}, {"weight", static_cast<int>(t->font().weight)}};
    out["alignment"] = static_cast<int>(t->alignmentMode());
    if (t->foregroundColor()) out["foregroundColor"] = color(*t->foregroundColor());
  }
  if (auto* g = dynamic_cast<const GradientLayer*>(&l)) {
    json colors = json::array(), locations = json::array();
    for (const auto& c : g->colors()) colors.push_back(color(c));
    for (double d : g->locations()) locations.push_back(r4(d));
    out["colors"] = colors;
    out["locations"] = locations;
    out["startPoint"] = json::array({r4(g->startPoint().x), r4(g->startPoint().y)});
    out["endPoint"] = json::array({r4(g->endPoint().x), r4(g->endPoint().y)});
  }
  if (l.contents() && l.contentsGravity() != "resize") out["contentsGravity"] = l.contentsGravity();
  if (l.contentsScale() != 1) out["contentsScale"] = r4(l.contentsScale());
}

json animations(const Layer& l, double t) {
  json list = json::array();
  auto presentation = l.presentation(t);
  for (const auto& key : l.animationKeys()) {
    auto a = l.animation(key);
    json entry{{"key", key},
               {"kind", a->kind()},
               {"keyPaths", a->keyPaths()},
               {"beginTime", r4(a->beginTime)},
               {"duration", r4(a->effectiveDuration())}};
    auto progress = a->progressAt(t - a->beginTime);
    entry["running"] = progress.has_value();
    if (progress) entry["progress"] = r4(*progress);
    json values = json::object();
    for (const auto& path : a->keyPaths())
      if (auto v = presentation->valueForKeyPath(path)) values[path] = toJson(*v);
    entry["presentation"] = values;
    list.push_back(entry);
  }
  return list;
}

}  // namespace

json toJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return nullptr;
        else if constexpr (std::is_same_v<T, bool>)
          return x;
        else if constexpr (std::is_same_v<T, double>)
          return r4(x);
        else if constexpr (std::is_same_v<T, Point>)
          return json::array({r4(x.x), r4(x.y)});
        else if constexpr (std::is_same_v<T, Size>)
          return json::array({r4(x.width), r4(x.height)});
        else if constexpr (std::is_same_v<T, Rect>)
          return rect(x);
        else if constexpr (std::is_same_v<T, Rgba>)
          return color(x);
        else if constexpr (std::is_same_v<T, Transform3D>) {
          if (x.isAffine()) return json::array({r4(x.m11), r4(x.m12), r4(x.m21), r4(x.m22), r4(x.m41), r4(x.m42)});
          json m = json::array();
          const double* p = &x.m11;
          for (int i = 0; i < 16; ++i) m.push_back(r4(p[i]));
          return m;
        } else if constexpr (std::is_same_v<T, Path>)
          return rect(x.boundingBox());
        else
          return x ? json::array({r4(x->size().width), r4(x->size().height)}) : json(nullptr);
      },
      v);
}

json dumpLayer(const Layer& layer, std::optional<double> time) {
  double t = time.value_or(dispatch::MainQueue::main().now());
  json out{{"class", layer.className()}};
  addLayerProperties(out, layer);
  auto anims = animations(layer, t);
  if (!anims.empty()) out["animations"] = anims;
  if (!layer.sublayers().empty()) {
    json subs = json::array();
    for (auto& s : layer.sublayers()) subs.push_back(dumpLayer(*s, t));
    out["sublayers"] = subs;
  }
  return out;
}

json dumpView(const View& view, std::optional<double> time) {
  double t = time.value_or(dispatch::MainQueue::main().now());
  json out{{"class", view.className()}, {"frame", rect(view.frame())}};
  if (!(view.bounds().origin == Point{})) out["bounds"] = rect(view.bounds());
  if (!view.identifier().empty()) out["id"] = view.identifier();
  if (view.isFlipped()) out["flipped"] = true;
  if (view.isHidden()) out["hidden"] = true;
  if (view.alphaValue() != 1) out["alpha"] = r4(view.alphaValue());
  if (!view.accessibilityRole().empty()) out["role"] = view.accessibilityRole();
  if (!view.accessibilityLabel().empty()) out["label"] = view.accessibilityLabel();
  if (!view.accessibilitySubrole().empty()) out["subrole"] = view.accessibilitySubrole();
  if (view.isAccessibilitySelected()) out["selected"] = true;
  if (!view.toolTip().empty()) out["toolTip"] = view.toolTip();
  if (!view.accessibilityHelp().empty()) out["help"] = view.accessibilityHelp();
  std::visit(
      [&](const auto& v) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) out["value"] = v;
      },
      view.accessibilityValue());
  if (view.isAccessibilityExpanded()) out["expanded"] = true;
  if (const auto& a = view.frameAnimation(); a && a->runningAt(t)) {
    const auto& c = a->curve.controlPoints();
    out["frameAnimation"] = {{"from", rect(a->from)},
                             {"to", rect(a->to)},
                             {"beginTime", r4(a->beginTime)},
                             {"duration", r4(a->duration)},
                             {"curve", json::array({r4(c[0]), r4(c[1]), r4(c[2]), r4(c[3])})},
                             {"presentation", rect(a->valueAt(t))}};
  }
  if (view.appearance()) out["appearance"] = view.appearance()->isDark() ? "dark" : "light";
  if (auto* f = dynamic_cast<const TextField*>(&view)) {
    out["text"] = f->isSecure() ? secureBullets(f->stringValue()) : f->stringValue();
    if (f->isSecure()) out["secure"] = true;
    if (!f->placeholderString().empty()) out["placeholder"] = f->placeholderString();
    if (!f->isEnabled()) out["enabled"] = false;
    if (f->currentEditor()) out["editing"] = true;
    view.performWithEffectiveAppearance([&] { out["textColor"] = color(f->textColor().cgColor()); });
    out["font"] = {
        {"family", f->font().family}, {"size", f->font().size}, {"weight", static_cast<int>(f->font().weight)}};
    if (f->maximumNumberOfLines() != 1) out["maximumNumberOfLines"] = f->maximumNumberOfLines();
  }
  if (auto* b = dynamic_cast<const Button*>(&view)) {
    if (!b->title().empty()) out["title"] = b->title();
    if (b->attributedTitle())
      for (auto& run : b->attributedTitle()->runs())
        if (run.attributes.foregroundColor) {
          view.performWithEffectiveAppearance(
              [&] { out["titleColor"] = color(run.attributes.foregroundColor->cgColor()); });
          break;
        }
    if (b->buttonType() == ButtonType::switchButton) out["state"] = b->state() == ControlState::on ? "on" : "off";
    if (!b->keyEquivalent().empty())
      out["keyEquivalent"] = b->keyEquivalent() == "\r"     ? "return"
                             : b->keyEquivalent() == "\x1b" ? "escape"
                                                            : b->keyEquivalent();
    if (b->hasDestructiveAction()) out["destructive"] = true;
    if (!b->isEnabled()) out["enabled"] = false;
    if (b->image()) out["image"] = dumpImage(*b->image());
    if (b->contentTintColor())
      view.performWithEffectiveAppearance([&] { out["tint"] = color(b->contentTintColor()->cgColor()); });
    if (b->isHighlighted()) out["highlighted"] = true;
  }
  if (auto* p = dynamic_cast<const ProgressIndicator*>(&view); p && p->isAnimating()) out["animating"] = true;
  if (auto* i = dynamic_cast<const ImageView*>(&view)) {
    if (i->image()) { out["image"] = dumpImage(*i->image()); }
    if (i->contentTintColor())
      view.performWithEffectiveAppearance([&] { out["tint"] = color(i->contentTintColor()->cgColor()); });
  }
  if (auto* f = dynamic_cast<const TextField*>(&view); f && f->lineBreakMode() != LineBreakMode::clipping)
    out["lineBreakMode"] = static_cast<int>(f->lineBreakMode());
  if (auto* s = dynamic_cast<const ScrollView*>(&view))
    out["verticalElasticity"] = s->verticalScrollElasticity() == ScrollElasticity::none ? "none" : "automatic";
  if (auto* c = dynamic_cast<const ClipView*>(&view); c && !(c->bounds().origin == Point{}))
    out["scrollPosition"] = json::array({r4(c->bounds().origin.x), r4(c->bounds().origin.y)});
  if (auto* b = dynamic_cast<const Box*>(&view); b && b->boxType() == BoxType::separator) out["boxType"] = "separator";
  if (auto* e = dynamic_cast<const VisualEffectView*>(&view)) {
    out["material"] = static_cast<int>(e->material());
    if (auto m = e->maskImage()) {
      const auto& in = m->capInsets();
      out["mask"] = {{"size", json::array({r4(m->size().width), r4(m->size().height)})},
                     {"capInsets", json::array({r4(in.top), r4(in.left), r4(in.bottom), r4(in.right)})}};
    }
  }
  if (auto* g = dynamic_cast<const GlassEffectView*>(&view)) out["cornerRadius"] = r4(g->cornerRadius());
  if (auto& layer = view.layer()) {
    json l;
    addLayerProperties(l, *layer);
    l.erase("frame");
    auto anims = animations(*layer, t);
    if (!anims.empty()) l["animations"] = anims;
    if (!layer->sublayers().empty()) {
      json subs = json::array();
      for (auto& s : layer->sublayers()) subs.push_back(dumpLayer(*s, t));
      l["sublayers"] = subs;
    }
    out["layer"] = l;
  }
  if (!view.subviews().empty()) {
    json subs = json::array();
    for (auto& s : view.subviews()) subs.push_back(dumpView(*s, t));
    out["subviews"] = subs;
  }
  return out;
}

json dumpWindow(const Window& window, std::optional<double> time) {
  json out{{"class", window.isPanel() ? "Panel" : "Window"}, {"frame", rect(window.frame())}};
  if (!window.title().empty()) out["title"] = window.title();
  out["visible"] = window.isVisible();
  if (window.isKeyWindow()) out["key"] = true;
  if (window.level() != 0) out["level"] = window.level();
  if (!window.accessibilitySubrole().empty()) out["subrole"] = window.accessibilitySubrole();
  if (window.contentView()) out["contentView"] = dumpView(*window.contentView(), time);
  return out;
}

}  // namespace ui
