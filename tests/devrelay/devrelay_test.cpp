// vexal-devrelay against the relay library's client side over loopback,
// plain and TLS: registration, sessions, tunnels, data channels and the
// byte copy, the failure paths, the test options, and bad input.
#include "devrelay_fixture.h"

#include "vxl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using vexal::test::DevRelay;
using vexal::test::DevRelayOptions;

namespace {

using Clock = std::chrono::steady_clock;

// Move-only owner of one vxl_socket that closes it on destruction or reset(). Declaring the move
// constructor deletes the implicit copy, so two Socket objects never hold the same handle.
class Socket {
public:
    Socket() = default;
    explicit Socket(vxl_socket s) : s_(s) {}
    ~Socket() { reset(); }
    // Takes the handle through release(), which leaves the source invalid so that its destructor
    // closes nothing.
    Socket(Socket &&o) noexcept : s_(o.release()) {}
    Socket &operator=(Socket &&o) noexcept {
        // The self-move guard matters: without it, reset() would close the socket and release()
        // would then hand back the already-invalid value, losing the connection.
        if (this != &o) {
            reset();
            s_ = o.release();
        }
        return *this;
    }
    vxl_socket get() const { return s_; }
    bool valid() const { return s_ != VXL_INVALID_SOCKET; }
    // Gives up ownership without closing. The caller must close the returned handle.
    vxl_socket release() {
        vxl_socket s = s_;
        s_ = VXL_INVALID_SOCKET;
        return s;
    }
    // Closes only a valid handle, then marks the object invalid, so a second reset() or the
    // destructor never closes the same handle twice.
    void reset() {
        if (s_ != VXL_INVALID_SOCKET) vxl_close_socket(s_);
        s_ = VXL_INVALID_SOCKET;
    }

private:
    vxl_socket s_ = VXL_INVALID_SOCKET;
};

// Result of one frame read. rc defaults to -1, so a default-built Frame{} (returned when a send
// fails or a deadline passes) reads as a failure. The payload is filled only when rc is 0.
struct Frame {
    int rc = -1;
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    // Reads the first payload byte, which the tests compare with the VXL_ERR_* codes of ERROR
    // frames. An empty payload, including a failed read, yields 0.
    uint8_t code() const { return payload.empty() ? 0 : payload[0]; }
};

// Sets the socket's receive timeout before every read, so each call waits at most timeout_ms. The
// stack buffer is sized to the largest payload a frame can carry, so any valid frame fits.
Frame recv_frame(vxl_socket s, int timeout_ms = 5000) {
    vxl_set_recv_timeout(s, timeout_ms);
    Frame f;
    uint8_t buf[VXL_FRAME_MAX_PAYLOAD];
    size_t n = 0;
    f.rc = vxl_recv_frame(s, &f.type, buf, sizeof buf, &n);
    if (f.rc == 0) f.payload.assign(buf, buf + n);
    return f;
}

// Receives frames until one of the wanted type arrives (others, such as
// PEER notices, are skipped).
Frame recv_type(vxl_socket s, uint8_t type, int timeout_ms = 5000) {
    // The deadline is fixed once before the loop, so skipped frames eat into the same budget. With
    // 5000 ms and a PEER notice after 1200 ms, the next read gets about 3800 ms.
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // Once the budget is spent, this returns Frame{} (rc -1), which no expected type matches.
        if (left <= 0) return Frame{};
        Frame f = recv_frame(s, left);
        // A failed read also returns at once, so the caller sees the error rc instead of looping
        // on a dead socket.
        if (f.rc != 0 || f.type == type) return f;
    }
}

// Decodes four bytes as a big-endian 32-bit value. For example, 00 00 01 02 gives 258.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// A connection through the library, greeted and authenticated in a role.
Socket open_role(const vxl_client_cfg &cfg, int role, std::string *msg) {
    // Starts empty so that a connect failure that writes no text can be told apart and reported as
    // "no connection".
    char m[256] = "";
    vxl_socket s = vxl_client_connect(&cfg, m, sizeof m);
    if (s == VXL_INVALID_SOCKET) {
        *msg = m[0] ? m : "no connection";
        return Socket();
    }
    Socket sock(s);
    // The timeout is set before the handshake so that its reads are bounded. The withhold test
    // shows the handshake ending with -1 on such a timeout.
    vxl_set_recv_timeout(s, 5000);
    // On failure, the local sock closes s when it goes out of scope, and msg carries the library's
    // text (kTextAuth for a wrong key).
    if (vxl_client_handshake(s, role, cfg.psk, m, sizeof m) != 0) {
        *msg = m;
        return Socket();
    }
    // Cleared on success so that text from an earlier call does not show up in a later assertion
    // message.
    msg->clear();
    return sock;
}

// A plain TCP connection with no greeting, for raw bytes.
Socket open_raw(int port) {
    // The connection uses no TLS and sends no HELLO. On a TLS relay, whatever the test writes
    // arrives where the TLS handshake is expected.
    Socket s(vxl_connect("127.0.0.1", (unsigned)port, 2000));
    if (s.valid()) vxl_set_recv_timeout(s.get(), 5000);
    return s;
}

// Builds a 38-byte REGISTER payload: 32 bytes of 0xA5 and then the proposal at offset 32. Exactly
// six bytes of proposal are copied, so it must have at least six characters. Returns the single
// reply, or Frame{} if the send fails.
Frame send_register(vxl_socket s, const std::string &proposal) {
    uint8_t p[38];
    memset(p, 0xA5, 32);
    memcpy(p + 32, proposal.data(), 6);
    if (vxl_send_frame(s, VXL_MSG_REGISTER, p, sizeof p) != 0) return Frame{};
    return recv_frame(s);
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in void functions.
// Callers must check valid() themselves. The echo check assumes the relay grants the proposed ID
// unchanged.
Socket register_host(const vxl_client_cfg &cfg, const std::string &id) {
    std::string msg;
    Socket s = open_role(cfg, VXL_ROLE_HOST, &msg);
    EXPECT_TRUE(s.valid()) << msg;
    if (!s.valid()) return s;
    Frame f = send_register(s.get(), id);
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(f.type, VXL_MSG_REGISTERED);
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), id);
    return s;
}

// Sends the ID bytes as given, with no terminator and no length check. Tests rely on this to send
// 5-character and non-digit IDs.
Frame send_connect(vxl_socket s, const std::string &id) {
    if (vxl_send_frame(s, VXL_MSG_CONNECT, id.data(), id.size()) != 0) return Frame{};
    return recv_frame(s);
}

// A registered host with one connector in session with it; the host's
// PEER notice has been read.
struct Session {
    Socket host, viewer;
    std::string id;
};

// Registers the host, opens a connector and sends CONNECT. It then reads the host's PEER notice
// (payload 1 on arrival; the tests expect 0 when the connector leaves), so later reads on the host
// start with the next frame. On a failed connection it returns early, and the caller's ASSERT
// stops the test.
Session open_session(const DevRelay &relay, const std::string &id = "424242") {
    Session s;
    s.id = id;
    vxl_client_cfg cfg = relay.client_cfg();
    s.host = register_host(cfg, id);
    std::string msg;
    s.viewer = open_role(cfg, VXL_ROLE_VIEWER, &msg);
    EXPECT_TRUE(s.viewer.valid()) << msg;
    if (!s.host.valid() || !s.viewer.valid()) return s;
    Frame f = send_connect(s.viewer.get(), id);
    EXPECT_EQ(f.type, VXL_MSG_SESSION);
    EXPECT_EQ(f.payload.size(), 22u);
    Frame peer = recv_frame(s.host.get());
    EXPECT_EQ(peer.type, VXL_MSG_PEER);
    EXPECT_EQ(peer.payload, std::vector<uint8_t>{1});
    return s;
}

// One tunnel grant. id and ticket are split from the 20-byte payload: a 4-byte big-endian id, then
// 16 ticket bytes. raw keeps all 20 bytes so that BIND, TUNNEL_REJECT and ABUSE_REPORT can send
// them back verbatim.
struct Grant {
    uint32_t id = 0;
    uint8_t ticket[16] = {};
    std::vector<uint8_t> raw;
};

// TUNNEL_OPEN from the connector; checks that the host's TUNNEL_REQUEST
// carries the same tunnel id and ticket as the connector's grant.
Grant open_tunnel(Session &s) {
    // Stays zeroed unless the grant has the full 20 bytes, so callers that ASSERT on raw.size()
    // stop before using an empty grant.
    Grant g;
    EXPECT_EQ(vxl_send_frame(s.viewer.get(), VXL_MSG_TUNNEL_OPEN, nullptr, 0), 0);
    Frame grant = recv_frame(s.viewer.get());
    // The host's side uses recv_type because notices may come before the request. The connector's
    // next frame must be the grant itself.
    Frame request = recv_type(s.host.get(), VXL_MSG_TUNNEL_REQUEST);
    EXPECT_EQ(grant.type, VXL_MSG_TUNNEL_GRANT);
    EXPECT_EQ(grant.payload.size(), 20u);
    EXPECT_EQ(request.type, VXL_MSG_TUNNEL_REQUEST);
    EXPECT_EQ(request.payload, grant.payload);
    if (grant.payload.size() == 20) {
        g.id = be32(grant.payload.data());
        memcpy(g.ticket, grant.payload.data() + 4, 16);
        g.raw = grant.payload;
    }
    return g;
}

// rc stays -1 when the connection fails before any bind is tried. sock keeps the data channel open
// after a successful bind, so bytes can then flow through it.
struct Bound {
    int rc = -1;
    std::string msg;
    Socket sock;
};

// Connects and binds a data channel through the library, in the background
// (the bind returns only once both ends are there).
std::future<Bound> bind_async(const vxl_client_cfg &cfg, const Grant &g) {
    // cfg and g are captured by value because the thread can outlive the caller's variables. A
    // future from std::async blocks in its destructor until the task ends, so an unread future
    // still waits for the bind to finish.
    return std::async(std::launch::async, [cfg, g] {
        Bound b;
        char m[256] = "";
        vxl_socket s = vxl_client_connect(&cfg, m, sizeof m);
        if (s == VXL_INVALID_SOCKET) {
            b.msg = m[0] ? m : "no connection";
            return b;
        }
        b.sock = Socket(s);
        b.rc = vxl_client_bind_data(s, &cfg, (int)g.id, g.ticket, m, sizeof m);
        b.msg = m;
        return b;
    });
}

// False means the bind call is still blocked. The tests use this to show that one end does not get
// BOUND before its partner arrives.
bool ready_within(std::future<Bound> &f, int ms) {
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

// Deterministic bytes from a seeded mt19937: the same n and seed always give the same vector, so
// the expected data can be rebuilt for comparison.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v) b = (uint8_t)rng();
    return v;
}

// Sends a over x and b over y at the same time and checks that each
// arrives whole on the other end.
void exchange(vxl_socket x, vxl_socket y, const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    // Both sends run on their own threads while this thread reads. If the sends ran inline, a 1
    // MiB send could fill the socket buffers with nobody reading and never return. Reading y fully
    // before x is fine, because the sender threads keep going meanwhile.
    vxl_set_recv_timeout(x, 10000);
    vxl_set_recv_timeout(y, 10000);
    std::vector<uint8_t> got_a(a.size()), got_b(b.size());
    // Written on the worker threads and read only after join. Starting at -1 means a thread that
    // never stored a result shows as a failure.
    std::atomic<int> send_x{-1}, send_y{-1};
    std::thread tx([&] { send_x = vxl_send_all(x, a.data(), a.size()); });
    std::thread ty([&] { send_y = vxl_send_all(y, b.data(), b.size()); });
    int recv_y = vxl_recv_all(y, got_a.data(), got_a.size());
    int recv_x = vxl_recv_all(x, got_b.data(), got_b.size());
    tx.join();
    ty.join();
    EXPECT_EQ(send_x, 0);
    EXPECT_EQ(send_y, 0);
    EXPECT_EQ(recv_y, 0);
    EXPECT_EQ(recv_x, 0);
    EXPECT_TRUE(got_a == a) << "bytes from the first end arrived changed";
    EXPECT_TRUE(got_b == b) << "bytes from the second end arrived changed";
}

// Many small sends (1 to 7 bytes) in both directions at once.
void exchange_small_writes(vxl_socket x, vxl_socket y, int writes) {
    // Write i sends 1 + i % 7 random bytes. On the first failed send it stops, leaving sent
    // shorter than expected so the final comparison fails.
    auto sender = [writes](vxl_socket s, uint32_t seed, std::vector<uint8_t> *sent) {
        std::mt19937 rng(seed);
        for (int i = 0; i < writes; ++i) {
            uint8_t chunk[7];
            size_t n = 1 + (size_t)(i % 7);
            for (size_t k = 0; k < n; ++k) chunk[k] = (uint8_t)rng();
            if (vxl_send_all(s, chunk, n) != 0) return;
            sent->insert(sent->end(), chunk, chunk + n);
        }
    };
    size_t total = 0;
    // Recomputes the same sizes so each reader knows the exact byte count. For 3000 writes: 428
    // full cycles of 28 bytes give 11984, and the remaining four writes add 1+2+3+4, for 11994 in
    // total.
    for (int i = 0; i < writes; ++i) total += 1 + (size_t)(i % 7);
    std::vector<uint8_t> sent_x, sent_y, got_x(total), got_y(total);
    vxl_set_recv_timeout(x, 10000);
    vxl_set_recv_timeout(y, 10000);
    // The two seeds differ, so the two directions carry different bytes and any crossing of
    // streams is detected.
    std::thread tx(sender, x, 7u, &sent_x);
    std::thread ty(sender, y, 8u, &sent_y);
    EXPECT_EQ(vxl_recv_all(y, got_y.data(), total), 0);
    EXPECT_EQ(vxl_recv_all(x, got_x.data(), total), 0);
    tx.join();
    ty.join();
    EXPECT_TRUE(got_y == sent_x);
    EXPECT_TRUE(got_x == sent_y);
}

// Reads until the peer closes; returns the bytes, or stops at the time-out.
std::vector<uint8_t> read_to_end(vxl_socket s, int timeout_ms, bool *closed) {
    vxl_set_recv_timeout(s, timeout_ms);
    std::vector<uint8_t> all;
    char buf[65536];
    *closed = false;
    for (;;) {
        // Uses the system recv directly and keeps reading until the first call returns nothing.
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            all.insert(all.end(), buf, buf + n);
            continue;
        }
        *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return all;
    }
}

// True when the relay ends the connection within the time (EOF or reset),
// after reading and dropping whatever it still sends.
bool closed_by_relay(vxl_socket s, int timeout_ms = 5000) {
    // Any data still arriving is read and discarded; only whether the relay ended the connection
    // is reported.
    bool closed = false;
    read_to_end(s, timeout_ms, &closed);
    return closed;
}

// Message texts that the client library reports, compared verbatim below. Each name follows the
// case where a test expects it: a refused tunnel, a bad or expired ticket, a host that left, a
// wrong key, and a busy relay.
const char *kTextRefused = "Conexion rechazada por el equipo remoto";
const char *kTextTicket = "Ticket de tunel invalido o expirado";
const char *kTextPeerGone = "El equipo remoto se desconecto";
const char *kTextAuth = "Autenticacion rechazada (clave incorrecta)";
const char *kTextBusy = "Servidor saturado";

// ------------------------------------------------------- the main road

class DevRelayRoad : public ::testing::TestWithParam<bool> {};

// The parameter picks plain TCP (false) or TLS (true), as the instantiation's names show. Each
// test run starts its own relay.
TEST_P(DevRelayRoad, HostAndConnectorPairAndBytesCrossBothWays) {
    DevRelay relay(GetParam());
    // On failure, the relay's log is printed with the assertion.
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();

    // The connector's server check: greeting, then PING answered by an empty PONG.
    {
        std::string msg;
        // This check connection is scoped, so it is closed before the session is built and does
        // not count as the session's connector.
        Socket check = open_role(cfg, VXL_ROLE_VIEWER, &msg);
        ASSERT_TRUE(check.valid()) << msg;
        ASSERT_EQ(vxl_send_frame(check.get(), VXL_MSG_PING, nullptr, 0), 0);
        Frame pong = recv_frame(check.get());
        EXPECT_EQ(pong.type, VXL_MSG_PONG);
        EXPECT_TRUE(pong.payload.empty());
    }

    Session s = open_session(relay, "731902");
    ASSERT_TRUE(s.host.valid() && s.viewer.valid());
    // The host's keep-alive.
    ASSERT_EQ(vxl_send_frame(s.host.get(), VXL_MSG_PING, nullptr, 0), 0);
    EXPECT_EQ(recv_frame(s.host.get()).type, VXL_MSG_PONG);

    // Tunnel 1: the connector binds first (as it does right after the grant).
    Grant g1 = open_tunnel(s);
    ASSERT_EQ(g1.raw.size(), 20u);
    auto viewer_side = bind_async(cfg, g1);
    // The connector's bind must still be blocked 300 ms later. If it returned, the relay would
    // have paired a channel with no partner.
    EXPECT_FALSE(ready_within(viewer_side, 300)) << "BOUND before the host's end was there";
    auto host_side = bind_async(cfg, g1);
    ASSERT_TRUE(ready_within(host_side, 10000));
    ASSERT_TRUE(ready_within(viewer_side, 10000));
    // get() can be called only once per future; the Bound objects now own the data-channel
    // sockets.
    Bound h = host_side.get(), v = viewer_side.get();
    ASSERT_EQ(v.rc, 0) << v.msg;
    ASSERT_EQ(h.rc, 0) << h.msg;

    // One byte each way first, then 1 MiB (1048576 bytes) each way, and then many tiny writes, all
    // over the same pair of channels.
    exchange(v.sock.get(), h.sock.get(), {'x'}, {'y'});
    exchange(v.sock.get(), h.sock.get(), pattern(1 << 20, 1), pattern(1 << 20, 2));
    exchange_small_writes(v.sock.get(), h.sock.get(), 3000);

    // Closing one end delivers everything sent before it, then the other end ends.
    std::vector<uint8_t> last = pattern(200000, 3);
    ASSERT_EQ(vxl_send_all(v.sock.get(), last.data(), last.size()), 0);
    // Closes the connector's end right after the send returns, while the bytes may still be inside
    // the relay.
    v.sock.reset();
    bool closed = false;
    // The host's end must receive all 200000 bytes and then EOF. A short tail means data was
    // dropped when the other end closed.
    std::vector<uint8_t> tail = read_to_end(h.sock.get(), 10000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(tail == last) << "received " << tail.size() << " of " << last.size() << " bytes";

    // Tunnel 2 on the same session, the host's end binding first this time.
    Grant g2 = open_tunnel(s);
    ASSERT_EQ(g2.raw.size(), 20u);
    // A second tunnel on the same session must get a new id and a new ticket.
    EXPECT_NE(g2.id, g1.id);
    EXPECT_NE(memcmp(g2.ticket, g1.ticket, 16), 0);
    auto h2f = bind_async(cfg, g2);
    // Here the host's end is the one that must still be waiting, after 200 ms.
    EXPECT_FALSE(ready_within(h2f, 200));
    auto v2f = bind_async(cfg, g2);
    ASSERT_TRUE(ready_within(v2f, 10000));
    ASSERT_TRUE(ready_within(h2f, 10000));
    Bound h2 = h2f.get(), v2 = v2f.get();
    ASSERT_EQ(h2.rc, 0) << h2.msg;
    ASSERT_EQ(v2.rc, 0) << v2.msg;
    exchange(h2.sock.get(), v2.sock.get(), pattern(70000, 4), pattern(3, 5));

    // A used ticket does not bind a third channel.
    Bound third = bind_async(cfg, g2).get();
    EXPECT_EQ(third.rc, -1);
    EXPECT_EQ(third.msg, kTextTicket);

    // The connector leaves: the host hears of it; open tunnels are unaffected.
    s.viewer.reset();
    Frame left = recv_type(s.host.get(), VXL_MSG_PEER);
    EXPECT_EQ(left.payload, std::vector<uint8_t>{0});
    exchange(h2.sock.get(), v2.sock.get(), {'a', 'b'}, {'c'});

    // The pre-shared key must never appear in the relay's log.
    EXPECT_EQ(relay.log().find(relay.psk()), std::string::npos) << "the key appears in the log";
    // Appends the full relay log only when some earlier check in this test failed.
    if (HasFailure()) ADD_FAILURE() << "relay log:\n" << relay.log();
}

TEST_P(DevRelayRoad, GarbageIsClosedAndOthersAreServed) {
    DevRelay relay(GetParam());
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();
    // This host registers first so the test can later show it was unaffected by every bad
    // connection in between.
    Socket good = register_host(cfg, "555001");
    ASSERT_TRUE(good.valid());

    // A client that sends one byte and stalls does not hold anyone up.
    Socket stalled = open_raw(relay.port());
    ASSERT_TRUE(stalled.valid());
    // One byte and then silence. stalled stays open for the whole test, so the relay keeps this
    // partial frame pending while serving everyone else.
    ASSERT_EQ(vxl_send_all(stalled.get(), "\x01", 1), 0);

    // Random bytes on the raw TCP connection (for TLS: instead of a handshake).
    {
        Socket raw = open_raw(relay.port());
        ASSERT_TRUE(raw.valid());
        std::vector<uint8_t> junk = pattern(4096, 9);
        junk[0] = 0x63;   // no valid type, no TLS record type
        vxl_send_all(raw.get(), junk.data(), junk.size());
        EXPECT_TRUE(closed_by_relay(raw.get()));
    }

    // After the greeting, through the library's connection (TLS where on).
    std::string msg;
    {
        // A header announcing more than a frame may carry.
        Socket s = open_role(cfg, VXL_ROLE_HOST, &msg);
        ASSERT_TRUE(s.valid()) << msg;
        // A 3-byte header: the REGISTER type, then a two-byte length of 0xffff.
        const uint8_t header[3] = {VXL_MSG_REGISTER, 0xff, 0xff};
        vxl_send_all(s.get(), header, 3);
        EXPECT_TRUE(closed_by_relay(s.get()));
    }
    {
        // An unknown type.
        Socket s = open_role(cfg, VXL_ROLE_HOST, &msg);
        ASSERT_TRUE(s.valid()) << msg;
        // Type 99 is sent in a frame of valid form. The relay must answer with a protocol ERROR
        // and then close.
        vxl_send_frame(s.get(), 99, "zz", 2);
        Frame f = recv_frame(s.get());
        EXPECT_EQ(f.type, VXL_MSG_ERROR);
        EXPECT_EQ(f.code(), VXL_ERR_PROTOCOL);
        EXPECT_TRUE(closed_by_relay(s.get()));
    }
    {
        // A REGISTER of the wrong length.
        Socket s = open_role(cfg, VXL_ROLE_HOST, &msg);
        ASSERT_TRUE(s.valid()) << msg;
        // Six bytes where REGISTER takes 38.
        vxl_send_frame(s.get(), VXL_MSG_REGISTER, "123456", 6);
        Frame f = recv_frame(s.get());
        EXPECT_EQ(f.type, VXL_MSG_ERROR);
        EXPECT_TRUE(closed_by_relay(s.get()));
    }
    {
        // A TUNNEL_OPEN with a payload, from a connector.
        Socket s = open_role(cfg, VXL_ROLE_VIEWER, &msg);
        ASSERT_TRUE(s.valid()) << msg;
        vxl_send_frame(s.get(), VXL_MSG_TUNNEL_OPEN, "x", 1);
        EXPECT_TRUE(closed_by_relay(s.get()));
    }
    {
        // A data channel that sends random bytes instead of BIND.
        Socket s = open_role(cfg, VXL_ROLE_DATA, &msg);
        ASSERT_TRUE(s.valid()) << msg;
        std::vector<uint8_t> junk = pattern(2000, 10);
        vxl_send_all(s.get(), junk.data(), junk.size());
        EXPECT_TRUE(closed_by_relay(s.get()));
    }

    // The registered host still works, and a connector still reaches it.
    ASSERT_EQ(vxl_send_frame(good.get(), VXL_MSG_PING, nullptr, 0), 0);
    EXPECT_EQ(recv_frame(good.get()).type, VXL_MSG_PONG);
    Socket viewer = open_role(cfg, VXL_ROLE_VIEWER, &msg);
    ASSERT_TRUE(viewer.valid()) << msg;
    EXPECT_EQ(send_connect(viewer.get(), "555001").type, VXL_MSG_SESSION);
    EXPECT_EQ(recv_type(good.get(), VXL_MSG_PEER).payload, std::vector<uint8_t>{1});
}

// Runs each DevRelayRoad test twice, named Plain and Tls after the parameter.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, DevRelayRoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Tls" : "Plain"; });

// ------------------------------------------------------------ greeting

TEST(DevRelayGreeting, ChallengeKeyAndHelloChecks) {
    // Uses a plain relay with default options throughout this test.
    DevRelay relay;
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();

    // The challenge: 32 fresh bytes and the version.
    std::vector<std::vector<uint8_t>> nonces;
    for (int i = 0; i < 2; ++i) {
        Socket s = open_raw(relay.port());
        ASSERT_TRUE(s.valid());
        // The HELLO layout is inferred from the cases below: four magic bytes, a version byte, a
        // role byte, then two 16-bit big-endian protocol numbers (lowest and highest, both 2
        // here).
        const uint8_t hello[10] = {'V', 'X', 'L', 'N', 2, VXL_ROLE_VIEWER, 0, 2, 0, 2};
        ASSERT_EQ(vxl_send_frame(s.get(), VXL_MSG_HELLO, hello, 10), 0);
        Frame c = recv_frame(s.get());
        ASSERT_EQ(c.type, VXL_MSG_CHALLENGE);
        // The CHALLENGE payload is 33 bytes: 32 nonce bytes, then the version at offset 32.
        ASSERT_EQ(c.payload.size(), 33u);
        EXPECT_EQ(c.payload[32], VXL_PROTOCOL_VERSION);
        nonces.emplace_back(c.payload.begin(), c.payload.begin() + 32);
    }
    // Two connections must get different nonces.
    EXPECT_NE(nonces[0], nonces[1]);

    // The wrong key, in every role.
    for (int role : {VXL_ROLE_HOST, VXL_ROLE_VIEWER, VXL_ROLE_DATA}) {
        // A copy of the working config with only the key changed. snprintf bounds the write to the
        // psk field's size.
        vxl_client_cfg bad = cfg;
        snprintf(bad.psk, sizeof bad.psk, "%s", "not-the-relay-key");
        std::string msg;
        Socket s = open_role(bad, role, &msg);
        EXPECT_FALSE(s.valid());
        EXPECT_EQ(msg, kTextAuth) << "role " << role;
    }

    // HELLOs the relay must not accept: ERROR 1 (protocol), then closed.
    struct Case {
        const char *what;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"protocols 3-3", {'V', 'X', 'L', 'N', 2, 1, 0, 3, 0, 3}},
        {"protocols 1-1", {'V', 'X', 'L', 'N', 2, 1, 0, 1, 0, 1}},
        {"version 1", {'V', 'X', 'L', 'N', 1, 1, 0, 2, 0, 2}},
        {"bad magic", {'V', 'X', 'L', 'X', 2, 1, 0, 2, 0, 2}},
        {"role 4", {'V', 'X', 'L', 'N', 2, 4, 0, 2, 0, 2}},
        {"9 bytes", {'V', 'X', 'L', 'N', 2, 1, 0, 2, 0}},
    };
    for (const Case &c : cases) {
        Socket s = open_raw(relay.port());
        ASSERT_TRUE(s.valid());
        ASSERT_EQ(vxl_send_frame(s.get(), VXL_MSG_HELLO, c.payload.data(), c.payload.size()), 0);
        Frame f = recv_frame(s.get());
        EXPECT_EQ(f.type, VXL_MSG_ERROR) << c.what;
        EXPECT_EQ(f.code(), VXL_ERR_PROTOCOL) << c.what;
        EXPECT_TRUE(closed_by_relay(s.get())) << c.what;
    }

    // Frames before authentication: before HELLO, and after HELLO instead of AUTH.
    {
        Socket s = open_raw(relay.port());
        // A zero-filled REGISTER sent before any HELLO must get a protocol ERROR.
        uint8_t reg[38] = {};
        memcpy(reg + 32, "123456", 6);
        vxl_send_frame(s.get(), VXL_MSG_REGISTER, reg, sizeof reg);
        Frame f = recv_frame(s.get());
        EXPECT_EQ(f.type, VXL_MSG_ERROR);
        EXPECT_EQ(f.code(), VXL_ERR_PROTOCOL);
        EXPECT_TRUE(closed_by_relay(s.get()));
    }
    {
        Socket s = open_raw(relay.port());
        const uint8_t hello[10] = {'V', 'X', 'L', 'N', 2, VXL_ROLE_HOST, 0, 2, 0, 2};
        vxl_send_frame(s.get(), VXL_MSG_HELLO, hello, 10);
        EXPECT_EQ(recv_frame(s.get()).type, VXL_MSG_CHALLENGE);
        uint8_t reg[38] = {};
        memcpy(reg + 32, "123456", 6);
        vxl_send_frame(s.get(), VXL_MSG_REGISTER, reg, sizeof reg);
        Frame f = recv_frame(s.get());
        EXPECT_EQ(f.type, VXL_MSG_ERROR);
        // After HELLO but before AUTH, the same REGISTER gets the authentication error rather than
        // the protocol error.
        EXPECT_EQ(f.code(), VXL_ERR_AUTH);
        EXPECT_TRUE(closed_by_relay(s.get()));
    }
    // Nothing registered by the attempts above.
    std::string msg;
    // A connect to 123456 must find no host, proving neither attempt above registered that ID.
    Socket viewer = open_role(cfg, VXL_ROLE_VIEWER, &msg);
    ASSERT_TRUE(viewer.valid()) << msg;
    Frame f = send_connect(viewer.get(), "123456");
    EXPECT_EQ(f.type, VXL_MSG_ERROR);
    EXPECT_EQ(f.code(), VXL_ERR_NO_HOST);
}

// ---------------------------------------------------------- registration

TEST(DevRelayIds, TakenIdsAndTwoHostsWithOneId) {
    // --taken marks 111111 as in use at startup.
    DevRelay relay(false, {"--taken", "111111"});
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();
    std::string msg;
    Socket a = open_role(cfg, VXL_ROLE_HOST, &msg);
    ASSERT_TRUE(a.valid()) << msg;
    // A refused proposal leaves the connection usable; the next REGISTER on it succeeds.
    EXPECT_EQ(send_register(a.get(), "111111").type, VXL_MSG_ID_IN_USE);
    Frame ok = send_register(a.get(), "222222");
    ASSERT_EQ(ok.type, VXL_MSG_REGISTERED);
    EXPECT_EQ(std::string(ok.payload.begin(), ok.payload.end()), "222222");

    // A second live host cannot have the same ID ...
    Socket b = open_role(cfg, VXL_ROLE_HOST, &msg);
    ASSERT_TRUE(b.valid()) << msg;
    EXPECT_EQ(send_register(b.get(), "222222").type, VXL_MSG_ID_IN_USE);
    // ... until the first one has gone.
    a.reset();
    uint8_t got = 0;
    for (int i = 0; i < 50 && got != VXL_MSG_REGISTERED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = send_register(b.get(), "222222").type;
    }
    EXPECT_EQ(got, VXL_MSG_REGISTERED);
}

TEST(DevRelayIds, RegistrationOptions) {
    // replies lists the expected frame type for each proposal, in order. An empty granted means no
    // proposal is accepted, so the connect check is skipped.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> proposals;
        std::vector<uint8_t> replies;
        std::string granted;
    } cases[] = {
        {{"--taken", "all"}, {"111111", "222222", "333333"}, {8, 8, 8}, ""},
        {{"--in-use-first", "2"}, {"111111", "222222", "333333"}, {8, 8, 7}, "333333"},
        {{"--grant", "654321"}, {"111111"}, {7}, "654321"},
    };
    for (const Case &c : cases) {
        DevRelay relay(false, c.args);
        ASSERT_TRUE(relay.ok()) << relay.log();
        std::string msg;
        Socket h = open_role(relay.client_cfg(), VXL_ROLE_HOST, &msg);
        ASSERT_TRUE(h.valid()) << msg;
        Frame last;
        for (size_t i = 0; i < c.proposals.size(); ++i) {
            last = send_register(h.get(), c.proposals[i]);
            // The message names the option and proposal index so a failing case can be identified.
            EXPECT_EQ(last.type, c.replies[i]) << c.args[0] << " proposal " << i;
        }
        if (c.granted.empty()) continue;
        EXPECT_EQ(std::string(last.payload.begin(), last.payload.end()), c.granted);
        // The granted ID, not the proposal, is what connectors reach.
        Socket v = open_role(relay.client_cfg(), VXL_ROLE_VIEWER, &msg);
        ASSERT_TRUE(v.valid()) << msg;
        EXPECT_EQ(send_connect(v.get(), c.granted).type, VXL_MSG_SESSION) << c.args[0];
    }
}

// -------------------------------------------------------------- sessions

TEST(DevRelaySessions, ConnectRepliesAndErrors) {
    // A single connector connection is used for every request in this test.
    DevRelay relay;
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();
    std::string msg;
    Socket v = open_role(cfg, VXL_ROLE_VIEWER, &msg);
    ASSERT_TRUE(v.valid()) << msg;

    // No session yet: TUNNEL_OPEN and CONNECT to an unknown or malformed ID give ERROR 3.
    ASSERT_EQ(vxl_send_frame(v.get(), VXL_MSG_TUNNEL_OPEN, nullptr, 0), 0);
    EXPECT_EQ(recv_frame(v.get()).code(), VXL_ERR_NO_HOST);
    // An unregistered ID, a five-character one and a non-digit one must all get the no-host error.
    for (const char *id : {"999999", "12345", "abcdef"}) {
        Frame f = send_connect(v.get(), id);
        EXPECT_EQ(f.type, VXL_MSG_ERROR) << id;
        EXPECT_EQ(f.code(), VXL_ERR_NO_HOST) << id;
    }

    // SESSION: 22 bytes, protocol 2 at offset 16, the host's range after it.
    Socket h = register_host(cfg, "314159");
    Frame s = send_connect(v.get(), "314159");
    ASSERT_EQ(s.type, VXL_MSG_SESSION);
    ASSERT_EQ(s.payload.size(), 22u);
    // Reads 16-bit big-endian values at offsets 16, 18 and 20 of the 22-byte SESSION payload; all
    // three must be 2.
    EXPECT_EQ(s.payload[16] << 8 | s.payload[17], 2);
    EXPECT_EQ(s.payload[18] << 8 | s.payload[19], 2);
    EXPECT_EQ(s.payload[20] << 8 | s.payload[21], 2);
    // The host's PEER notice is read here so it does not linger on the host connection.
    EXPECT_EQ(recv_frame(h.get()).payload, std::vector<uint8_t>{1});

    // A second CONNECT on the same connection.
    EXPECT_EQ(send_connect(v.get(), "314159").code(), VXL_ERR_SESSION_ACTIVE);
}

// --------------------------------------------------------------- tunnels

TEST(DevRelayTunnels, HostRefusalReachesTheConnectorsDataChannel) {
    // Uses a plain relay with default options and the default session ID.
    DevRelay relay;
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();
    Session s = open_session(relay);
    ASSERT_TRUE(s.host.valid() && s.viewer.valid());

    // Refused while the connector's channel waits for its other end.
    Grant g1 = open_tunnel(s);
    auto waiting = bind_async(cfg, g1);
    // Waiting for the log line makes sure the relay holds the connector's channel as waiting
    // before the reject arrives; otherwise the two would race.
    ASSERT_TRUE(relay.wait_for_log("tunnel " + std::to_string(g1.id) + " waits"));
    ASSERT_EQ(vxl_send_frame(s.host.get(), VXL_MSG_TUNNEL_REJECT, g1.raw.data(), 20), 0);
    ASSERT_TRUE(ready_within(waiting, 5000));
    Bound b1 = waiting.get();
    EXPECT_EQ(b1.rc, -1);
    EXPECT_EQ(b1.msg, kTextRefused);

    // Refused before the connector's channel arrived.
    Grant g2 = open_tunnel(s);
    ASSERT_EQ(vxl_send_frame(s.host.get(), VXL_MSG_TUNNEL_REJECT, g2.raw.data(), 20), 0);
    // Waiting for the log line makes sure the refusal is recorded before the connector's bind
    // arrives.
    ASSERT_TRUE(relay.wait_for_log("refused tunnel " + std::to_string(g2.id)));
    Bound b2 = bind_async(cfg, g2).get();
    EXPECT_EQ(b2.rc, -1);
    EXPECT_EQ(b2.msg, kTextRefused);

    // A refusal that names another ticket changes nothing: the tunnel still pairs.
    Grant g3 = open_tunnel(s);
    std::vector<uint8_t> wrong = g3.raw;
    // Flips ticket byte 6 (payload byte 10, inside bytes 4 to 19), so the refusal names the right
    // tunnel id with a different ticket.
    wrong[10] ^= 0xff;
    ASSERT_EQ(vxl_send_frame(s.host.get(), VXL_MSG_TUNNEL_REJECT, wrong.data(), 20), 0);
    auto v3 = bind_async(cfg, g3);
    auto h3 = bind_async(cfg, g3);
    // Both binds run at once on their own threads, so each finds the other and both return 0.
    EXPECT_EQ(v3.get().rc, 0);
    EXPECT_EQ(h3.get().rc, 0);

    // The control connections carried no error for any of this.
    ASSERT_EQ(vxl_send_frame(s.viewer.get(), VXL_MSG_PING, nullptr, 0), 0);
    EXPECT_EQ(recv_frame(s.viewer.get()).type, VXL_MSG_PONG);

    // An abuse report is logged, and the host's connection goes on.
    ASSERT_EQ(vxl_send_frame(s.host.get(), VXL_MSG_ABUSE_REPORT, g3.raw.data(), 20), 0);
    // The 20 grant bytes are sent back as the report. The log line names the host's ID and the
    // tunnel id.
    EXPECT_TRUE(relay.wait_for_log("abuse report from host " + s.id + " for tunnel " + std::to_string(g3.id)));
    ASSERT_EQ(vxl_send_frame(s.host.get(), VXL_MSG_PING, nullptr, 0), 0);
    // recv_type skips any frame that arrives first and waits for the PONG.
    EXPECT_EQ(recv_type(s.host.get(), VXL_MSG_PONG).type, VXL_MSG_PONG);
}

TEST(DevRelayTunnels, WithdrawnTunnelsAreCancelledAtTheHost) {
    DevRelay relay;
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();
    Session s = open_session(relay);
    ASSERT_TRUE(s.host.valid() && s.viewer.valid());

    // The connector's waiting data channel goes away before pairing.
    Grant g1 = open_tunnel(s);
    {
        std::string msg;
        // Binds by sending a raw BIND frame, not vxl_client_bind_data, so the test can close the
        // channel while it is still waiting.
        Socket d = open_role(cfg, VXL_ROLE_DATA, &msg);
        ASSERT_TRUE(d.valid()) << msg;
        ASSERT_EQ(vxl_send_frame(d.get(), VXL_MSG_BIND, g1.raw.data(), 20), 0);
        // The scope ends once the relay logs the channel as waiting, and the channel is closed
        // there.
        ASSERT_TRUE(relay.wait_for_log("tunnel " + std::to_string(g1.id) + " waits"));
    }
    // The relay must tell the host, with the 4-byte big-endian tunnel id, that the tunnel is
    // withdrawn.
    Frame c1 = recv_type(s.host.get(), VXL_MSG_TUNNEL_CANCEL);
    ASSERT_EQ(c1.payload.size(), 4u);
    EXPECT_EQ(be32(c1.payload.data()), g1.id);
    // Its ticket is gone with it.
    EXPECT_EQ(bind_async(cfg, g1).get().msg, kTextTicket);

    // The connector closes its control connection with a tunnel not yet bound:
    // TUNNEL_CANCEL for it, then PEER 0.
    Grant g2 = open_tunnel(s);
    s.viewer.reset();
    // recv_frame rather than recv_type because the order matters: TUNNEL_CANCEL must come before
    // PEER 0.
    Frame c2 = recv_frame(s.host.get());
    ASSERT_EQ(c2.type, VXL_MSG_TUNNEL_CANCEL);
    EXPECT_EQ(be32(c2.payload.data()), g2.id);
    Frame left = recv_frame(s.host.get());
    EXPECT_EQ(left.type, VXL_MSG_PEER);
    EXPECT_EQ(left.payload, std::vector<uint8_t>{0});
}

TEST(DevRelayTunnels, HostGoneEndsItsSessionsAndWaitingChannels) {
    DevRelay relay;
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();
    Session s = open_session(relay);
    ASSERT_TRUE(s.host.valid() && s.viewer.valid());
    Grant g = open_tunnel(s);
    auto waiting = bind_async(cfg, g);
    ASSERT_TRUE(relay.wait_for_log("tunnel " + std::to_string(g.id) + " waits"));

    // The host's control connection closes while the connector's data channel is waiting to be
    // paired.
    s.host.reset();
    Frame e = recv_frame(s.viewer.get());
    EXPECT_EQ(e.type, VXL_MSG_ERROR);
    EXPECT_EQ(e.code(), VXL_ERR_PEER_GONE);
    ASSERT_TRUE(ready_within(waiting, 5000));
    // The waiting bind ends with the peer-gone message.
    EXPECT_EQ(waiting.get().msg, kTextPeerGone);

    // The session is over: no more tunnels, and the ID is free again.
    ASSERT_EQ(vxl_send_frame(s.viewer.get(), VXL_MSG_TUNNEL_OPEN, nullptr, 0), 0);
    // After the host left, TUNNEL_OPEN on the old session gets the peer-gone error.
    EXPECT_EQ(recv_frame(s.viewer.get()).code(), VXL_ERR_PEER_GONE);
    std::string msg;
    Socket v2 = open_role(cfg, VXL_ROLE_VIEWER, &msg);
    ASSERT_TRUE(v2.valid()) << msg;
    // The ID is no longer found by new connectors, and it can be registered again.
    EXPECT_EQ(send_connect(v2.get(), s.id).code(), VXL_ERR_NO_HOST);
    Socket h2 = register_host(cfg, s.id);
    EXPECT_TRUE(h2.valid());
}

TEST(DevRelayTunnels, UnknownTicketsAndUnpairedChannelsGetError4) {
    // --pair-timeout 700 shortens how long unpaired channels and unbound tunnels are kept, which
    // the timings below rely on.
    DevRelay relay(false, {"--pair-timeout", "700"});
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();
    Session s = open_session(relay);
    ASSERT_TRUE(s.host.valid() && s.viewer.valid());

    // Id 77 and a ticket of 0x42 bytes that were never granted.
    Grant made_up;
    made_up.id = 77;
    memset(made_up.ticket, 0x42, 16);
    Bound unknown = bind_async(cfg, made_up).get();
    EXPECT_EQ(unknown.rc, -1);
    EXPECT_EQ(unknown.msg, kTextTicket);

    // The right ticket with another tunnel id does not bind either.
    Grant g = open_tunnel(s);
    Grant other_id = g;
    // A correct ticket paired with a different id must fail; the id is part of the match.
    other_id.id = g.id + 1000;
    EXPECT_EQ(bind_async(cfg, other_id).get().msg, kTextTicket);

    // Nobody comes for the other end: ERROR 4 after the pairing time, and
    // the host hears that the tunnel is withdrawn.
    auto start = Clock::now();
    Bound lone = bind_async(cfg, g).get();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(lone.rc, -1);
    EXPECT_EQ(lone.msg, kTextTicket);
    // The lower bound of 600 leaves 100 ms slack under the 700 ms pairing time. The upper bound
    // shows the wait was ended by the relay and not by a client time-out.
    EXPECT_GE(waited, 600);
    EXPECT_LT(waited, 5000);
    Frame c = recv_type(s.host.get(), VXL_MSG_TUNNEL_CANCEL);
    ASSERT_EQ(c.payload.size(), 4u);
    EXPECT_EQ(be32(c.payload.data()), g.id);

    // A tunnel that nobody binds expires as well.
    Grant late = open_tunnel(s);
    // 900 ms is longer than the 700 ms pairing time, so the grant that was never bound has expired
    // by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(bind_async(cfg, late).get().msg, kTextTicket);
}

// ---------------------------------------------------------- test options

TEST(DevRelayOptions, FailDelayAndWithhold) {
    // Steps answered with a chosen ERROR.
    {
        // --fail takes step:code and makes the relay answer that step with an ERROR carrying the
        // code.
        DevRelay relay(false, {"--fail", "hello:8"});
        ASSERT_TRUE(relay.ok()) << relay.log();
        std::string msg;
        EXPECT_FALSE(open_role(relay.client_cfg(), VXL_ROLE_VIEWER, &msg).valid());
        EXPECT_EQ(msg, "Necesitas actualizar el cliente");
    }
    {
        DevRelay relay(false, {"--fail", "auth:6"});
        ASSERT_TRUE(relay.ok()) << relay.log();
        std::string msg;
        EXPECT_FALSE(open_role(relay.client_cfg(), VXL_ROLE_HOST, &msg).valid());
        EXPECT_EQ(msg, kTextBusy);
    }
    {
        // --fail can be repeated; each step fails with its own code.
        DevRelay relay(false, {"--fail", "register:0", "--fail", "connect:9", "--fail", "ping:10"});
        ASSERT_TRUE(relay.ok()) << relay.log();
        std::string msg;
        Socket h = open_role(relay.client_cfg(), VXL_ROLE_HOST, &msg);
        ASSERT_TRUE(h.valid()) << msg;
        Frame r = send_register(h.get(), "123123");
        EXPECT_EQ(r.type, VXL_MSG_ERROR);
        // Code 0 reaches the client as an ERROR payload byte of 0.
        EXPECT_EQ(r.code(), 0);
        Socket v = open_role(relay.client_cfg(), VXL_ROLE_VIEWER, &msg);
        ASSERT_TRUE(v.valid()) << msg;
        EXPECT_EQ(send_connect(v.get(), "123123").code(), 9);
        ASSERT_EQ(vxl_send_frame(v.get(), VXL_MSG_PING, nullptr, 0), 0);
        Frame p = recv_frame(v.get());
        EXPECT_EQ(p.type, VXL_MSG_ERROR);
        EXPECT_EQ(p.code(), 10);
    }
    {
        DevRelay relay(false, {"--fail", "tunnel:4", "--fail", "bind:7"});
        ASSERT_TRUE(relay.ok()) << relay.log();
        Session s = open_session(relay);
        ASSERT_TRUE(s.viewer.valid());
        ASSERT_EQ(vxl_send_frame(s.viewer.get(), VXL_MSG_TUNNEL_OPEN, nullptr, 0), 0);
        Frame f = recv_frame(s.viewer.get());
        EXPECT_EQ(f.type, VXL_MSG_ERROR);
        EXPECT_EQ(f.code(), 4);
        // A grant that was never issued (id 1). Under --fail bind the bind still gets the
        // refused-tunnel message.
        Grant any;
        any.id = 1;
        EXPECT_EQ(bind_async(relay.client_cfg(), any).get().msg, kTextRefused);
    }
    // Withheld answers: the client's own time-outs end the wait.
    {
        // --withhold makes the relay send no answer to the named step.
        DevRelay relay(false, {"--withhold", "hello"});
        ASSERT_TRUE(relay.ok()) << relay.log();
        vxl_client_cfg cfg = relay.client_cfg();
        char m[256] = "";
        Socket s(vxl_client_connect(&cfg, m, sizeof m));
        ASSERT_TRUE(s.valid());
        // A 500 ms receive timeout makes the handshake give up quickly with its timeout message.
        vxl_set_recv_timeout(s.get(), 500);
        EXPECT_EQ(vxl_client_handshake(s.get(), VXL_ROLE_HOST, cfg.psk, m, sizeof m), -1);
        EXPECT_STREQ(m, "El servidor no respondio al saludo (timeout).");
    }
    {
        // REGISTER gets no answer, and PONG is delayed by 400 ms.
        DevRelay relay(false, {"--withhold", "register", "--delay", "ping:400"});
        ASSERT_TRUE(relay.ok()) << relay.log();
        std::string msg;
        Socket h = open_role(relay.client_cfg(), VXL_ROLE_HOST, &msg);
        ASSERT_TRUE(h.valid()) << msg;
        uint8_t reg[38] = {};
        memcpy(reg + 32, "123123", 6);
        ASSERT_EQ(vxl_send_frame(h.get(), VXL_MSG_REGISTER, reg, sizeof reg), 0);
        // No reply to REGISTER within 500 ms; for this case the test expects rc -2.
        EXPECT_EQ(recv_frame(h.get(), 500).rc, -2);
        auto start = Clock::now();
        ASSERT_EQ(vxl_send_frame(h.get(), VXL_MSG_PING, nullptr, 0), 0);
        EXPECT_EQ(recv_frame(h.get(), 3000).type, VXL_MSG_PONG);
        // A minimum of 380 ms gives about 20 ms of slack against the 400 ms delay.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 380);
    }
}

// ------------------------------------------------------------ robustness

TEST(DevRelayLimits, ConnectionsBeyondTheLimitGetBusy) {
    // --max-conns 4 limits the relay to four connections at once.
    DevRelay relay(false, {"--max-conns", "4"});
    ASSERT_TRUE(relay.ok()) << relay.log();
    vxl_client_cfg cfg = relay.client_cfg();
    std::vector<Socket> idle;
    for (int i = 0; i < 4; ++i) {
        // Four raw connections that never greet, holding every slot.
        idle.push_back(open_raw(relay.port()));
        ASSERT_TRUE(idle.back().valid());
    }
    // Waits until the relay has logged the fourth connection, so the fifth surely arrives over the
    // limit.
    ASSERT_TRUE(relay.wait_for_log("#4 connection from"));
    std::string msg;
    EXPECT_FALSE(open_role(cfg, VXL_ROLE_VIEWER, &msg).valid());
    EXPECT_EQ(msg, kTextBusy);

    // Once the idle ones leave, the relay serves again.
    idle.clear();
    bool served = false;
    for (int i = 0; i < 60 && !served; ++i) {
        served = open_role(cfg, VXL_ROLE_VIEWER, &msg).valid();
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served) << msg;
}

// Each case starts the relay binary with a setup it must reject, and checks that the process exits
// with a non-zero status.
TEST(DevRelayCommandLine, RefusesUnsafeOrIncompleteSetups) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"plain TCP off loopback", {"--plain", "--listen", "0.0.0.0", "--port", "0"}},
        {"neither TLS files nor --plain", {"--port", "0"}},
        {"a certificate without its key", {"--port", "0", "--cert", "/nonexistent.pem"}},
        {"unreadable certificate", {"--port", "0", "--cert", "/nonexistent.pem", "--key", "/nonexistent.key"}},
        {"unknown step", {"--plain", "--port", "0", "--fail", "dance:1"}},
    };
    for (const Case &c : cases) {
        // argv[0] is the binary's path, given by VEXAL_DEVRELAY_BIN; the case's options follow.
        std::vector<std::string> argv = {VEXAL_DEVRELAY_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Each case gets its own temporary directory for the log, removed at the end of that case.
        std::string dir = vexal::test::make_temp_dir("devrelay-cli");
        pid_t pid = vexal::test::spawn(argv, dir + "/log");
        ASSERT_GT(pid, 0);
        int status = 0;
        bool exited = false;
        // Polls with WNOHANG every 10 ms, up to 300 times (about 3 s), so a relay that keeps
        // running does not hang the test.
        for (int i = 0; i < 300 && !exited; ++i) {
            exited = waitpid(pid, &status, WNOHANG) == pid;
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A process still running after the polling is stopped, and the case fails.
        if (!exited) vexal::test::stop(pid);
        // Passes only on a normal exit with a non-zero status. Ending by a signal, or not ending
        // at all, fails the case.
        EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) != 0) << c.what;
        vexal::test::remove_tree(dir);
    }
}

} // namespace
