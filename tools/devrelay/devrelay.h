// Development relay: the server side of the relay protocol, for tests and
// the demo. Shared declarations of its three units: main (command line and
// accept loop), conn (connections, the TLS pump, orderly close) and relay
// (greeting, roles, registrations, tunnels and data-channel pairing).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stddef.h>
#include <stdint.h>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace devrelay {

// Steps of the protocol that the test options can act on.
enum Step { STEP_HELLO, STEP_AUTH, STEP_REGISTER, STEP_CONNECT, STEP_TUNNEL, STEP_BIND, STEP_PING, STEP_COUNT };

const char *step_name(int step);
int step_from_name(const std::string &name);   // -1 when unknown

struct Options {
    std::string listen = "127.0.0.1";
    int port = 9998;
    std::string psk;
    bool psk_builtin = false;
    std::string cert, key;
    bool plain = false;
    std::string port_file;

    int max_conns = 256;
    int pair_timeout_ms = 95000;      // an unpaired data channel or tunnel lives this long
    int handshake_timeout_ms = 15000; // each frame of the greeting and the BIND
    int idle_timeout_ms = 120000;     // control connections ping every 20 s

    // Test options.
    std::set<std::string> taken;      // IDs that count as held by another host
    bool all_taken = false;           // --taken all
    int in_use_first = 0;             // the first N REGISTERs of each host get ID_IN_USE
    std::string grant;                // granted instead of the proposal
    int fail_code[STEP_COUNT];        // -1: normal answer, else ERROR with this code
    int delay_ms[STEP_COUNT];
    bool withhold[STEP_COUNT];

    Options() {
        for (int i = 0; i < STEP_COUNT; ++i) {
            fail_code[i] = -1;
            delay_ms[i] = 0;
            withhold[i] = false;
        }
    }
};

extern Options g_opt;

// One line on stderr with a time stamp.
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

uint64_t now_ms();

// One client connection as the protocol code sees it: fd is the TCP socket
// itself, or for TLS our end of a socket pair whose other end a pump thread
// moves to and from the encrypted connection. Frames are read only by the
// thread that serves the connection; any thread may send through send(),
// which serialises whole frames. The descriptor is closed when the last
// reference goes, so a sender holding a reference never writes to a number
// that has been reused.
class Conn {
public:
    Conn(int fd, int number, std::string peer) : fd_(fd), number_(number), peer_(std::move(peer)) {}
    ~Conn();
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    int fd() const { return fd_; }
    int number() const { return number_; }
    const std::string &peer() const { return peer_; }

    // Sends one frame; false when the connection is finished or the send
    // failed (then the connection is shut down, as the stream is out of step).
    bool send(int type, const void *payload, size_t len);
    bool send_error(int code);
    // Orderly close: no more sends, our side of the stream ends, then what
    // the peer still sends is read and dropped for up to a second so that
    // the last frame reaches it rather than a reset. Idempotent.
    void finish();
    bool finished();

    // Set by the TLS pump when the handshake failed (it has logged why).
    std::shared_ptr<std::atomic<bool>> tls_failed = std::make_shared<std::atomic<bool>>(false);

private:
    int fd_;
    int number_;
    std::string peer_;
    std::mutex send_mu_;
    bool closed_ = false;
};

// Wraps an accepted TCP socket. With a TLS context a pump thread is started
// that performs the server handshake and then carries the traffic.
std::shared_ptr<Conn> conn_open(int tcp_fd, SSL_CTX *tls, int number, const std::string &peer);

// Serves one connection to its end (runs on the connection's own thread).
void serve_connection(std::shared_ptr<Conn> c);

// Answers a connection beyond the limit with ERROR busy and closes it.
void refuse_busy(std::shared_ptr<Conn> c);

// Lowers a count of live connections when a serving thread ends.
extern std::atomic<int> g_live_conns;

} // namespace devrelay
