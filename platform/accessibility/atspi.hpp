#pragma once
// The Accessibility API on the real desktop: other applications' elements
// read and written over AT-SPI2, spoken directly on the accessibility bus
// with GDBus, so that every call carries the caller's messaging timeout and
// any thread may make one (an application that answers slowly or not at all
// costs the call its timeout, never more: the timeout bounds each platform
// call as a whole, however many remote calls it makes). Private to platform_desktop;
// accessibility.cpp sends the real desktop's calls here.
//
// How AT-SPI maps onto the platform's attributes: role names become roles
// ("entry" AXTextField, "password text" AXTextField with the subrole
// AXSecureTextField, "text" and "paragraph" AXTextArea), Name is AXTitle,
// Description AXDescription, the "placeholder-text" attribute
// AXPlaceholderValue, AccessibleId (or the "id" attribute) AXIdentifier;
// the Text interface gives the value, selection and length, counted in
// UTF-16 code units as the platform counts them; EditableText takes the
// writes; the ENABLED and SENSITIVE states make AXEnabled.

#include <string>

#include "platform/accessibility/accessibility.hpp"

namespace ax::atspi {

// Connects to the accessibility bus (once): AT_SPI_BUS_ADDRESS, the display's
// AT_SPI_BUS property, or the session bus's org.a11y.Bus; false with the reason.
// Throws std::system_error, having tried nothing, when a per-user process
// limit leaves no room for the threads GDBus starts with a first bus.
bool open(std::string& why);
std::string busAddress();

Error copyAttributeValue(const ElementRef& element, std::string_view attribute, Value& out);
Error isAttributeSettable(const ElementRef& element, std::string_view attribute, bool& settable);
Error setAttributeValue(const ElementRef& element, std::string_view attribute, const Value& value);
Error copyAttributeNames(const ElementRef& element, std::vector<std::u16string>& out);
// AXStringForRange: only the characters the range needs are fetched.
Error copyStringForRange(const ElementRef& element, Range range, Value& out);

// Whether the focused element of the frontmost application is a password
// field; also true when that application is on the accessibility bus but
// does not answer within 250 ms (it cannot be told from one). Blocks the
// caller for those 250 ms at most.
bool focusedElementIsSecure();

}  // namespace ax::atspi
