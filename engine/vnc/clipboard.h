// Clipboard text between the viewer and the host, both ways: UTF-8 on the
// host, ISO 8859-1 in the ServerCutText a viewer gets.
#pragma once

#include <stddef.h>

#include "session.h"

#define VNC_CLIPBOARD_MAX 4194304u

// Starts the listener thread that forwards host clipboard changes to the
// viewer; 0, or -1 when it cannot run.
int vnc_clipboard_start(vnc_session *s);
// Ends the listener thread and frees its state.
void vnc_clipboard_stop(vnc_session *s);
// Listener thread: reads the host clipboard and queues it for the viewer
// unless it is the echo of the viewer's own last text.
void vnc_clipboard_changed(vnc_session *s);
// Reader thread: puts len bytes (1 to 4 MiB) of the viewer's text on the host
// clipboard. The buffer stays the caller's.
void vnc_clipboard_from_viewer(vnc_session *s, const char *utf8, size_t len);
// Session thread: sends a queued host clipboard text as ServerCutText and
// frees it; 0, or -1 when the session must end.
int vnc_clipboard_send(vnc_session *s, vnc_event *ev);

// The viewer's text as UTF-8 for the clipboard, ending at its first NUL:
// kept as it is when it is valid UTF-8, otherwise read as ISO 8859-1 (what
// RFB itself prescribes, and what many viewers send). A new NUL-terminated
// buffer (null when memory runs out) and its length in *out_len.
char *vnc_clipboard_sanitize(const char *utf8, size_t len, size_t *out_len);
// Host text for a ServerCutText: ISO 8859-1, with '?' for each character
// beyond it. A new NUL-terminated buffer (null when memory runs out) and its
// length in *out_len.
char *vnc_clipboard_latin1(const char *utf8, size_t len, size_t *out_len);
