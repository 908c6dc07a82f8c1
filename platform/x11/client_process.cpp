#include "platform/x11/client_process.hpp"

#include <X11/extensions/XRes.h>

namespace x11_clients {
namespace {

// What the server records of the client that made `window`, for the one id
// `mask` asks for: the value `read` takes from it, 0 when there is none.
template <typename T, typename Read>
T queryClient(Display* display, Window window, unsigned int mask, XResClientIdType type, Read read) {
  XResClientIdSpec spec{window, mask};
  long count = 0;
  XResClientIdValue* values = nullptr;
  T found = 0;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return found;
  for (long i = 0; i < count; ++i)
    if (XResGetClientIdType(&values[i]) == type) found = read(values[i]);
  XResClientIdsDestroy(count, values);
  return found;
}

}  // namespace

pid_t processOf(Display* display, Window window) {
  const pid_t pid = queryClient<pid_t>(display, window, XRES_CLIENT_ID_PID_MASK, XRES_CLIENT_ID_PID,
                                       [](XResClientIdValue& v) { return XResGetClientPid(&v); });
  return pid > 0 ? pid : 0;
}

unsigned long clientOf(Display* display, Window window) {
  return queryClient<unsigned long>(display, window, XRES_CLIENT_ID_XID_MASK, XRES_CLIENT_ID_XID,
                                    [](XResClientIdValue& v) { return v.spec.client; });
}

}  // namespace x11_clients
