#pragma once
// Included ahead of every source of a target that links common_asio (the
// build passes it with -include), so no file has to order its includes
// around it.
//
// Boost 1.74's <boost/asio/awaitable.hpp> calls std::exchange without
// including <utility>; GCC 12's standard headers no longer pull <utility> in
// on their own, so whichever translation unit reaches an asio header before
// anything that includes <utility> fails to compile.

#include <utility>
