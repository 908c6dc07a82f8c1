#include "platform/x11/client_process.hpp"

#include <X11/extensions/XRes.h>

namespace x11_clients {

pid_t processOf(Display* display, Window window) {
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return 0;
  pid_t pid = 0;
  for (long i = 0; i < count; ++i)
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&values[i]);
  XResClientIdsDestroy(count, values);
  return pid > 0 ? pid : 0;
}

}  // namespace x11_clients
