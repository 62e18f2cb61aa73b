// The embedded VNC (RFB 3.3/3.7/3.8) server. One call of vnc_serve serves one
// viewer on an already connected socket, from the handshake to the end of the
// session; the server never listens.
#pragma once

#include <stdint.h>

#include "vxl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vnc_log_fn)(void *ctx, const char *text);
typedef void (*vnc_auth_fail_fn)(void *ctx);

// Filled by the tunnel thread and only read by the server; valid for the
// whole call of vnc_serve.
typedef struct vnc_session_cfg {
    char password[9];            // NUL-terminated, at most 8 bytes; "" selects security None
    int32_t frame_interval_ms;   // 0: the default of 20 ms
    int32_t view_only;           // non-zero: key and pointer events are read and discarded
    int32_t clipboard_disabled;  // non-zero: no clipboard exchange, no listener thread
    int32_t test_pattern;        // always 0 from the engine; no effect
    int32_t no_tight;            // always 0 from the engine; no effect
    int32_t single_monitor;      // always 0 from the engine; no effect
    int32_t monitor;             // -1 all monitors, 0 primary, n >= 1 position n of the enumeration
    int32_t no_dxgi;             // non-zero: screen reads only, never desktop duplication
    int32_t debug;               // non-zero: once-per-second performance lines
    vnc_log_fn log_fn;           // every log line of the session; may be null
    void *log_ctx;
    vnc_auth_fail_fn auth_fail_fn; // a viewer failed VNC authentication; may be null
    void *auth_fail_ctx;
} vnc_session_cfg;

// Serves one RFB session on the calling thread. 0 when the viewer closed the
// connection, -1 in every other case. The socket is not closed.
int vnc_serve(vxl_socket s, const vnc_session_cfg *cfg);

// Makes ready, on a thread of its own, what the next session's first
// update uses for this monitor option and capture mode (the screen picture,
// in duplication mode the duplication's reading of it, and the encoding
// threads' buffers), so that it finds its memory in place; for the time
// while a viewer's request waits for the host's user. The next vnc_serve
// waits until it is done. Nothing when a preparation is still running.
void vnc_prepare(int32_t monitor, int32_t no_dxgi);

// A session that ends leaves its screen picture and its encoding buffers
// for the next one, which then starts with their memory ready. Frees them
// and ends a preparation (no session may run); before the library is
// unloaded.
void vnc_release(void);

#ifdef __cplusplus
}
#endif
