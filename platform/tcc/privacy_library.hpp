#pragma once
// The C entry points of the privacy library, looked up by name after loading
// it by path. The platform's request takes a block; a C function pointer and
// its context carry the same answer here.

#include <cstdint>

extern "C" {
using TCCAccessCompletion = void (*)(void* context, bool granted);
using TCCAccessPreflightFunc = std::int32_t (*)(const char* service, const void* options);
using TCCAccessRequestFunc = void (*)(const char* service, const void* options, TCCAccessCompletion completion,
                                      void* context);
}
