// Xlib's error handlers for the X connections of the platform layer.
//
// Xlib has one error handler and one I/O-error handler per process. Every
// connection this layer opens is registered here while it is open: the
// first registration installs our handlers, the last unregistration puts
// back the ones that were installed before, so that no handler of this
// library stays installed once all its connections are gone (the library
// may be unloaded while Xlib stays in the process). Errors on registered
// connections are recorded and otherwise ignored; errors on any other
// connection go to the handler installed before ours.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

// Opens a connection to the default display and registers it; nullptr when
// there is none. With dead, a lost server sets *dead instead of ending the
// process; Xlib then fails every later call on the connection.
//
// A connection may be used from one thread and later from another (Xlib
// locks each connection itself). When its server is lost, Xlib (1.8) runs
// the exit handler with the connection's lock released and returns into the
// call that met the loss, which releases the lock once more on its way out:
// ThreadSanitizer reports that as the unlock of an unlocked mutex, on the
// one thread involved. The lock is never taken by anyone else afterwards:
// the calls that thread still makes fail at once, and a dead connection is
// then only unregistered, never used again.
Display *x11_guard_open(std::atomic<bool> *dead);

// Closes a connection from x11_guard_open and unregisters it. A connection
// known to be dead is only unregistered (closing it would talk to a server
// that is gone).
void x11_guard_close(Display *d, bool dead);

// Syncs d and reports whether an X error arrived on it since the last call.
bool x11_guard_sync_failed(Display *d);

// Whether d reaches the display that a connection opened now would reach
// (DISPLAY may have changed since d was opened).
bool x11_guard_is_current(Display *d);
