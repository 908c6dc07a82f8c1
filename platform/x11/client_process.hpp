#pragma once
// Which process an X client is, as the server knows it from the client's
// connection (X-Resource 1.2's client ids), never from a property the
// client writes itself (`_NET_WM_PID`): whose window holds the focus, whose
// window owns the clipboard.

#include <X11/Xlib.h>
#include <sys/types.h>

namespace x11_clients {

// The process of the client that made `window` (the server's record of its
// connection); 0 when the server cannot tell: a client over TCP or in
// another process namespace, a window gone, a server without X-Resource 1.2.
pid_t processOf(Display* display, Window window);

// The base of the resource ids of the client that made `window` (all its
// windows share it); 0 when the server cannot tell.
unsigned long clientOf(Display* display, Window window);

}  // namespace x11_clients
