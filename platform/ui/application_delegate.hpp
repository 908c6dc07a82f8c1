#pragma once
// The application's delegate and the user activities the system hands the
// application (NSApplicationDelegate, NSUserActivity). The delegate's methods
// live in its class's method table (object_runtime.hpp), so code can look
// them up and replace them at run time, as code on the platform does.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/foundation/uuid.hpp"
#include "platform/ui/object_runtime.hpp"

namespace ui {

class Application;

struct UserActivity {
  using Value = std::variant<std::string, foundation::Uuid>;
  std::string activityType;
  std::map<std::string, Value> userInfo;
};

class ApplicationDelegate {
 public:
  explicit ApplicationDelegate(std::shared_ptr<ObjectClass> objectClass) : class_(std::move(objectClass)) {}
  virtual ~ApplicationDelegate() = default;
  const std::shared_ptr<ObjectClass>& objectClass() const { return class_; }

 private:
  std::shared_ptr<ObjectClass> class_;
};

using RestorationHandler = std::function<void()>;
// The two user-activity methods: their selectors and implementation types.
inline constexpr const char* kContinueUserActivitySelector = "application:continueUserActivity:restorationHandler:";
inline constexpr const char* kWillContinueUserActivitySelector = "application:willContinueUserActivityWithType:";
using ContinueUserActivityFn = bool(ApplicationDelegate& self, Application& application, const UserActivity& activity,
                                    const RestorationHandler& restorationHandler);
using WillContinueUserActivityFn = bool(ApplicationDelegate& self, Application& application,
                                        const std::string& activityType);

}  // namespace ui
