// The relay's side of the protocol: greeting and authentication, the host
// and connector control connections, tunnels, and the pairing of data
// channels with the byte copy between them.
//
// All shared state lives in a few maps under one lock, which is never held
// across a send: callers collect what has to go out, release the lock, and
// send through the connections (each serialises its own frames).
#include "devrelay.h"

#include "vxl.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace devrelay {

// The array order decides which index each name has. step_from_name and the per-step option slots
// rely on it. Indices outside [0, STEP_COUNT) give "?".
const char *step_name(int step) {
    static const char *const names[STEP_COUNT] = {"hello", "auth", "register", "connect", "tunnel", "bind", "ping"};
    return step >= 0 && step < STEP_COUNT ? names[step] : "?";
}

// A linear search over the step names; it returns -1 for an unknown name, which the option parser
// rejects.
int step_from_name(const std::string &name) {
    for (int i = 0; i < STEP_COUNT; ++i)
        if (name == step_name(i)) return i;
    return -1;
}

namespace {

struct Session;

// One per authenticated host control connection. lo and hi are the protocol range from its HELLO
// and are passed on to connectors in SESSION. sessions lists the joined connectors and is guarded
// by g_mu.
struct Host {
    std::shared_ptr<Conn> conn;
    std::string id;
    uint16_t lo = VXL_PROTOCOL_VERSION, hi = VXL_PROTOCOL_VERSION;
    std::vector<std::shared_ptr<Session>> sessions;
};

// One connector's join to a host. The host is cleared under g_mu by host_gone or session_gone.
struct Session {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Host> host;   // null once the host has gone
};

// A data channel that has bound a ticket and waits for the other end.
struct Waiter {
    std::shared_ptr<Conn> conn;
    bool paired = false;    // the other end arrived; its thread runs the copy
    bool done = false;      // the copy is over and both ends are finished
    int error_code = -1;    // set by others: answer with this ERROR and close
};

// Created by TUNNEL_OPEN and found by its random ticket. Both data channels BIND with the id and
// the ticket, and the first to arrive is stored in first.
struct Tunnel {
    uint32_t id = 0;
    std::string ticket;     // 16 bytes
    std::shared_ptr<Host> host;
    std::shared_ptr<Session> session;
    // The now_ms() value at creation. It is compared against pair_timeout_ms, but only while no
    // channel waits.
    uint64_t created = 0;
    int refused = -1;       // ERROR code for a BIND that arrives later
    std::shared_ptr<Waiter> first;
};

// g_mu guards g_hosts, g_tunnels, g_next_tunnel, Host::sessions, Session::host and every Waiter
// flag. g_cv wakes waiting first channels when their copy is done.
std::mutex g_mu;
std::condition_variable g_cv;
std::map<std::string, std::shared_ptr<Host>> g_hosts;       // by ID
// Entries leave on pairing, refusal, expiry, withdrawal, or when their host or session ends.
std::map<std::string, std::shared_ptr<Tunnel>> g_tunnels;   // by ticket, until paired
// Pre-incremented, so the first tunnel id is 1. Ids are assigned only to tunnels that were
// accepted.
uint32_t g_next_tunnel = 0;

// Counts the tunnels still in g_tunnels for one session, whether they are waiting or not yet
// bound.
const unsigned kMaxOpenTunnelsPerSession = 64;

enum { STEP_NORMAL, STEP_FAILED, STEP_WITHHELD };

// Big-endian helpers: be16 of {0x01, 0x02} gives 0x0102, which is 258.
uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put_be16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
void put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

bool all_digits(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

const char *role_name(int role) {
    switch (role) {
    case VXL_ROLE_HOST: return "host";
    case VXL_ROLE_VIEWER: return "connector";
    case VXL_ROLE_DATA: return "data channel";
    }
    return "?";
}

// A result of -2 from vxl_recv_frame is treated as the receive timeout expiring; every other
// non-zero result is treated as a close or a bad frame.
const char *recv_failure(int r) {
    return r == -2 ? "nothing received in time" : "connection closed or frame unreadable";
}

// Splits milliseconds into a timeval: 2500 gives {2, 500000}. Blocking receives on fd then give up
// after that time.
void set_recv_timeout(int fd, int ms) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void set_send_timeout(int fd, int ms) {
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The test options for one step: delay, withhold, or answer with an error.
int test_step(Conn &c, int step) {
    if (g_opt.delay_ms[step] > 0) {
        log_line("#%d delaying the answer to %s by %d ms", c.number(), step_name(step), g_opt.delay_ms[step]);
        sleep_ms(g_opt.delay_ms[step]);
    }
    if (g_opt.withhold[step]) {
        log_line("#%d withholding the answer to %s", c.number(), step_name(step));
        return STEP_WITHHELD;
    }
    if (g_opt.fail_code[step] >= 0) {
        log_line("#%d answering %s with ERROR %d", c.number(), step_name(step), g_opt.fail_code[step]);
        c.send_error(g_opt.fail_code[step]);
        return STEP_FAILED;
    }
    return STEP_NORMAL;
}

// Reads and drops whatever arrives until the peer closes or goes idle.
void wait_for_close(Conn &c) {
    uint64_t deadline = now_ms() + (uint64_t)g_opt.idle_timeout_ms;
    char sink[4096];
    for (;;) {
        uint64_t now = now_ms();
        if (now >= deadline) return;
        struct pollfd p = {c.fd(), POLLIN, 0};
        int r = poll(&p, 1, (int)std::min<uint64_t>(deadline - now, 1000));
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        ssize_t n = recv(c.fd(), sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

// HELLO, CHALLENGE, AUTH, AUTH_OK. Returns the role, or 0 when the
// connection is to be closed.
int greet(const std::shared_ptr<Conn> &c, uint16_t *lo, uint16_t *hi) {
    int n = c->number();
    set_recv_timeout(c->fd(), g_opt.handshake_timeout_ms);
    uint8_t type = 0;
    uint8_t buf[VXL_FRAME_MAX_PAYLOAD];
    size_t len = 0;
    int r = vxl_recv_frame(c->fd(), &type, buf, sizeof buf, &len);
    if (r != 0) {
        // A failed receive is not logged when the connection's tls_failed flag is set.
        if (!*c->tls_failed) log_line("#%d no HELLO (%s); closed", n, recv_failure(r));
        return 0;
    }
    if (type != VXL_MSG_HELLO) {
        log_line("#%d first frame is type %u, not HELLO; closed", n, type);
        c->send_error(VXL_ERR_PROTOCOL);
        return 0;
    }
    if (len != 10 || memcmp(buf, "VXLN", 4) != 0) {
        log_line("#%d malformed HELLO (%zu bytes); closed", n, len);
        c->send_error(VXL_ERR_PROTOCOL);
        return 0;
    }
    int version = buf[4], role = buf[5];
    *lo = be16(buf + 6);
    *hi = be16(buf + 8);
    if (version < VXL_PROTOCOL_VERSION || *lo > VXL_PROTOCOL_VERSION || *hi < VXL_PROTOCOL_VERSION || *lo > *hi) {
        log_line("#%d incompatible HELLO (version %d, protocols %u-%u); closed", n, version, *lo, *hi);
        c->send_error(VXL_ERR_PROTOCOL);
        return 0;
    }
    if (role < VXL_ROLE_HOST || role > VXL_ROLE_DATA) {
        log_line("#%d HELLO with unknown role %d; closed", n, role);
        c->send_error(VXL_ERR_PROTOCOL);
        return 0;
    }
    int s = test_step(*c, STEP_HELLO);
    if (s == STEP_FAILED) return 0;
    if (s == STEP_WITHHELD) {
        wait_for_close(*c);
        return 0;
    }

    uint8_t challenge[33];
    if (vxl_random_bytes(challenge, 32) != 0) {
        log_line("#%d no random bytes for the challenge; closed", n);
        c->send_error(VXL_ERR_SERVER);
        return 0;
    }
    // The last byte tells the client the protocol version this relay speaks.
    challenge[32] = VXL_PROTOCOL_VERSION;
    if (!c->send(VXL_MSG_CHALLENGE, challenge, sizeof challenge)) {
        log_line("#%d could not send CHALLENGE; closed", n);
        return 0;
    }
    r = vxl_recv_frame(c->fd(), &type, buf, sizeof buf, &len);
    if (r != 0) {
        log_line("#%d no AUTH (%s); closed", n, recv_failure(r));
        return 0;
    }
    if (type != VXL_MSG_AUTH || len != 32) {
        log_line("#%d frame type %u (%zu bytes) instead of AUTH; closed", n, type, len);
        c->send_error(VXL_ERR_AUTH);
        return 0;
    }
    uint8_t expected[32];
    vxl_compute_auth_mac(g_opt.psk.c_str(), role, challenge, expected);
    // A constant-time comparison, so response timing does not reveal how many leading bytes
    // matched.
    if (!vxl_consttime_equal(expected, buf, 32)) {
        log_line("#%d authentication failed (wrong key) as %s; closed", n, role_name(role));
        c->send_error(VXL_ERR_AUTH);
        return 0;
    }
    s = test_step(*c, STEP_AUTH);
    if (s == STEP_FAILED) return 0;
    if (s == STEP_WITHHELD) {
        wait_for_close(*c);
        return 0;
    }
    if (!c->send(VXL_MSG_AUTH_OK, nullptr, 0)) return 0;
    log_line("#%d authenticated as %s (protocols %u-%u)", n, role_name(role), *lo, *hi);
    return role;
}

// Drops tunnels that nobody bound in time. Called with g_mu held.
void purge_expired_locked() {
    uint64_t now = now_ms();
    for (auto it = g_tunnels.begin(); it != g_tunnels.end();) {
        const Tunnel &t = *it->second;
        if (!t.first && now - t.created > (uint64_t)g_opt.pair_timeout_ms) it = g_tunnels.erase(it);
        else ++it;
    }
}

// ---------------------------------------------------------------- host role

void host_reject(const std::shared_ptr<Host> &h, const uint8_t *p) {
    uint32_t id = be32(p);
    std::string ticket((const char *)p + 4, 16);
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_tunnels.find(ticket);
        if (it != g_tunnels.end() && it->second->host == h && it->second->id == id) {
            found = true;
            std::shared_ptr<Tunnel> t = it->second;
            if (t->first) {
                t->first->error_code = VXL_ERR_REFUSED;
                g_tunnels.erase(it);
            } else {
                t->refused = VXL_ERR_REFUSED;
            }
        }
    }
    if (found) log_line("#%d host %s refused tunnel %u", h->conn->number(), h->id.c_str(), id);
    else log_line("#%d TUNNEL_REJECT for unknown tunnel %u ignored", h->conn->number(), id);
}

// Removes the map entry only if it is still this host. It detaches every session, drops the host's
// tunnels and flags their waiters. The PEER_GONE errors go out after the lock is released.
void host_gone(const std::shared_ptr<Host> &h) {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_hosts.find(h->id);
        if (it != g_hosts.end() && it->second == h) g_hosts.erase(it);
        sessions.swap(h->sessions);
        for (auto &s : sessions) s->host = nullptr;
        for (auto t = g_tunnels.begin(); t != g_tunnels.end();) {
            if (t->second->host == h) {
                if (t->second->first) t->second->first->error_code = VXL_ERR_PEER_GONE;
                t = g_tunnels.erase(t);
            } else {
                ++t;
            }
        }
    }
    for (auto &s : sessions) {
        log_line("#%d host %s gone: ERROR %d to connector #%d", h->conn->number(), h->id.c_str(), VXL_ERR_PEER_GONE,
                 s->conn->number());
        s->conn->send_error(VXL_ERR_PEER_GONE);
    }
}

// Serves a host until its first receive failure or protocol error. A REGISTER is 38 bytes ending
// in a 6-digit proposal, and --grant overrides the proposal. The first in_use_first REGISTERs that
// pass the test step are answered ID_IN_USE. For example, with --in-use-first 2 the third one can
// succeed. After ID_IN_USE the host may try again; after REGISTERED, a further REGISTER is an
// unexpected frame.
void host_main(const std::shared_ptr<Conn> &c, uint16_t lo, uint16_t hi) {
    auto h = std::make_shared<Host>();
    h->conn = c;
    h->lo = lo;
    h->hi = hi;
    int n = c->number();
    int registers = 0;
    bool registered = false;
    char reason[160] = "";
    uint8_t type = 0;
    uint8_t buf[VXL_FRAME_MAX_PAYLOAD];
    size_t len = 0;
    set_recv_timeout(c->fd(), g_opt.idle_timeout_ms);
    for (;;) {
        int r = vxl_recv_frame(c->fd(), &type, buf, sizeof buf, &len);
        if (r != 0) {
            snprintf(reason, sizeof reason, "%s", r == -2 ? "idle for too long" : recv_failure(r));
            break;
        }
        if (type == VXL_MSG_PING && len == 0) {
            if (test_step(*c, STEP_PING) == STEP_NORMAL) c->send(VXL_MSG_PONG, nullptr, 0);
            continue;
        }
        if (type == VXL_MSG_REGISTER && !registered) {
            if (len != 38 || !all_digits(buf + 32, 6)) {
                snprintf(reason, sizeof reason, "malformed REGISTER (%zu bytes)", len);
                c->send_error(VXL_ERR_PROTOCOL);
                break;
            }
            // A failed or withheld REGISTER leaves the host connected, so it can try again.
            if (test_step(*c, STEP_REGISTER) != STEP_NORMAL) continue;
            ++registers;
            std::string proposal((const char *)buf + 32, 6);
            std::string id = g_opt.grant.empty() ? proposal : g_opt.grant;
            bool in_use;
            {
                std::lock_guard<std::mutex> lock(g_mu);
                // The check and the insertion happen under one lock, so two hosts proposing the
                // same ID cannot both be granted it.
                in_use = registers <= g_opt.in_use_first || g_opt.all_taken || g_opt.taken.count(id) ||
                         g_hosts.count(id);
                if (!in_use) {
                    h->id = id;
                    g_hosts[id] = h;
                }
            }
            if (in_use) {
                log_line("#%d ID %s in use", n, id.c_str());
                if (!c->send(VXL_MSG_ID_IN_USE, nullptr, 0)) break;
                continue;
            }
            registered = true;
            log_line("#%d host registered as %s (proposed %s)", n, id.c_str(), proposal.c_str());
            if (!c->send(VXL_MSG_REGISTERED, id.data(), 6)) break;
            continue;
        }
        if (registered && type == VXL_MSG_TUNNEL_REJECT && len == 20) {
            host_reject(h, buf);
            continue;
        }
        // Abuse reports are only logged.
        if (registered && type == VXL_MSG_ABUSE_REPORT && len == 20) {
            log_line("#%d abuse report from host %s for tunnel %u", n, h->id.c_str(), be32(buf));
            continue;
        }
        snprintf(reason, sizeof reason, "unexpected frame type %u (%zu bytes)%s", type, len,
                 registered ? "" : " before REGISTER");
        c->send_error(VXL_ERR_PROTOCOL);
        break;
    }
    // Only a registered host is in g_hosts or can own tunnels, so only that case needs cleanup.
    if (registered) {
        log_line("#%d host %s: %s; closed", n, h->id.c_str(), reason);
        host_gone(h);
    } else {
        log_line("#%d unregistered host: %s; closed", n, reason);
    }
}

// ----------------------------------------------------------- connector role

void session_gone(const std::shared_ptr<Session> &s) {
    std::shared_ptr<Host> host;
    std::vector<uint32_t> cancelled;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        host = s->host;
        s->host = nullptr;
        if (host) {
            auto &v = host->sessions;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (*it == s) {
                    v.erase(it);
                    break;
                }
            }
        }
        for (auto t = g_tunnels.begin(); t != g_tunnels.end();) {
            if (t->second->session == s) {
                if (t->second->refused < 0) cancelled.push_back(t->second->id);
                if (t->second->first) t->second->first->error_code = VXL_ERR_PEER_GONE;
                t = g_tunnels.erase(t);
            } else {
                ++t;
            }
        }
    }
    if (!host) return;
    for (uint32_t id : cancelled) {
        uint8_t p[4];
        put_be32(p, id);
        log_line("#%d tunnel %u withdrawn: TUNNEL_CANCEL to host %s", s->conn->number(), id, host->id.c_str());
        host->conn->send(VXL_MSG_TUNNEL_CANCEL, p, 4);
    }
    uint8_t left = 0;
    host->conn->send(VXL_MSG_PEER, &left, 1);
    log_line("#%d connector left host %s", s->conn->number(), host->id.c_str());
}

// The host is read under g_mu because host_gone may clear it at any moment. The 20-byte
// id-plus-ticket payload goes to the host first and to the connector only if that send succeeds.
// If the host cannot be reached, the tunnel is removed again and the connector gets PEER_GONE.
void open_tunnel(const std::shared_ptr<Conn> &c, const std::shared_ptr<Session> &s) {
    int n = c->number();
    std::shared_ptr<Host> host;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        host = s ? s->host : nullptr;
    }
    if (!s) {
        log_line("#%d TUNNEL_OPEN without a session: ERROR %d", n, VXL_ERR_NO_HOST);
        c->send_error(VXL_ERR_NO_HOST);
        return;
    }
    if (!host) {
        log_line("#%d TUNNEL_OPEN after the host left: ERROR %d", n, VXL_ERR_PEER_GONE);
        c->send_error(VXL_ERR_PEER_GONE);
        return;
    }
    if (test_step(*c, STEP_TUNNEL) != STEP_NORMAL) return;

    auto t = std::make_shared<Tunnel>();
    uint8_t ticket[16];
    if (vxl_random_bytes(ticket, 16) != 0) {
        c->send_error(VXL_ERR_SERVER);
        return;
    }
    t->ticket.assign((const char *)ticket, 16);
    t->host = host;
    t->session = s;
    t->created = now_ms();
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // Expired tunnels are purged before counting, so stale tickets do not hold the per-session
        // limit at 64.
        purge_expired_locked();
        unsigned open = 0;
        for (auto &e : g_tunnels)
            if (e.second->session == s) ++open;
        if (open >= kMaxOpenTunnelsPerSession) {
            full = true;
        } else {
            t->id = ++g_next_tunnel;
            g_tunnels[t->ticket] = t;
        }
    }
    if (full) {
        log_line("#%d too many open tunnels: ERROR %d", n, VXL_ERR_BUSY);
        c->send_error(VXL_ERR_BUSY);
        return;
    }
    uint8_t p[20];
    put_be32(p, t->id);
    memcpy(p + 4, ticket, 16);
    if (!host->conn->send(VXL_MSG_TUNNEL_REQUEST, p, 20)) {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            auto it = g_tunnels.find(t->ticket);
            if (it != g_tunnels.end() && it->second == t) g_tunnels.erase(it);
        }
        log_line("#%d host %s unreachable: ERROR %d", n, host->id.c_str(), VXL_ERR_PEER_GONE);
        c->send_error(VXL_ERR_PEER_GONE);
        return;
    }
    c->send(VXL_MSG_TUNNEL_GRANT, p, 20);
    log_line("#%d tunnel %u granted; request sent to host %s", n, t->id, host->id.c_str());
}

// Serves a connector until its first receive failure or protocol error. One CONNECT to a 6-digit
// ID makes a session per connection. The 22-byte SESSION reply is 16 random bytes, or zeros if
// randomness fails, then our version and the host's lo and hi. The host is then sent PEER with 1.
void viewer_main(const std::shared_ptr<Conn> &c) {
    int n = c->number();
    std::shared_ptr<Session> s;
    char reason[160] = "";
    uint8_t type = 0;
    uint8_t buf[VXL_FRAME_MAX_PAYLOAD];
    size_t len = 0;
    set_recv_timeout(c->fd(), g_opt.idle_timeout_ms);
    for (;;) {
        int r = vxl_recv_frame(c->fd(), &type, buf, sizeof buf, &len);
        if (r != 0) {
            snprintf(reason, sizeof reason, "%s", r == -2 ? "idle for too long" : recv_failure(r));
            break;
        }
        if (type == VXL_MSG_PING && len == 0) {
            if (test_step(*c, STEP_PING) == STEP_NORMAL) c->send(VXL_MSG_PONG, nullptr, 0);
            continue;
        }
        if (type == VXL_MSG_CONNECT) {
            if (s) {
                log_line("#%d second CONNECT: ERROR %d", n, VXL_ERR_SESSION_ACTIVE);
                c->send_error(VXL_ERR_SESSION_ACTIVE);
                continue;
            }
            if (test_step(*c, STEP_CONNECT) != STEP_NORMAL) continue;
            // A payload that is not exactly six digits leaves id empty, which skips the lookup and
            // is answered NO_HOST.
            std::string id = len == 6 && all_digits(buf, 6) ? std::string((const char *)buf, 6) : std::string();
            std::shared_ptr<Host> host;
            {
                std::lock_guard<std::mutex> lock(g_mu);
                auto it = id.empty() ? g_hosts.end() : g_hosts.find(id);
                if (it != g_hosts.end()) {
                    host = it->second;
                    s = std::make_shared<Session>();
                    s->conn = c;
                    s->host = host;
                    host->sessions.push_back(s);
                }
            }
            if (!host) {
                if (id.empty()) log_line("#%d CONNECT with a malformed ID (%zu bytes): ERROR %d", n, len, VXL_ERR_NO_HOST);
                else log_line("#%d CONNECT to unknown ID %s: ERROR %d", n, id.c_str(), VXL_ERR_NO_HOST);
                c->send_error(VXL_ERR_NO_HOST);
                continue;
            }
            uint8_t reply[22];
            if (vxl_random_bytes(reply, 16) != 0) memset(reply, 0, 16);
            put_be16(reply + 16, VXL_PROTOCOL_VERSION);
            put_be16(reply + 18, host->lo);
            put_be16(reply + 20, host->hi);
            if (!c->send(VXL_MSG_SESSION, reply, sizeof reply)) {
                snprintf(reason, sizeof reason, "could not send SESSION");
                break;
            }
            uint8_t joined = 1;
            host->conn->send(VXL_MSG_PEER, &joined, 1);
            log_line("#%d connector joined host %s (#%d)", n, id.c_str(), host->conn->number());
            continue;
        }
        if (type == VXL_MSG_TUNNEL_OPEN && len == 0) {
            open_tunnel(c, s);
            continue;
        }
        snprintf(reason, sizeof reason, "unexpected frame type %u (%zu bytes)", type, len);
        c->send_error(VXL_ERR_PROTOCOL);
        break;
    }
    log_line("#%d connector: %s; closed", n, reason);
    // Cleanup runs however the loop ended, so the host always hears that the connector left.
    if (s) session_gone(s);
}

// ---------------------------------------------------------------- data role

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Copies bytes both ways until one side ends; what was read from the side
// that ended is delivered to the other before the copy stops. Returns the
// index (0 = a, 1 = b) of the side that ended first.
int copy_both_ways(Conn &a, Conn &b, uint64_t moved[2]) {
    static const size_t kBuf = 65536;
    struct Dir {
        int from, to;
        std::unique_ptr<char[]> buf;
        size_t off = 0, len = 0;
        bool ended = false;
    } dirs[2];
    dirs[0].from = a.fd();
    dirs[0].to = b.fd();
    dirs[1].from = b.fd();
    dirs[1].to = a.fd();
    for (auto &d : dirs) d.buf.reset(new char[kBuf]);
    set_nonblocking(a.fd());
    set_nonblocking(b.fd());
    moved[0] = moved[1] = 0;
    for (;;) {
        bool progress = false;
        for (int i = 0; i < 2; ++i) {
            Dir &d = dirs[i];
            if (!d.ended && d.len == 0) {
                ssize_t r = recv(d.from, d.buf.get(), kBuf, MSG_DONTWAIT);
                if (r > 0) {
                    d.off = 0;
                    d.len = (size_t)r;
                    progress = true;
                } else if (!(r < 0 && (errno == EAGAIN || errno == EINTR))) {
                    d.ended = true;
                }
            }
            if (d.len > 0) {
                ssize_t w = send(d.to, d.buf.get() + d.off, d.len, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (w > 0) {
                    d.off += (size_t)w;
                    d.len -= (size_t)w;
                    moved[i] += (uint64_t)w;
                    progress = true;
                } else if (!(w < 0 && (errno == EAGAIN || errno == EINTR))) {
                    return 1 - i;   // the receiving side is gone
                }
            }
            if (d.ended && d.len == 0) return i;
        }
        if (progress) continue;
        struct pollfd p[2];
        // a is watched for reading when direction 0 wants data, and for writing when direction 1
        // holds bytes bound for a; b is watched the other way round.
        p[0] = {a.fd(), (short)((!dirs[0].ended && dirs[0].len == 0 ? POLLIN : 0) | (dirs[1].len ? POLLOUT : 0)), 0};
        p[1] = {b.fd(), (short)((!dirs[1].ended && dirs[1].len == 0 ? POLLIN : 0) | (dirs[0].len ? POLLOUT : 0)), 0};
        if (poll(p, 2, 1000) < 0 && errno != EINTR) return 0;
    }
}

// Withdraws a tunnel whose waiting channel left or timed out.
void withdraw_locked(const std::shared_ptr<Tunnel> &t, std::shared_ptr<Host> *cancel_to) {
    auto it = g_tunnels.find(t->ticket);
    if (it != g_tunnels.end() && it->second == t) {
        g_tunnels.erase(it);
        if (t->session && t->session->host == t->host) *cancel_to = t->host;
    }
}

// The first channel of a ticket waits here for the second, for an error
// from elsewhere (refusal, host gone), for its own end, or for the timeout.
void wait_for_pair(const std::shared_ptr<Waiter> &me, const std::shared_ptr<Tunnel> &t) {
    Conn &c = *me->conn;
    int n = c.number();
    uint64_t deadline = now_ms() + (uint64_t)g_opt.pair_timeout_ms;
    log_line("#%d data channel for tunnel %u waits for its other end", n, t->id);
    for (;;) {
        int code = -1;
        std::shared_ptr<Host> cancel_to;
        const char *why = nullptr;
        {
            std::unique_lock<std::mutex> lock(g_mu);
            if (me->paired) {
                g_cv.wait(lock, [&] { return me->done; });
                return;
            }
            if (me->error_code >= 0) {
                code = me->error_code;
                why = "answered";
            } else if (now_ms() >= deadline) {
                withdraw_locked(t, &cancel_to);
                code = VXL_ERR_TICKET;
                why = "not paired in time";
            }
        }
        if (code < 0) {
            struct pollfd p = {c.fd(), POLLIN, 0};
            int r = poll(&p, 1, 100);
            if (r > 0) {
                std::unique_lock<std::mutex> lock(g_mu);
                if (me->paired) continue;   // the bytes belong to the copy that now runs
                withdraw_locked(t, &cancel_to);
                why = "left before pairing";
            } else {
                continue;
            }
        }
        log_line("#%d data channel for tunnel %u %s%s", n, t->id, why,
                 code >= 0 ? (" with ERROR " + std::to_string(code)).c_str() : "");
        if (code >= 0) c.send_error(code);
        if (cancel_to) {
            uint8_t p[4];
            put_be32(p, t->id);
            log_line("#%d tunnel %u withdrawn: TUNNEL_CANCEL to host %s", n, t->id, cancel_to->id.c_str());
            cancel_to->conn->send(VXL_MSG_TUNNEL_CANCEL, p, 4);
        }
        return;
    }
}

// The BIND must arrive within the handshake timeout that greet left on the descriptor. It is 20
// bytes: a 4-byte id and a 16-byte ticket, and both must match one tunnel. The first valid BIND
// waits in wait_for_pair, and the second pairs and runs the copy on this thread.
void data_main(const std::shared_ptr<Conn> &c) {
    int n = c->number();
    uint8_t type = 0;
    uint8_t buf[VXL_FRAME_MAX_PAYLOAD];
    size_t len = 0;
    int r = vxl_recv_frame(c->fd(), &type, buf, sizeof buf, &len);
    if (r != 0) {
        log_line("#%d data channel: no BIND (%s); closed", n, recv_failure(r));
        return;
    }
    if (type != VXL_MSG_BIND) {
        log_line("#%d data channel: frame type %u instead of BIND; closed", n, type);
        c->send_error(VXL_ERR_PROTOCOL);
        return;
    }
    if (len != 20) {
        log_line("#%d data channel: BIND of %zu bytes: ERROR %d; closed", n, len, VXL_ERR_TICKET);
        c->send_error(VXL_ERR_TICKET);
        return;
    }
    int s = test_step(*c, STEP_BIND);
    if (s == STEP_FAILED) return;
    if (s == STEP_WITHHELD) {
        wait_for_close(*c);
        return;
    }
    uint32_t id = be32(buf);
    std::string ticket((const char *)buf + 4, 16);
    auto me = std::make_shared<Waiter>();
    me->conn = c;
    std::shared_ptr<Waiter> other;
    std::shared_ptr<Tunnel> t;
    int code = -1;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_tunnels.find(ticket);
        if (it == g_tunnels.end() || it->second->id != id) {
            code = VXL_ERR_TICKET;
        } else {
            t = it->second;
            // The same expiry rule as purge_expired_locked, applied here too because no purge may
            // have run since the tunnel was created.
            if (!t->first && now_ms() - t->created > (uint64_t)g_opt.pair_timeout_ms) {
                code = VXL_ERR_TICKET;
                g_tunnels.erase(it);
            } else if (t->refused >= 0) {
                code = t->refused;
                g_tunnels.erase(it);
            } else if (!t->first) {
                t->first = me;
            } else {
                // The tunnel is removed at pairing, so a third BIND with the same ticket gets
                // ERROR TICKET.
                other = t->first;
                other->paired = true;
                g_tunnels.erase(it);
            }
        }
    }
    if (code >= 0) {
        if (code == VXL_ERR_TICKET) log_line("#%d BIND for an unknown or expired ticket (tunnel %u): ERROR %d", n, id, code);
        else log_line("#%d BIND for refused tunnel %u: ERROR %d", n, id, code);
        c->send_error(code);
        return;
    }
    if (!other) {
        wait_for_pair(me, t);
        return;
    }
    Conn &o = *other->conn;
    log_line("#%d data channel paired with #%d for tunnel %u", n, o.number(), id);
    // The waiting channel is told BOUND first. It becomes side a of the copy, so moved[0] is its
    // byte count.
    if (o.send(VXL_MSG_BOUND, nullptr, 0) && c->send(VXL_MSG_BOUND, nullptr, 0)) {
        uint64_t moved[2];
        int ended = copy_both_ways(o, *c, moved);
        log_line("#%d tunnel %u ended by #%d: %llu bytes from #%d, %llu bytes from #%d", n, id,
                 ended == 0 ? o.number() : n, (unsigned long long)moved[0], o.number(),
                 (unsigned long long)moved[1], n);
        // The side that ended first has nothing left to say; finish it
        // first, so the other side's drain is the only wait.
        if (ended == 0) {
            o.finish();
            c->finish();
        } else {
            c->finish();
            o.finish();
        }
    } else {
        log_line("#%d tunnel %u: BOUND could not be sent", n, id);
        o.finish();
        c->finish();
    }
    // done is set under g_mu so the waiter's predicate cannot miss it. The notify lets the
    // waiter's thread return and end its own connection.
    std::lock_guard<std::mutex> lock(g_mu);
    other->done = true;
    g_cv.notify_all();
}

} // namespace

// Every send on the connection gets a 5 s timeout. The role from greet picks the handler, and 0
// means greet has already refused the connection.
void serve_connection(std::shared_ptr<Conn> c) {
    set_send_timeout(c->fd(), 5000);
    uint16_t lo = 0, hi = 0;
    switch (greet(c, &lo, &hi)) {
    case VXL_ROLE_HOST: host_main(c, lo, hi); break;
    case VXL_ROLE_VIEWER: viewer_main(c); break;
    case VXL_ROLE_DATA: data_main(c); break;
    default: break;
    }
    c->finish();
}

// Sends only the busy error and reads nothing from the peer. The 2 s send timeout limits how long
// a stalled peer can hold one of the refusal slots.
void refuse_busy(std::shared_ptr<Conn> c) {
    set_send_timeout(c->fd(), 2000);
    c->send_error(VXL_ERR_BUSY);
    c->finish();
}

} // namespace devrelay
