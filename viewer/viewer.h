// The connector's session: the relay check, the session to one host ID,
// the local listener for VNC viewers and one tunnel per local viewer.
// Everything here runs off the window thread and reaches the window only
// through the notification callback.
#pragma once

#include "vxl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Notification kinds.
enum {
    VXL_VIEWER_LOG = 0,     // activity line for the log
    VXL_VIEWER_READY = 1,   // the session is ready; text "addr:port" of the listener
    VXL_VIEWER_ERROR = 2,   // error: shown as the status line
};

#define VXL_VIEWER_MAX_PENDING 16
#define VXL_VIEWER_MAX_TUNNELS 16
#define VXL_VIEWER_COPY_BUFFER 65536

typedef void (*vxl_viewer_notify_fn)(int kind, const char *text);

// Once at program start, before any worker thread.
void vxl_viewer_init(void);
// On the window thread before each worker is started: takes a copy of the
// configuration and the callback (may be null) and clears the stop flag.
void vxl_viewer_prepare(const vxl_client_cfg *cfg, vxl_viewer_notify_fn notify);
// The relay check: 0 when the relay answered correctly, else -1.
int vxl_viewer_check_server(void);
// The whole session to the host with this 6-digit ID: -1 when it failed
// before the session was established, 0 when an established session ended.
int vxl_viewer_run(const char *code);
// Ends the check or session from any thread; never blocks on the network.
void vxl_viewer_stop(void);
// Once at program end.
void vxl_viewer_cleanup(void);

// Waits of the session, changeable so that tests need not wait minutes.
typedef struct vxl_viewer_timing {
    int bind_wait_ms;       // wait for BOUND on a tunnel (90000)
    int ping_interval_s;    // keep-alive on the control connection (20)
    int control_tick_ms;    // receive time-out of the control loop (5000)
} vxl_viewer_timing;
void vxl_viewer_set_timing(const vxl_viewer_timing *timing);

#ifdef __cplusplus
}
#endif
