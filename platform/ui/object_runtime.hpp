#pragma once
// The slice of the platform's object runtime that the addons use on the
// application delegate: classes with a superclass and a table of instance
// methods, looked up by selector (inherited methods count) and whose
// implementations can be replaced. An implementation is stored untyped, as
// the runtime stores it; whoever calls or replaces one casts it to the
// method's own type, which the selector fixes.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace ui {

using Imp = void (*)();

template <typename Fn>
Imp toImp(Fn* fn) {
  return reinterpret_cast<Imp>(fn);
}
template <typename Fn>
Fn* fromImp(Imp imp) {
  return reinterpret_cast<Fn*>(imp);
}

// The implementation is read and replaced atomically, as the runtime does:
// a method is called on the main thread while another thread replaces it.
struct Method {
  std::string selector;
  std::atomic<Imp> implementation = nullptr;
};

class ObjectClass {
 public:
  ObjectClass(std::string name, std::shared_ptr<ObjectClass> superclass = nullptr)
      : name_(std::move(name)), superclass_(std::move(superclass)) {}
  const std::string& name() const { return name_; }
  const std::shared_ptr<ObjectClass>& superclass() const { return superclass_; }

  // Adds or replaces a method of this class itself.
  void addMethod(std::string selector, Imp implementation);
  // The method for `selector` of this class or the nearest superclass that
  // has one; null when none has.
  Method* instanceMethod(std::string_view selector);
  // Replaces the implementation of a method found by instanceMethod (in the
  // class that defines it) and answers the previous one.
  static Imp setImplementation(Method& method, Imp implementation);

 private:
  std::string name_;
  std::shared_ptr<ObjectClass> superclass_;
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace ui
