#include "platform/ui/object_runtime.hpp"

namespace ui {

void ObjectClass::addMethod(std::string selector, Imp implementation) {
  methods_[selector] = Method{selector, implementation};
}

Method* ObjectClass::instanceMethod(std::string_view selector) {
  for (ObjectClass* c = this; c; c = c->superclass_.get())
    if (auto it = c->methods_.find(selector); it != c->methods_.end()) return &it->second;
  return nullptr;
}

Imp ObjectClass::setImplementation(Method& method, Imp implementation) {
  Imp previous = method.implementation;
  method.implementation = implementation;
  return previous;
}

}  // namespace ui
