// Host engine zor-host: the 13 exported functions, the state snapshot and the
// event callback. The host application loads the library at run time and
// resolves these names; text across the boundary is NUL-terminated UTF-8,
// owned by the caller and valid only for the duration of the call.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZOR_HOST_API __declspec(dllexport)
#else
#define ZOR_HOST_API __attribute__((visibility("default")))
#endif

// Interface version returned by zor_host_abi.
#define ZOR_HOST_ABI_VERSION 1

// Event kinds passed to host_event_fn.
#define HOST_EVENT_STATUS 1   // a status line for the user
#define HOST_EVENT_ID 2       // the granted assistance ID, six ASCII digits
#define HOST_EVENT_LOG 3      // an activity line
// An event text is at most HOST_EVENT_TEXT_MAX - 1 bytes and a NUL.
#define HOST_EVENT_TEXT_MAX 600

// Snapshot filled by zor_host_state: ten signed 32-bit fields, in this order.
typedef struct HostState {
    int32_t availability_seconds;  // remaining seconds of the availability window, rounded up
    int32_t active_sessions;       // tunnels currently serving a VNC session
    int32_t options_editable;      // 1 while zor_host_options would apply
    int32_t request_seconds;       // seconds left for the pending request, 0 when none
    int32_t allow_control;
    int32_t allow_clipboard;
    int32_t monitor;               // -1 all monitors, 0 primary, n position n of the enumeration
    int32_t accepted;              // 1 once a request has been accepted
    int32_t request_id;            // tunnel id of the pending request (unsigned bits), 0 when none
    int32_t stopped;
} HostState;

// Called on engine threads, possibly several at a time, never under the
// engine's lock. The text is already masked and valid only during the call.
typedef void (*host_event_fn)(int32_t kind, const char *text);

ZOR_HOST_API int32_t zor_host_abi(void);
ZOR_HOST_API int32_t zor_host_init(const char *config_path, host_event_fn callback, char *err,
                                   int32_t err_size);
ZOR_HOST_API void zor_host_run(void);
ZOR_HOST_API void zor_host_stop(void);
ZOR_HOST_API int32_t zor_host_shutdown(void);
ZOR_HOST_API void zor_host_state(HostState *state);
ZOR_HOST_API int32_t zor_host_decide(uint32_t request_id, int32_t accept);
ZOR_HOST_API int32_t zor_host_options(int32_t allow_control, int32_t allow_clipboard, int32_t monitor,
                                      const char *vnc_password);
ZOR_HOST_API void zor_host_password(char *out, int32_t size);
ZOR_HOST_API int32_t zor_host_privacy(void);
ZOR_HOST_API int32_t zor_host_copy(const char *id);
ZOR_HOST_API int32_t zor_host_monitors(char *out, int32_t size);
ZOR_HOST_API int32_t zor_host_diagnostic(const char *state_text, const char *activity_text);

// Pointer types for callers that resolve the exports by name.
typedef int32_t (*zor_host_abi_fn)(void);
typedef int32_t (*zor_host_init_fn)(const char *, host_event_fn, char *, int32_t);
typedef void (*zor_host_run_fn)(void);
typedef void (*zor_host_stop_fn)(void);
typedef int32_t (*zor_host_shutdown_fn)(void);
typedef void (*zor_host_state_fn)(HostState *);
typedef int32_t (*zor_host_decide_fn)(uint32_t, int32_t);
typedef int32_t (*zor_host_options_fn)(int32_t, int32_t, int32_t, const char *);
typedef void (*zor_host_password_fn)(char *, int32_t);
typedef int32_t (*zor_host_privacy_fn)(void);
typedef int32_t (*zor_host_copy_fn)(const char *);
typedef int32_t (*zor_host_monitors_fn)(char *, int32_t);
typedef int32_t (*zor_host_diagnostic_fn)(const char *, const char *);

#ifdef __cplusplus
}
#endif
