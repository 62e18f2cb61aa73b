// The engine instance, its lock, event reports and masking, and the exports
// that start, run, stop and shut down the engine and read or change its state.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_internal.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/input.h"
#include "platform/secret.h"
#include "vnc.h"

static_assert(sizeof(HostState) == 40, "HostState is ten 32-bit fields");

// The configuration holds the relay key and the VNC password for the whole
// run: it lives on storage that core dumps leave out. That storage is never
// given back (engine threads may still read the record while a process ends
// without a shutdown); a library loaded again takes new storage.
static vxl_client_cfg g_host_cfg_fallback;
vxl_client_cfg &g_host_cfg = plat_secret_or(&g_host_cfg_fallback);
std::atomic<int32_t> g_host_init_once{0};
std::atomic<int32_t> g_host_initialised{0};
plat_mutex *g_host_lock = nullptr;
std::atomic<host_event_fn> g_host_event_cb{nullptr};
std::atomic<int32_t> g_host_stopped{0};
uint64_t g_host_deadline = 0;
vxl_socket g_control_socket = VXL_INVALID_SOCKET;
std::atomic<int32_t> g_registered{0};
char g_host_id[7];
uint8_t g_fingerprint[32];
host_request *g_pending_request = nullptr;
int32_t g_request_open = 0;
int32_t g_accepted = 0;
int32_t g_allow_control = 1;
int32_t g_allow_clipboard = 1;
std::atomic<int32_t> g_monitor{-1};
host_tunnel *g_tunnel_list = nullptr;
host_thread_entry *g_tunnel_threads = nullptr;
std::atomic<int32_t> g_active_tunnels{0};
std::atomic<int32_t> g_serving_sessions{0};

// ---------------------------------------------------------------- clock

static std::atomic<int64_t> g_clock_offset_ms{0};

uint64_t host_tick_ms(void) {
    return plat_tick_ms() + static_cast<uint64_t>(g_clock_offset_ms.load());
}

int64_t host_time_s(void) {
    return plat_time_s() + g_clock_offset_ms.load() / 1000;
}

void host_clock_advance(int64_t ms) {
    if (ms > 0) g_clock_offset_ms.fetch_add(ms);
}

// ---------------------------------------------------------------- helpers

void host_lock(void) {
    plat_mutex_lock(g_host_lock);
}

void host_unlock(void) {
    plat_mutex_unlock(g_host_lock);
}

int host_is_stopped(void) {
    return g_host_stopped.load() != 0;
}

static std::atomic<host_free_watch_fn> g_free_watch{nullptr};

void host_set_free_watch(host_free_watch_fn fn) {
    g_free_watch.store(fn);
}

void host_free_wiped(void *p, size_t n) {
    if (!p) return;
    plat_wipe(p, n);
    host_free_watch_fn watch = g_free_watch.load();
    if (watch) watch(p, n);
    free(p);
}

// Writes msg into the caller's error buffer with snprintf semantics.
static void set_error(char *err, int32_t size, const char *msg) {
    if (err && size > 0) snprintf(err, static_cast<size_t>(size), "%s", msg);
}

// ---------------------------------------------------------------- masking

// 1 when the n bytes at p lie wholly inside an occurrence of keep in text.
static int inside_kept(const char *text, const char *p, size_t n, const char *keep) {
    size_t k = strlen(keep);
    if (k < n) return 0;
    for (const char *q = strstr(text, keep); q && q <= p; q = strstr(q + 1, keep)) {
        if (p + n <= q + k) return 1;
    }
    return 0;
}

// The secret is read byte by byte through a volatile pointer: the C
// library's string routines would load it into vector registers, where it
// stays until other work overwrites them, and a core file of a thread that
// logged a line and then sleeps would show it.
static size_t secret_length(const volatile char *secret) {
    size_t n = 0;
    while (secret[n]) n++;
    return n;
}

// The first occurrence of the n bytes of secret in text from p on, or null.
static char *find_secret(char *p, const volatile char *secret, size_t n) {
    for (; *p; p++) {
        size_t i = 0;
        while (i < n && p[i] == secret[i]) i++;
        if (i == n) return p;
    }
    return nullptr;
}

// Overwrites every non-overlapping occurrence of secret with '*', except
// those that lie inside the kept text: the assistance ID is shown to the
// user on purpose and stays readable wherever it appears. An occurrence
// that reaches past the ID, or an ID inside a longer secret, is masked.
static void mask_occurrences(char *text, const char *secret, const char *keep) {
    size_t n = secret_length(secret);
    if (n == 0) return;
    char *p = text;
    while ((p = find_secret(p, secret, n)) != nullptr) {
        if (inside_kept(text, p, n, keep)) {
            p++;
            continue;
        }
        memset(p, '*', n);
        p += n;
    }
}

static int is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void host_redact(char *text) {
    if (!text) return;
    int locked = g_host_initialised.load() == 1;
    if (locked) host_lock();
    mask_occurrences(text, g_host_cfg.psk, g_host_id);
    mask_occurrences(text, g_host_cfg.vnc_password, g_host_id);
    if (locked) host_unlock();

    unsigned char *p = reinterpret_cast<unsigned char *>(text);
    while (*p) {
        if (!is_hex(*p)) {
            p++;
            continue;
        }
        unsigned char *start = p;
        while (*p && is_hex(*p)) p++;
        if (p - start >= 32) memset(start, '*', static_cast<size_t>(p - start));
    }
}

// ---------------------------------------------------------------- events

void host_log(int kind, const char *fmt, ...) {
    char buf[HOST_EVENT_TEXT_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The ID event is the ID itself, for the user to read out: never masked.
    if (kind != HOST_EVENT_ID) host_redact(buf);
    host_event_fn cb = g_host_event_cb.load();
    if (cb) cb(kind, buf);
    plat_wipe(buf, sizeof buf);
}

void host_vnc_log(void *ctx, const char *line) {
    (void)ctx;
    host_log(HOST_EVENT_LOG, "%s", line ? line : "");
}

static const char kWindowOver[] = "Disponibilidad finalizada";
// Whether the last availability status said that the window is over, so
// that the run's end does not say it a second time.
static std::atomic<bool> g_window_over_reported{false};

void host_report_availability(void) {
    const char *status = kWindowOver;
    if (g_serving_sessions.load() > 0) status = "Sesion activa";
    else if (!host_is_stopped() && host_tick_ms() < g_host_deadline) status = "Listo para recibir asistencia";
    g_window_over_reported.store(status == kWindowOver);
    host_log(HOST_EVENT_STATUS, "%s", status);
}

// ---------------------------------------------------------------- stop

static void cancel_socket(vxl_socket s) {
    if (s == VXL_INVALID_SOCKET) return;
    vxl_client_cancel(s);
    vxl_shutdown_socket(s);
}

void host_stop_all(void) {
    g_host_stopped.exchange(1);
    host_lock();
    if (g_pending_request) request_cancel(g_pending_request);
    host_unlock();
    host_lock();
    cancel_socket(g_control_socket);
    for (host_tunnel *t = g_tunnel_list; t; t = t->next) cancel_socket(t->data_socket);
    host_unlock();
}

// ---------------------------------------------------------------- exports

extern "C" {

ZOR_HOST_API int32_t zor_host_abi(void) {
    return ZOR_HOST_ABI_VERSION;
}

ZOR_HOST_API int32_t zor_host_init(const char *config_path, host_event_fn callback, char *err,
                                   int32_t err_size) {
    int32_t expected = 0;
    if (!g_host_init_once.compare_exchange_strong(expected, 1)) {
        set_error(err, err_size, "Cierra y abre la app para iniciar otra vez.");
        return -1;
    }
    if (config_path && !config_path[0]) config_path = nullptr;

    char msg[512] = "";
    if (vxl_client_cfg_load(&g_host_cfg, config_path, msg, sizeof msg) != 0) {
        plat_wipe(&g_host_cfg, sizeof g_host_cfg);
        set_error(err, err_size, msg);
        return -1;
    }
    if (g_host_cfg.vnc_embedded == 0) {
        plat_wipe(&g_host_cfg, sizeof g_host_cfg);
        set_error(err, err_size,
                  "Este equipo necesita el servidor VNC embebido: pon vnc_embedded = 1 en la "
                  "configuracion.");
        return -1;
    }
    if (vxl_net_init() != 0) {
        plat_wipe(&g_host_cfg, sizeof g_host_cfg);
        set_error(err, err_size, "No se pudo iniciar Windows Sockets.");
        return -1;
    }

    g_host_lock = plat_mutex_new();
    if (!g_host_lock) {
        vxl_net_cleanup();
        plat_wipe(&g_host_cfg, sizeof g_host_cfg);
        set_error(err, err_size, "No se pudo iniciar el motor (sin memoria).");
        return -1;
    }
    g_host_event_cb.store(callback);
    g_host_initialised.store(1);
    g_host_deadline = host_tick_ms() + HOST_AVAILABILITY_MS;
    g_monitor.store(g_host_cfg.vnc_monitor);

    if (host_machine_fingerprint(g_fingerprint) != 0) {
        set_error(err, err_size, "No se pudo identificar el equipo.");
        g_host_stopped.store(1);
        return -1;
    }
    return 0;
}

ZOR_HOST_API void zor_host_run(void) {
    if (g_host_initialised.load() == 0 || host_is_stopped() || host_tick_ms() >= g_host_deadline) return;

    host_run_end end = host_control_main();

    if (g_host_initialised.load() == 1) host_stop_all();

    for (;;) {
        host_lock();
        host_thread_entry *e = g_tunnel_threads;
        if (e) g_tunnel_threads = e->next;
        host_unlock();
        if (!e) break;
        plat_thread_join(e->thread);
        delete e;
    }
    // The reason comes after everything the tunnels reported on their way
    // out; the last tunnel's end may already have said that the window is over.
    if (end == HOST_RUN_WINDOW_OVER && !g_window_over_reported.load())
        host_log(HOST_EVENT_STATUS, "%s", kWindowOver);
    else if (end == HOST_RUN_RELAY_LOST)
        host_log(HOST_EVENT_STATUS, "Se perdio la conexion con el servidor.");
    host_log(HOST_EVENT_STATUS, "Desconectado. Cierra y abre la app para volver a conectar.");
}

ZOR_HOST_API void zor_host_stop(void) {
    if (g_host_initialised.load() == 1) host_stop_all();
}

ZOR_HOST_API int32_t zor_host_shutdown(void) {
    if (g_host_initialised.load() == 0) {
        // zor_host_copy works without a started engine and may have started
        // the clipboard's owner thread.
        plat_clipboard_shutdown();
        plat_input_shutdown();
        return 0;
    }
    host_stop_all();
    host_lock();
    if (g_pending_request) {
        request_unref(g_pending_request);
        g_pending_request = nullptr;
    }
    host_unlock();
    g_host_event_cb.store(nullptr);
    g_host_initialised.store(0);
    plat_wipe(&g_host_cfg, sizeof g_host_cfg);

    // The library may be unloaded right after this returns: wait until the
    // TLS pumps of the cancelled connections have ended, threads included,
    // and free what the TLS connections shared.
    vxl_client_release();
    // Last of the library's threads: the clipboard owner that serves a copied
    // ID or a technician's clipboard text. Other programs can no longer paste
    // that text afterwards.
    plat_clipboard_shutdown();
    // What the last VNC session left for the next one: its screen picture
    // with that picture's X connection, its encoding buffers.
    vnc_release();
    // The input connection is the library's last X connection: with it
    // closed, Xlib's error handlers are the ones from before the library.
    plat_input_shutdown();

    plat_mutex_free(g_host_lock);
    g_host_lock = nullptr;
    return vxl_net_cleanup();
}

ZOR_HOST_API void zor_host_state(HostState *state) {
    if (!state) return;
    memset(state, 0, sizeof *state);
    if (g_host_initialised.load() == 0) return;

    host_lock();
    uint64_t now = host_tick_ms();
    int stopped = host_is_stopped();
    int in_window = !stopped && now < g_host_deadline;
    state->availability_seconds = in_window ? static_cast<int32_t>((g_host_deadline - now + 999) / 1000) : 0;
    state->active_sessions = g_serving_sessions.load();
    state->options_editable =
        (g_host_cfg.vnc_embedded == 1 && in_window && g_request_open == 0 && g_accepted == 0) ? 1 : 0;
    host_request *r = g_pending_request;
    if (r && request_poll(r) == REQUEST_PENDING) {
        uint64_t left = r->deadline > now ? r->deadline - now : 0;
        state->request_seconds = static_cast<int32_t>((left + 999) / 1000);
        state->request_id = static_cast<int32_t>(r->tunnel_id);
    }
    state->allow_control = g_allow_control;
    state->allow_clipboard = g_allow_clipboard;
    state->monitor = g_monitor.load();
    state->accepted = g_accepted;
    state->stopped = stopped;
    host_unlock();
}

ZOR_HOST_API int32_t zor_host_decide(uint32_t request_id, int32_t accept) {
    if (g_host_initialised.load() == 0) return 0;
    int32_t result = 0;
    host_lock();
    host_request *r = g_pending_request;
    if (r && r->tunnel_id == request_id && request_poll(r) == REQUEST_PENDING) {
        if (accept && !host_is_stopped() && host_tick_ms() < g_host_deadline) {
            int32_t expected = REQUEST_PENDING;
            if (r->state.compare_exchange_strong(expected, REQUEST_ACCEPTED)) {
                g_accepted = 1;
                result = 1;
            }
        } else {
            request_cancel(r);
            result = accept ? 0 : 1;
        }
    }
    host_unlock();
    return result;
}

ZOR_HOST_API int32_t zor_host_options(int32_t allow_control, int32_t allow_clipboard, int32_t monitor,
                                      const char *vnc_password) {
    if (g_host_initialised.load() == 0 || !vnc_password) return 0;
    size_t n = strnlen(vnc_password, 9);
    if (n > 8) return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(vnc_password[i]);
        if (c < 0x20 || c > 0x7E) return 0;
    }
    int32_t result = 0;
    host_lock();
    if (g_host_cfg.vnc_embedded == 1 && !host_is_stopped() && host_tick_ms() < g_host_deadline &&
        g_request_open == 0 && g_accepted == 0) {
        g_allow_control = allow_control != 0;
        g_allow_clipboard = allow_clipboard != 0;
        g_monitor.exchange(monitor);
        memset(g_host_cfg.vnc_password, 0, sizeof g_host_cfg.vnc_password);
        memcpy(g_host_cfg.vnc_password, vnc_password, n);
        result = 1;
    }
    host_unlock();
    return result;
}

ZOR_HOST_API void zor_host_password(char *out, int32_t size) {
    if (!out || size <= 0) return;
    if (g_host_initialised.load() == 0) {
        out[0] = 0;
        return;
    }
    host_lock();
    snprintf(out, static_cast<size_t>(size), "%s", g_host_cfg.vnc_password);
    host_unlock();
}

} // extern "C"
