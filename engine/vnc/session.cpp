// The RFB session: handshake, VNC authentication, ServerInit, the reader
// thread with its event ring, dispatch on the session thread, and the end of
// the session.
#include "bytes.h"
#include "session.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "input.h"
#include "clipboard.h"
#include "duplication.h"
#include "platform/clock.h"
#include "platform/damage.h"

namespace {

const char kServerName[] = "vexal";
const uint32_t kCutTextMax = 4194304;  // 4 MiB
const size_t kCutTextChunk = 8192;

int send_u32(vxl_socket s, uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    return vxl_send_all(s, b, 4) == 0 ? 0 : -1;
}

void auth_failed(const vnc_session_cfg *cfg) {
    if (cfg->auth_fail_fn) cfg->auth_fail_fn(cfg->auth_fail_ctx);
}

// ---------------------------------------------------------------- reader

enum { READ_OK = 0, READ_CLOSED = 1, READ_PROTOCOL = 2 };

int recv_exact(vnc_session *s, void *buf, size_t n) {
    return vxl_recv_all(s->socket, buf, n) == 0 ? READ_OK : READ_CLOSED;
}

int push(vnc_session *s, const vnc_event &ev) { return vnc_event_push(s, &ev) == 0 ? READ_OK : READ_CLOSED; }

int read_set_pixel_format(vnc_session *s) {
    uint8_t b[19];
    if (recv_exact(s, b, sizeof b)) return READ_CLOSED;
    const uint8_t *p = b + 3;
    vnc_event ev{};
    ev.kind = VNC_EV_SET_PIXEL_FORMAT;
    vnc_pixel_format &pf = ev.pixel_format;
    pf.bits_per_pixel = p[0];
    pf.depth = p[1];
    pf.big_endian = p[2];
    pf.true_colour = p[3];
    pf.red_max = get16(p + 4);
    pf.green_max = get16(p + 6);
    pf.blue_max = get16(p + 8);
    pf.red_shift = p[10];
    pf.green_shift = p[11];
    pf.blue_shift = p[12];
    if ((pf.bits_per_pixel != 8 && pf.bits_per_pixel != 16 && pf.bits_per_pixel != 32) || pf.red_shift >= 32 ||
        pf.green_shift >= 32 || pf.blue_shift >= 32)
        return READ_PROTOCOL;
    return push(s, ev);
}

int read_set_encodings(vnc_session *s) {
    uint8_t b[3];
    if (recv_exact(s, b, sizeof b)) return READ_CLOSED;
    unsigned count = get16(b + 1);
    vnc_event ev{};
    ev.kind = VNC_EV_SET_ENCODINGS;
    uint8_t chunk[256 * 4];
    while (count > 0) {
        unsigned n = count < 256 ? count : 256;
        if (recv_exact(s, chunk, n * 4)) return READ_CLOSED;
        for (unsigned i = 0; i < n; i++) {
            int32_t enc = static_cast<int32_t>(get32(chunk + i * 4));
            if (enc == 0) ev.raw = 1;
            else if (enc == 1) ev.copyrect = 1;
            else if (enc == 7) ev.tight = 1;
            else if (enc == -308) ev.ext_desktop_size = 1;
            else if (enc == VNC_ENC_EXT_CLIPBOARD) ev.ext_clipboard = 1;
        }
        count -= n;
    }
    return push(s, ev);
}

int read_update_request(vnc_session *s) {
    uint8_t b[9];
    if (recv_exact(s, b, sizeof b)) return READ_CLOSED;
    vnc_event ev{};
    ev.kind = VNC_EV_UPDATE_REQUEST;
    ev.incremental = b[0] != 0;
    return push(s, ev);
}

int read_key(vnc_session *s) {
    uint8_t b[7];
    if (recv_exact(s, b, sizeof b)) return READ_CLOSED;
    if (!s->cfg->view_only) {
        vnc_input_key(s, b[0] != 0, get32(b + 3));
    }
    s->input_count.fetch_add(1);
    return READ_OK;
}

int read_pointer(vnc_session *s) {
    uint8_t b[5];
    if (recv_exact(s, b, sizeof b)) return READ_CLOSED;
    if (!s->cfg->view_only) {
        vnc_input_pointer(s, b[0], get16(b + 1), get16(b + 3));
    }
    s->input_count.fetch_add(1);
    return READ_OK;
}

int read_cut_text(vnc_session *s) {
    uint8_t b[7];
    if (recv_exact(s, b, sizeof b)) return READ_CLOSED;
    uint32_t n = get32(b + 3);
    int rc = READ_OK;
    if (n & 0x80000000u) {
        // Negative as a signed length: the Extended Clipboard's form, whose
        // payload is the length's absolute value.
        rc = vnc_clipboard_read_extended(s, 0u - n) == 0 ? READ_OK : READ_CLOSED;
    } else if (n > 0) {
        uint8_t *text = nullptr;
        if (n <= kCutTextMax && !s->cfg->clipboard_disabled) text = static_cast<uint8_t *>(malloc(n));
        // Texts that are dropped are still read, so that the stream stays in step.
        uint8_t scratch[kCutTextChunk];
        for (uint32_t done = 0; done < n;) {
            size_t part = n - done < kCutTextChunk ? n - done : kCutTextChunk;
            if (recv_exact(s, text ? text + done : scratch, part)) {
                rc = READ_CLOSED;
                break;
            }
            done += static_cast<uint32_t>(part);
        }
        if (rc == READ_OK && text && !s->cfg->clipboard_disabled) {
            vnc_clipboard_from_viewer(s, reinterpret_cast<const char *>(text), n);
        }
        free(text);
    }
    s->input_count.fetch_add(1);
    return rc;
}

int read_set_desktop_size(vnc_session *s) {
    uint8_t b[7];
    if (recv_exact(s, b, sizeof b)) return READ_CLOSED;
    int n = b[5];
    if (n > VNC_MAX_SCREENS) return READ_PROTOCOL;
    vnc_event ev{};
    ev.kind = VNC_EV_SET_DESKTOP_SIZE;
    ev.width = get16(b + 1);
    ev.height = get16(b + 3);
    ev.screen_count = n;
    for (int i = 0; i < n; i++) {
        uint8_t r[16];
        if (recv_exact(s, r, sizeof r)) return READ_CLOSED;
        vnc_screen &sc = ev.screens[i];
        sc.id = get32(r);
        sc.x = get16(r + 4);
        sc.y = get16(r + 6);
        sc.width = get16(r + 8);
        sc.height = get16(r + 10);
        sc.flags = get32(r + 12);
    }
    return push(s, ev);
}

} // namespace

void vnc_reader_thread(void *arg) {
    vnc_session *s = static_cast<vnc_session *>(arg);
    int rc = READ_OK;
    while (rc == READ_OK) {
        uint8_t type;
        if (recv_exact(s, &type, 1)) {
            rc = READ_CLOSED;
            break;
        }
        switch (type) {
        case 0: rc = read_set_pixel_format(s); break;
        case 2: rc = read_set_encodings(s); break;
        case 3: rc = read_update_request(s); break;
        case 4: rc = read_key(s); break;
        case 5: rc = read_pointer(s); break;
        case 6: rc = read_cut_text(s); break;
        case 251: rc = read_set_desktop_size(s); break;
        default: rc = READ_PROTOCOL; break;
        }
    }
    plat_mutex_lock(s->lock);
    s->closed = 1;
    s->close_reason = rc == READ_PROTOCOL ? 1 : 0;
    plat_event_set(s->not_empty);
    plat_mutex_unlock(s->lock);
    plat_event_set(s->stop);
    vxl_shutdown_socket(s->socket);
}

namespace {

// ---------------------------------------------------------------- handshake

// Version and security, steps 1 to 4. 0 when the viewer may go on to ClientInit.
int handshake(vxl_socket sock, const vnc_session_cfg *cfg) {
    static const char kVersion[12] = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'};
    if (vxl_send_all(sock, kVersion, 12) != 0) return -1;
    uint8_t v[12];
    if (vxl_recv_all(sock, v, 12) != 0) return -1;
    if (memcmp(v, "RFB ", 4) != 0 || v[7] != '.' || v[11] != '\n') {
        vnc_log(cfg, "Version RFB no reconocida del cliente.");
        return -1;
    }
    int major = (v[4] - '0') * 100 + (v[5] - '0') * 10 + (v[6] - '0');
    int minor = (v[8] - '0') * 100 + (v[9] - '0') * 10 + (v[10] - '0');
    if (major != 3) {
        vnc_log(cfg, "Version RFB %d.%d no soportada.", major, minor);
        return -1;
    }
    int proto = (minor == 7 || minor == 8) ? minor : 3;
    bool with_password = cfg->password[0] != 0;
    vnc_log(cfg, "VNC: cliente RFB 3.%d (password: %s) [v%s]", minor, with_password ? "si" : "no",
            VNC_VERSION_TEXT);

    if (proto == 3) {
        if (with_password) {
            if (send_u32(sock, 2) != 0) return -1;
            if (vnc_auth(sock, cfg) != 0) {
                vnc_log(cfg, "VncAuth: password incorrecta.");
                auth_failed(cfg);
                send_u32(sock, 1);
                return -1;
            }
            if (send_u32(sock, 0) != 0) return -1;
            vnc_log(cfg, "VncAuth: autenticado.");
        } else {
            if (send_u32(sock, 1) != 0) return -1;
            vnc_log(cfg, "Seguridad: None (sin password).");
        }
        return 0;
    }

    uint8_t offer[2] = {1, static_cast<uint8_t>(with_password ? 2 : 1)};
    if (vxl_send_all(sock, offer, 2) != 0) return -1;
    uint8_t choice;
    if (vxl_recv_all(sock, &choice, 1) != 0) return -1;
    if (with_password) {
        if (choice != 2) {
            vnc_log(cfg, "Tipo de seguridad no soportado: %u.", choice);
            auth_failed(cfg);
            return -1;
        }
        if (vnc_auth(sock, cfg) != 0) {
            vnc_log(cfg, "VncAuth: password incorrecta.");
            auth_failed(cfg);
            static const char kReason[] = "Authentication failed";
            uint8_t r[29];
            put32(r, 1);
            put32(r + 4, 21);
            memcpy(r + 8, kReason, 21);
            vxl_send_all(sock, r, proto == 8 ? 29 : 4);
            return -1;
        }
        if (send_u32(sock, 0) != 0) return -1;
        vnc_log(cfg, "VncAuth: autenticado.");
        return 0;
    }
    if (choice != 1) {
        vnc_log(cfg, "Tipo de seguridad no soportado: %u.", choice);
        return -1;
    }
    vnc_log(cfg, "Seguridad: None (sin password).");
    if (proto == 8 && send_u32(sock, 0) != 0) return -1;
    return 0;
}

int send_server_init(vnc_session *s) {
    uint8_t b[29] = {};
    put16(b, static_cast<uint32_t>(s->capture.width));
    put16(b + 2, static_cast<uint32_t>(s->capture.height));
    b[4] = 32;
    b[5] = 24;
    b[6] = 0;
    b[7] = 1;
    put16(b + 8, 255);
    put16(b + 10, 255);
    put16(b + 12, 255);
    b[14] = 16;
    b[15] = 8;
    b[16] = 0;
    put32(b + 20, 5);
    memcpy(b + 24, kServerName, 5);
    return vxl_send_all(s->socket, b, sizeof b) == 0 ? 0 : -1;
}

int start_threads(vnc_session *s) {
    s->lock = plat_mutex_new();
    if (!s->lock) return -1;
    s->lock_initialised = 1;
    s->not_empty = plat_event_new(0);
    s->not_full = plat_event_new(1);
    s->stop = plat_event_new(0);
    if (!s->not_empty || !s->not_full || !s->stop) return -1;
    s->reader = plat_thread_start(vnc_reader_thread, s);
    if (!s->reader) return -1;
    if (!s->cfg->clipboard_disabled) {
        s->clipboard_started = vnc_clipboard_start(s) == 0;
        if (!s->clipboard_started) vnc_log(s->cfg, "Sin monitor de portapapeles (host -> viewer).");
    }
    return 0;
}

int session_end(vnc_session *s, int result) {
    vnc_session_stop_threads(s);
    vnc_input_release(s);
    vnc_session_free(s);
    delete s;
    return result;
}

} // namespace

void vnc_log(const vnc_session_cfg *cfg, const char *fmt, ...) {
    if (!cfg || !cfg->log_fn) return;
    char line[255];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    cfg->log_fn(cfg->log_ctx, line);
}

int vnc_auth(vxl_socket s, const vnc_session_cfg *cfg) {
    uint8_t challenge[16], response[16], expected[16], key[8];
    if (vxl_random_bytes(challenge, 16) != 0) return -1;
    if (vxl_send_all(s, challenge, 16) != 0) return -1;
    if (vxl_recv_all(s, response, 16) != 0) return -1;
    vnc_des_key(cfg->password, key);
    des_encrypt_challenge(challenge, expected, key);
    // Compared as a whole: the time taken does not depend on where they differ.
    uint8_t diff = 0;
    for (int i = 0; i < 16; i++) diff |= static_cast<uint8_t>(response[i] ^ expected[i]);
    return diff == 0 ? 0 : -1;
}

int vnc_event_push(vnc_session *s, const vnc_event *ev) {
    plat_event *const events[2] = {s->stop, s->not_full};
    for (;;) {
        int which = plat_event_wait_any(events, 2, PLAT_WAIT_FOREVER);
        if (which != 1 || plat_event_is_set(s->stop)) return -1;
        plat_mutex_lock(s->lock);
        if (s->count < VNC_RING_SIZE) {
            s->ring[(s->head + s->count) % VNC_RING_SIZE] = *ev;
            s->count++;
            if (s->count == VNC_RING_SIZE) plat_event_reset(s->not_full);
            plat_event_set(s->not_empty);
            plat_mutex_unlock(s->lock);
            return 0;
        }
        plat_mutex_unlock(s->lock);
    }
}

int vnc_event_pop(vnc_session *s, vnc_event *out, int *result) {
    plat_mutex_lock(s->lock);
    if (s->closed) {
        *result = s->close_reason ? -1 : 0;
        plat_mutex_unlock(s->lock);
        return 0;
    }
    if (s->count == 0) {
        plat_event_reset(s->not_empty);
        plat_mutex_unlock(s->lock);
        return 2;
    }
    *out = s->ring[s->head];
    s->head = (s->head + 1) % VNC_RING_SIZE;
    s->count--;
    if (s->count == 0) plat_event_reset(s->not_empty);
    plat_event_set(s->not_full);
    plat_mutex_unlock(s->lock);
    return 1;
}

int vnc_dispatch(vnc_session *s, vnc_event *ev, int *request_pending, int *incremental) {
    switch (ev->kind) {
    case VNC_EV_SET_PIXEL_FORMAT:
        s->pf = ev->pixel_format;
        s->full_update_pending = 1;
        vnc_log(s->cfg, "Formato de pixel: %u bpp, depth %u, %s.", s->pf.bits_per_pixel, s->pf.depth,
                s->pf.big_endian ? "BE" : "LE");
        return 0;
    case VNC_EV_SET_ENCODINGS:
        s->tight_offered = ev->tight;
        s->copyrect_offered = ev->copyrect;
        s->ext_desktop_size_offered = ev->ext_desktop_size;
        s->tight_in_use = s->tight_offered;
        vnc_log(s->cfg, "Encodings: tight=%d raw=%d copyrect=%d%s -> usando %s.", ev->tight, ev->raw, ev->copyrect,
                ev->ext_desktop_size ? " ext-desktop-size" : "", s->tight_in_use ? "tight" : "raw");
        return vnc_clipboard_encodings(s, ev->ext_clipboard);
    case VNC_EV_UPDATE_REQUEST:
        if (ev->incremental) {
            if (!*request_pending) {
                *request_pending = 1;
                *incremental = 1;
            }
            return 0;
        }
        if (s->ext_desktop_size_offered && vnc_send_desktop_size(s, 0, 0, nullptr, 0) != 0) return -1;
        *request_pending = 1;
        *incremental = 0;
        return 0;
    case VNC_EV_CLIENT_CUT_TEXT:
        return vnc_clipboard_viewer_message(s, ev);
    case VNC_EV_HOST_CLIPBOARD:
        return vnc_clipboard_send(s, ev);
    case VNC_EV_SET_DESKTOP_SIZE:
        return vnc_switch_monitor(s, ev);
    default:
        return 0;
    }
}

void vnc_session_stop_threads(vnc_session *s) {
    vnc_pool_stop(s);
    if (s->reader) {
        plat_event_set(s->stop);
        vxl_shutdown_socket(s->socket);
        plat_thread_join(s->reader);
        s->reader = nullptr;
    }
    if (s->clipboard_started) {
        vnc_clipboard_stop(s);
        s->clipboard_started = 0;
    }
    if (s->lock) plat_mutex_lock(s->lock);
    while (s->count > 0) {
        free(s->ring[s->head].text);
        s->ring[s->head].text = nullptr;
        s->head = (s->head + 1) % VNC_RING_SIZE;
        s->count--;
    }
    if (s->lock) plat_mutex_unlock(s->lock);
    free(s->last_viewer_text);
    s->last_viewer_text = nullptr;
    if (s->stop) plat_event_free(s->stop);
    if (s->not_empty) plat_event_free(s->not_empty);
    if (s->not_full) plat_event_free(s->not_full);
    s->stop = s->not_empty = s->not_full = nullptr;
    if (s->lock_initialised) plat_mutex_free(s->lock);
    s->lock = nullptr;
    s->lock_initialised = 0;
}

void vnc_publish_capture(vnc_session *s) {
    vnc_area a{s->capture.x, s->capture.y, s->capture.width, s->capture.height};
    if (s->lock) plat_mutex_lock(s->lock);
    s->pointer_area = a;
    if (s->lock) plat_mutex_unlock(s->lock);
}

vnc_area vnc_pointer_area(vnc_session *s) {
    if (s->lock) plat_mutex_lock(s->lock);
    vnc_area a = s->pointer_area;
    if (s->lock) plat_mutex_unlock(s->lock);
    return a;
}

void vnc_session_free(vnc_session *s) {
    free(s->prev_frame);
    s->prev_frame = nullptr;
    s->prev_valid = 0;
    vnc_encoder_free(s);
    vnc_capture_free(&s->capture);
}

namespace {

// The preparation running or done and not yet waited for.
std::mutex g_prepare_lock;
plat_thread *g_prepare = nullptr;

// A preparation's monitor option, its own: the next preparation may be
// asked for while a wait has taken this one's thread and not yet joined it.
struct prepare_args {
    int32_t monitor, no_dxgi;
};

void prepare_main(void *arg) {
    prepare_args *a = static_cast<prepare_args *>(arg);
    vnc_capture_prepare(a->monitor, a->no_dxgi);
    delete a;
}

// Waits for the preparation, if one was started.
void prepare_wait() {
    plat_thread *t;
    {
        std::lock_guard<std::mutex> lock(g_prepare_lock);
        t = g_prepare;
        g_prepare = nullptr;
    }
    if (t) plat_thread_join(t);
}

// Log lines kept: a capture and its first frame write one for each monitor
// of the duplication that fails and a few more.
const int kEarlyLines = DXGI_MAX_OUTPUTS + 8;

// A session's capture and its first frame, and its encoding threads with
// the first pieces of the update that frame makes (the viewer's first
// request is answered from that frame; what changes meanwhile comes in the
// next one), made while the viewer goes through the handshake. Their log
// lines are kept and written after the handshake, where a session made
// after it writes them, and not at all when it fails: cfg is the session's
// configuration without the password, logging into lines until the session
// thread has passed them on (passed_on), and then straight to the session's
// log (the duplication logs through it for the rest of the session).
// result: 0, or -1 when the capture could not be made.
// A viewer that stays in the handshake (its user never types the password)
// would hold all that for as long as it stays: after kEarlyHoldMs without
// handshake_done the thread frees it again (released), and the session
// thread makes it anew once the handshake is through.
struct early_capture {
    vnc_session *s;
    const vnc_session_cfg *session_cfg;
    vnc_session_cfg cfg;
    char lines[kEarlyLines][255];
    int32_t line_count;
    int32_t passed_on;
    int32_t result;
    plat_event *handshake_done;
    uint64_t started_at;
    int32_t released;
};

const unsigned kEarlyHoldMs = 3000;

void early_log(void *ctx, const char *text) {
    early_capture *e = static_cast<early_capture *>(ctx);
    if (e->passed_on) e->session_cfg->log_fn(e->session_cfg->log_ctx, text);
    else if (e->line_count < kEarlyLines) snprintf(e->lines[e->line_count++], sizeof e->lines[0], "%s", text);
}

// After the handshake, on the session thread: the lines kept go to the
// session's log (none after a failed handshake) and so do those to come.
void early_pass_on(early_capture *e, bool handshake_ok) {
    const vnc_session_cfg *cfg = e->session_cfg;
    for (int i = 0; handshake_ok && cfg->log_fn && i < e->line_count; i++) cfg->log_fn(cfg->log_ctx, e->lines[i]);
    e->passed_on = 1;
    e->s->cfg = cfg;
}

// Readies e for s, whose configuration it stands in for until the session
// thread puts it back.
void early_capture_init(early_capture *e, vnc_session *s) {
    const vnc_session_cfg *cfg = s->cfg;
    e->s = s;
    e->session_cfg = cfg;
    e->cfg.frame_interval_ms = cfg->frame_interval_ms;
    e->cfg.view_only = cfg->view_only;
    e->cfg.clipboard_disabled = cfg->clipboard_disabled;
    e->cfg.monitor = cfg->monitor;
    e->cfg.no_dxgi = cfg->no_dxgi;
    e->cfg.debug = cfg->debug;
    e->cfg.log_fn = cfg->log_fn ? early_log : nullptr;
    e->cfg.log_ctx = e;
    e->line_count = 0;
    e->passed_on = 0;
    e->result = -1;
    e->handshake_done = plat_event_new(0);
    e->started_at = plat_tick_ms();
    e->released = 0;
    s->cfg = &e->cfg;
}

void early_capture_main(void *arg) {
    early_capture *e = static_cast<early_capture *>(arg);
    vnc_session *s = e->s;
    prepare_wait();
    e->result = vnc_capture_init(&s->capture, s->current_monitor, e->cfg.no_dxgi, e->cfg.log_fn, e->cfg.log_ctx);
    if (e->result != 0) return;
    vnc_hold_first_frame(s);
    // Without a pool the session thread encodes every piece.
    vnc_pool_start(s, vnc_pool_default_threads());
    vnc_encode_first_update(s);
}

// The thread's body: the capture, then, when the handshake takes too long,
// its release. What a capture keeps for the next one when it is freed (the
// picture, the pool's buffers) stays kept as after any session, and makes
// the capture after the handshake quick.
void early_capture_thread(void *arg) {
    early_capture *e = static_cast<early_capture *>(arg);
    early_capture_main(e);
    if (e->result != 0 || !e->handshake_done) return;
    uint64_t waited = plat_tick_ms() - e->started_at;
    unsigned left = waited < kEarlyHoldMs ? static_cast<unsigned>(kEarlyHoldMs - waited) : 0;
    if (plat_event_wait(e->handshake_done, left)) return;
    vnc_session *s = e->s;
    vnc_pool_stop(s);
    vnc_capture_free(&s->capture);
    // The capture made after the handshake writes its own lines.
    e->line_count = 0;
    e->result = -1;
    e->released = 1;
}

} // namespace

extern "C" void vnc_prepare(int32_t monitor, int32_t no_dxgi) {
    std::lock_guard<std::mutex> lock(g_prepare_lock);
    if (g_prepare) {
        if (!plat_thread_join_timeout(g_prepare, 0)) return;  // still running
        g_prepare = nullptr;
    }
    prepare_args *a = new (std::nothrow) prepare_args{monitor, no_dxgi};
    if (!a) return;
    g_prepare = plat_thread_start(prepare_main, a);
    if (!g_prepare) delete a;
}

extern "C" void vnc_release(void) {
    prepare_wait();
    vnc_pool_release();
    plat_dup_release();
    plat_screen_shutdown();
}

extern "C" int vnc_serve(vxl_socket sock, const vnc_session_cfg *cfg) {
    vnc_session *s = new (std::nothrow) vnc_session();
    if (!s) return -1;
    s->socket = sock;
    s->cfg = cfg;
    s->pf = kVncServerFormat;
    s->current_monitor = cfg->monitor;
    // The capture, its first frame and the encoding threads are made while
    // the viewer goes through the handshake, which takes a few round trips;
    // when no thread can be started for that, after it.
    early_capture early{};
    early_capture_init(&early, s);
    plat_thread *capturing = plat_thread_start(early_capture_thread, &early);
    int rc = handshake(sock, cfg);
    uint8_t shared;
    if (rc == 0 && vxl_recv_all(sock, &shared, 1) != 0) rc = -1;  // the shared flag is ignored
    if (early.handshake_done) plat_event_set(early.handshake_done);
    if (capturing) plat_thread_join(capturing);
    if (early.handshake_done) plat_event_free(early.handshake_done);
    if (rc == 0 && (!capturing || early.released)) early_capture_main(&early);
    early_pass_on(&early, rc == 0);
    if (rc != 0 || early.result != 0) {
        if (rc == 0) vnc_log(cfg, "No se pudo crear el buffer de captura del escritorio.");
        vnc_session_free(s);
        delete s;
        return -1;
    }
    vnc_screen_layout(s);
    vnc_publish_capture(s);
    bool ok = true;
    if (!s->capture.duplicator) {
        s->prev_frame = static_cast<uint8_t *>(malloc(static_cast<size_t>(s->capture.width) * s->capture.height * 4));
        ok = s->prev_frame != nullptr;
    }
    if (!ok || vnc_encoder_alloc(s) != 0) {
        vnc_session_free(s);
        delete s;
        return -1;
    }
    // The reader and clipboard threads are started before the viewer learns
    // the framebuffer, so that its first update request does not wait for
    // them (the reader reads nothing before the viewer has the ServerInit).
    if (start_threads(s) != 0 || send_server_init(s) != 0) return session_end(s, -1);
    vnc_log(cfg, "Sesion VNC iniciada (%dx%d en %d,%d)%s.", s->capture.width, s->capture.height, s->capture.x,
            s->capture.y, cfg->view_only ? " solo lectura" : "");
    return session_end(s, vnc_update_loop(s));
}
