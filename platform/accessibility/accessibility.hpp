#pragma once
// The Accessibility API as the focus reader uses it: the system-wide element,
// application elements, attributes with their values, settability, writes,
// and the messaging timeout that bounds every call on a remote element.
//
// The elements are those of the desktop that serves the process
// (backend.hpp): other applications' elements over AT-SPI on the real
// desktop (atspi.hpp), or on the fake desktop (desktop.hpp) per running
// application a focused element whose attributes a test sets, writes that the
// element may refuse, and a hang that the messaging timeout cuts short.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ax {

// The platform's error codes (negative, as the host sees them in messages).
enum Error : int {
  success = 0,
  failure = -25200,
  illegalArgument = -25201,
  invalidElement = -25202,
  cannotComplete = -25204,
  attributeUnsupported = -25205,
  apiDisabled = -25211,
  noValue = -25212,
};

// A character range in UTF-16 code units.
struct Range {
  std::int64_t location = 0;
  std::int64_t length = 0;
};

class Element;
using ElementRef = std::shared_ptr<Element>;

// Strings are UTF-16, as the platform's are; they may hold lone surrogates.
using Value = std::variant<std::monostate, std::u16string, bool, std::int64_t, Range, ElementRef>;

ElementRef createSystemWide();
// None for a process id below 1.
ElementRef createApplication(int pid);

Error copyAttributeValue(const ElementRef& element, std::string_view attribute, Value& out);
Error isAttributeSettable(const ElementRef& element, std::string_view attribute, bool& settable);
Error setAttributeValue(const ElementRef& element, std::string_view attribute, const Value& value);
Error copyAttributeNames(const ElementRef& element, std::vector<std::u16string>& out);
// A parameterized attribute: "AXStringForRange" with a Range gives that part
// of the value (cut to the value's end), without the rest crossing over.
Error copyParameterizedAttributeValue(const ElementRef& element, std::string_view attribute, const Value& parameter,
                                      Value& out);
// Seconds; 0 restores the system's default. Kept on this reference only.
Error setMessagingTimeout(const ElementRef& element, float seconds);
int processIdentifier(const ElementRef& element);
// Two references to one element of one application.
bool equal(const ElementRef& a, const ElementRef& b);

// Whether this process may use the API (asked without prompting).
bool isProcessTrusted();

}  // namespace ax
