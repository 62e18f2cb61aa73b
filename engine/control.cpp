// The relay control connection of an engine run: connect, greet as host,
// register the assistance ID, then serve tunnel requests in 100 ms steps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "host_internal.h"
#include "platform/paths.h"
#include "platform/sock.h"
#include "vnc.h"

namespace {

const int kMaxProposals = 64;
const int64_t kPingIntervalS = 20;

// Sends one frame on the control socket; every sender holds the host lock so
// that frames of different threads never interleave.
int send_locked(vxl_socket s, int type, const void *payload, size_t len) {
    host_lock();
    int r = vxl_send_frame(s, type, payload, len);
    host_unlock();
    return r;
}

// "<application data>/vexal/host-id.txt"; the folder is created when
// missing. Without an application-data folder there is no path.
int host_id_file_path(char *out, size_t size) {
    char base[512];
    if (plat_app_data_dir(base, sizeof base) != 0 || !base[0]) return -1;
    // A path that does not fit is not used: a cut one would name another file.
    char dir[512];
    int n = snprintf(dir, sizeof dir, "%s" PLAT_PATH_SEP "vexal", base);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) return -1;
    plat_make_dirs(dir);
    n = snprintf(out, size, "%s" PLAT_PATH_SEP "host-id.txt", dir);
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return 0;
}

uint32_t read_start_variant(const char *path) {
    FILE *f = plat_fopen(path, "r");
    if (!f) return 0;
    unsigned long v = 0;
    if (fscanf(f, "%lu", &v) != 1) v = 0;
    fclose(f);
    return static_cast<uint32_t>(v);
}

void write_variant(const char *path, uint32_t variant) {
    FILE *f = plat_fopen(path, "w");
    if (!f) return;
    fprintf(f, "%lu\n", static_cast<unsigned long>(variant));
    fclose(f);
}

// Registration with up to 64 proposals; 0 when an ID was granted.
int register_id(vxl_socket s) {
    host_log(HOST_EVENT_STATUS, "Registrando ID...");
    char path[512];
    int have_path = host_id_file_path(path, sizeof path) == 0;
    uint32_t variant = have_path ? read_start_variant(path) : 0;

    uint8_t buf[VXL_FRAME_MAX_PAYLOAD];
    for (int i = 0; i < kMaxProposals; i++, variant++) {
        char code[7];
        vxl_code_from_fingerprint(g_fingerprint, variant, code);
        uint8_t payload[38];
        memcpy(payload, g_fingerprint, 32);
        memcpy(payload + 32, code, 6);
        if (send_locked(s, VXL_MSG_REGISTER, payload, sizeof payload) != 0) {
            host_log(HOST_EVENT_LOG, "Se corto la conexion al registrar el ID.");
            return -1;
        }
        uint8_t type = 0;
        size_t len = 0;
        if (vxl_recv_frame(s, &type, buf, sizeof buf, &len) != 0) {
            host_log(HOST_EVENT_LOG, "El servidor no respondio al registro del ID.");
            return -1;
        }
        if (type == VXL_MSG_REGISTERED) {
            if (len != 6) {
                host_log(HOST_EVENT_LOG, "Respuesta inesperada al registrar (tipo %u).", 7u);
                return -1;
            }
            // Under the lock: masking on other threads reads the ID.
            host_lock();
            memcpy(g_host_id, buf, 6);
            g_host_id[6] = 0;
            host_unlock();
            if (have_path) write_variant(path, variant);
            host_log(HOST_EVENT_ID, "%s", g_host_id);
            if (variant == 0)
                host_log(HOST_EVENT_LOG, "ID %s asignado.", g_host_id);
            else
                host_log(HOST_EVENT_LOG, "ID %s asignado (variante %lu: las anteriores ya estaban en uso).",
                         g_host_id, static_cast<unsigned long>(variant));
            g_registered.store(1);
            host_report_availability();
            return 0;
        }
        if (type == VXL_MSG_ID_IN_USE) {
            host_log(HOST_EVENT_LOG, "El ID %s ya esta en uso por otro equipo, probando otro...", code);
            continue;
        }
        if (type == VXL_MSG_ERROR) {
            host_log(HOST_EVENT_LOG, "El servidor rechazo el registro: %s", vxl_error_text(buf, len));
            return -1;
        }
        host_log(HOST_EVENT_LOG, "Respuesta inesperada al registrar (tipo %u).", static_cast<unsigned>(type));
        return -1;
    }
    host_log(HOST_EVENT_LOG, "No se encontro ningun ID libre tras %d intentos.", kMaxProposals);
    return -1;
}

// Loop state: the held request with its prepared tunnel record.
struct held_request {
    host_request *request = nullptr;
    host_tunnel *tunnel = nullptr;
};

void drop_held(held_request &held) {
    request_unref(held.request);
    held.request = nullptr;
    held.tunnel = nullptr;
    host_lock();
    g_request_open = 0;
    host_unlock();
}

// Starts the tunnel thread for an accepted request; 0, or -1 when it could
// not be started (the record is then unlinked again and stays the caller's).
int start_tunnel(host_tunnel *t) {
    host_lock();
    g_accepted = 1;
    t->data_socket = VXL_INVALID_SOCKET;
    t->next = g_tunnel_list;
    g_tunnel_list = t;
    g_active_tunnels.fetch_add(1);
    host_thread_entry *e = new (std::nothrow) host_thread_entry;
    plat_thread *th = e ? plat_thread_start(host_tunnel_main, t) : nullptr;
    if (!th) {
        delete e;
        g_tunnel_list = t->next;
        g_active_tunnels.fetch_sub(1);
        host_unlock();
        return -1;
    }
    e->thread = th;
    e->next = g_tunnel_threads;
    g_tunnel_threads = e;
    // The record belongs to the tunnel thread now, which may already have
    // finished and freed it.
    const uint32_t tunnel_id = t->tunnel_id;
    host_unlock();
    host_log(HOST_EVENT_LOG, "Conexion %u aceptada.", tunnel_id);
    return 0;
}

void reject_payload(const host_tunnel *t, uint8_t out[20]) {
    host_put_be32(out, t->tunnel_id);
    memcpy(out + 4, t->ticket, 16);
}

// Carries out the outcome of a held request that is no longer pending.
// 0 to go on, -1 when the refusal could not be sent (the connection is gone).
int carry_out(vxl_socket s, held_request &held, int32_t state) {
    host_tunnel *t = held.tunnel;
    int started = 0;
    if (state == REQUEST_ACCEPTED && !host_is_stopped() && host_tick_ms() < g_host_deadline)
        started = start_tunnel(t) == 0;
    if (!started) {
        uint8_t payload[20];
        reject_payload(t, payload);
        int r = send_locked(s, VXL_MSG_TUNNEL_REJECT, payload, sizeof payload);
        host_log(HOST_EVENT_LOG, "Conexion %u rechazada (sin aceptacion vigente).", t->tunnel_id);
        free(t);
        held.tunnel = nullptr;
        if (r != 0) {
            drop_held(held);
            g_registered.store(0);
            return -1;
        }
    }
    drop_held(held);
    if (g_registered.load() == 1) host_report_availability();
    return 0;
}

void handle_tunnel_request(vxl_socket s, held_request &held, const uint8_t *payload) {
    if (held.request || host_is_stopped() || host_tick_ms() >= g_host_deadline) {
        send_locked(s, VXL_MSG_TUNNEL_REJECT, payload, 20);
        host_log(HOST_EVENT_LOG, "Solicitud rechazada: hay una decision pendiente o vencio la disponibilidad.");
        return;
    }
    uint32_t id = host_be32(payload);
    host_tunnel *t = static_cast<host_tunnel *>(calloc(1, sizeof(host_tunnel)));
    host_request *r = t ? request_new(id) : nullptr;
    if (!t || !r) {
        free(t);
        send_locked(s, VXL_MSG_TUNNEL_REJECT, payload, 20);
        return;
    }
    t->tunnel_id = id;
    t->data_socket = VXL_INVALID_SOCKET;
    host_lock();
    g_request_open = 1;
    t->view_only = g_allow_control == 0;
    t->clipboard_blocked = g_allow_clipboard == 0;
    host_unlock();
    if (g_host_deadline < r->deadline) r->deadline = g_host_deadline;
    memcpy(t->ticket, payload + 4, 16);

    request_ref(r);
    host_lock();
    if (g_pending_request) {
        request_cancel(g_pending_request);
        request_unref(g_pending_request);
    }
    g_pending_request = r;
    host_unlock();
    held.request = r;
    held.tunnel = t;
    host_log(HOST_EVENT_LOG, "Conexion %u pendiente: aceptar en 60 segundos o se rechazara.", id);
    // While the user decides, the screen picture of a session is made ready.
    vnc_prepare(g_monitor.load(), g_host_cfg.vnc_no_dxgi);
}

void dispatch(vxl_socket s, held_request &held, uint8_t type, const uint8_t *buf, size_t len) {
    switch (type) {
    case VXL_MSG_ERROR:
        host_log(HOST_EVENT_LOG, "Mensaje del servidor: %s", vxl_error_text(buf, len));
        break;
    case VXL_MSG_TUNNEL_REQUEST:
        if (len == 20) handle_tunnel_request(s, held, buf);
        break;
    case VXL_MSG_PEER:
        if (len == 1)
            host_log(HOST_EVENT_LOG, "%s",
                     buf[0] ? "El otro equipo se ha unido a tu sesion." : "El otro equipo se ha desconectado.");
        break;
    case VXL_MSG_TUNNEL_CANCEL:
        if (len == 4 && held.request && host_be32(buf) == held.request->tunnel_id) request_cancel(held.request);
        break;
    default:
        break;
    }
}

// Sends a ping when 20 s have passed since the last one; -1 when it failed.
int ping_rule(vxl_socket s, int64_t &last_ping) {
    int64_t now = host_time_s();
    if (now - last_ping < kPingIntervalS) return 0;
    if (send_locked(s, VXL_MSG_PING, nullptr, 0) != 0) return -1;
    last_ping = now;
    return 0;
}

// A stop shuts the control socket down, so a receive that fails after it is
// the stop taking effect, not a lost relay: the stop is logged instead, once
// the loop is left.
void log_lost_relay() {
    if (!host_is_stopped()) host_log(HOST_EVENT_LOG, "Se perdio la conexion con el servidor.");
}

// The service loop; returns when the connection is to be closed, with why.
host_run_end serve(vxl_socket s) {
    held_request held;
    int64_t last_ping = host_time_s();
    uint8_t buf[VXL_FRAME_MAX_PAYLOAD];
    bool window_over = false;
    for (;;) {
        host_reap_tunnel_threads();
        int stopped = host_is_stopped();
        int past_deadline = host_tick_ms() >= g_host_deadline;
        if ((stopped || past_deadline) && held.request) request_cancel(held.request);
        if (stopped) break;
        if (past_deadline && g_active_tunnels.load() == 0) {
            window_over = true;
            break;
        }
        if (held.request) {
            int32_t state = request_poll(held.request);
            if (state != REQUEST_PENDING && carry_out(s, held, state) != 0) break;
        }

        plat_sock_wait_entry wait = {};
        wait.sock = static_cast<plat_socket>(s);
        wait.want_read = 1;
        int w = plat_sock_wait(&wait, 1, 100);
        if (w < 0) break;
        if (w == 0) {
            if (ping_rule(s, last_ping) != 0) break;
            continue;
        }
        uint8_t type = 0;
        size_t len = 0;
        int r = vxl_recv_frame(s, &type, buf, sizeof buf, &len);
        if (r == -2) {
            if (ping_rule(s, last_ping) != 0) {
                log_lost_relay();
                break;
            }
            continue;
        }
        if (r != 0) {
            log_lost_relay();
            break;
        }
        dispatch(s, held, type, buf, len);
    }
    // A stop is the user's own doing; otherwise the window is over or the
    // relay is gone, which the run reports once its tunnels have ended.
    host_run_end end = window_over ? HOST_RUN_WINDOW_OVER : HOST_RUN_RELAY_LOST;
    if (host_is_stopped()) {
        host_log(HOST_EVENT_LOG, "Conexion con el servidor cerrada al detener el servicio.");
        end = HOST_RUN_REPORTED;
    }

    if (held.request) {
        request_cancel(held.request);
        request_unref(held.request);
        free(held.tunnel);
        held.request = nullptr;
        held.tunnel = nullptr;
    }
    host_lock();
    g_request_open = 0;
    host_unlock();
    g_registered.store(0);
    return end;
}

} // namespace

host_run_end host_control_main(void) {
    char err[256] = "";
    host_run_end end = HOST_RUN_REPORTED;
    host_log(HOST_EVENT_STATUS, "Conectando con %s:%d...", g_host_cfg.server, g_host_cfg.port);
    vxl_socket s = vxl_client_connect(&g_host_cfg, err, sizeof err);
    if (s == VXL_INVALID_SOCKET) {
        int code = vxl_last_error();
        host_log(HOST_EVENT_STATUS, "%s", err[0] ? err : "Sin conexion con el servidor");
        // Without a socket error (the TLS handshake or the certificate failed)
        // the library's text is the detail.
        host_log(HOST_EVENT_LOG, "No se pudo conectar a %s:%d (%s).", g_host_cfg.server, g_host_cfg.port,
                 code != 0 || !err[0] ? vxl_error_str(static_cast<unsigned>(code)) : err);
        return HOST_RUN_REPORTED;
    }
    host_lock();
    g_control_socket = s;
    host_unlock();

    if (!host_is_stopped() && host_tick_ms() < g_host_deadline) {
        vxl_set_recv_timeout(s, 15000);
        vxl_set_send_timeout(s, 2000);
        host_log(HOST_EVENT_STATUS, "Autenticando...");
        if (vxl_client_handshake(s, VXL_ROLE_HOST, g_host_cfg.psk, err, sizeof err) != 0) {
            host_log(HOST_EVENT_STATUS, "Error de autenticacion");
            host_log(HOST_EVENT_LOG, "%s", err);
        } else if (register_id(s) != 0) {
            host_log(HOST_EVENT_STATUS, "No se pudo obtener un ID");
        } else {
            vxl_set_recv_timeout(s, 5000);
            end = serve(s);
        }
    }

    host_lock();
    if (g_control_socket == s) g_control_socket = VXL_INVALID_SOCKET;
    vxl_close_socket(s);
    host_unlock();
    return end;
}
