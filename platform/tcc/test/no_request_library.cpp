// A privacy library that lacks the request entry point.

#include <cstdint>

extern "C" __attribute__((visibility("default"))) std::int32_t TCCAccessPreflight(const char*, const void*) {
  return 0;
}
