// Clipboard text between the viewer and the host, both ways: plain cut text
// in ISO 8859-1, and UTF-8 through the Extended Clipboard pseudo-encoding
// with the viewers that offer it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "session.h"

#define VNC_CLIPBOARD_MAX 4194304u

// The Extended Clipboard pseudo-encoding (0xC0A1E5CE) and the flags of its
// messages: formats in the low bits (only text is exchanged here), actions
// in the high byte.
#define VNC_ENC_EXT_CLIPBOARD (-1063131698)
#define VNC_CLIP_TEXT 0x00000001u
#define VNC_CLIP_RTF 0x00000002u
#define VNC_CLIP_HTML 0x00000004u
#define VNC_CLIP_FORMATS 0x0000FFFFu
#define VNC_CLIP_CAPS 0x01000000u
#define VNC_CLIP_REQUEST 0x02000000u
#define VNC_CLIP_PEEK 0x04000000u
#define VNC_CLIP_NOTIFY 0x08000000u
#define VNC_CLIP_PROVIDE 0x10000000u

// Starts the listener thread that forwards host clipboard changes to the
// viewer; 0, or -1 when it cannot run.
int vnc_clipboard_start(vnc_session *s);
// Ends the listener thread and frees its state.
void vnc_clipboard_stop(vnc_session *s);
// Listener thread: reads the host clipboard and queues it for the viewer
// unless it is the echo of the viewer's own last text.
void vnc_clipboard_changed(vnc_session *s);
// Reader thread: puts len bytes (1 to 4 MiB) of a plain ClientCutText on the
// host clipboard. The buffer stays the caller's.
void vnc_clipboard_from_viewer(vnc_session *s, const char *text, size_t len);
// Reader thread: reads the len bytes of an Extended Clipboard ClientCutText
// (a negative length) and acts on them: text provided goes onto the host
// clipboard, the other actions are queued for the session thread. 0, or -1
// when the reader must end (the connection failed or the session stops).
int vnc_clipboard_read_extended(vnc_session *s, uint32_t len);
// Session thread: sends a queued host clipboard text and frees it (kept
// instead while the viewer may still ask for it); 0, or -1 when the session
// must end.
int vnc_clipboard_send(vnc_session *s, vnc_event *ev);
// Session thread, on SetEncodings: whether the viewer offered the Extended
// Clipboard; when it did (and the clipboard is enabled) the server's
// capabilities are sent. 0, or -1 when the session must end.
int vnc_clipboard_encodings(vnc_session *s, int offered);
// Session thread: answers a viewer's Extended Clipboard message
// (VNC_EV_CLIENT_CUT_TEXT); 0, or -1 when the session must end.
int vnc_clipboard_viewer_message(vnc_session *s, const vnc_event *ev);

// Text conversions. Each returns a new NUL-terminated buffer (null when
// memory runs out) and its length in *out_len.
//
// A plain ClientCutText as UTF-8 for the clipboard, ending at its first
// NUL: kept as it is when it is valid UTF-8, otherwise read as ISO 8859-1
// (what RFB itself prescribes, and what many viewers send).
char *vnc_clipboard_sanitize(const char *text, size_t len, size_t *out_len);
// Host text for a plain ServerCutText: ISO 8859-1, with '?' for each
// character beyond it.
char *vnc_clipboard_latin1(const char *utf8, size_t len, size_t *out_len);
// Extended Clipboard text as UTF-8, ending at its first NUL; a byte that
// starts no valid sequence becomes U+FFFD.
char *vnc_clipboard_utf8(const char *text, size_t len, size_t *out_len);
// Line ends. to_crlf: every LF without a CR before it becomes CR LF;
// otherwise every CR LF becomes LF. Other bytes stay as they are.
char *vnc_clipboard_line_ends(const char *text, size_t len, int to_crlf, size_t *out_len);
