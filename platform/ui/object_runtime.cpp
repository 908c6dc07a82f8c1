#include "platform/ui/object_runtime.hpp"

#include <utility>

namespace ui {

void ObjectClass::addMethod(std::string selector, Imp implementation) {
  Method& method = methods_[selector];
  method.selector = std::move(selector);
  method.implementation = implementation;
}

Method* ObjectClass::instanceMethod(std::string_view selector) {
  for (ObjectClass* c = this; c; c = c->superclass_.get())
    if (auto it = c->methods_.find(selector); it != c->methods_.end()) return &it->second;
  return nullptr;
}

Imp ObjectClass::setImplementation(Method& method, Imp implementation) {
  return method.implementation.exchange(implementation);
}

}  // namespace ui
