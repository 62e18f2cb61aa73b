#include "scripted_relay.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexal::test {

Frame RelayConn::recv(int timeout_ms) {
    Frame f;
    vxl_set_recv_timeout(fd_, timeout_ms);
    uint8_t type = 0;
    uint8_t buf[VXL_FRAME_MAX_PAYLOAD];
    size_t len = 0;
    int r = vxl_recv_frame(fd_, &type, buf, sizeof buf, &len);
    if (r == -2) return f;
    if (r != 0) {
        f.type = -2;
        return f;
    }
    f.type = type;
    f.payload.assign(buf, buf + len);
    return f;
}

bool RelayConn::send(int type, const std::vector<uint8_t> &payload) {
    return vxl_send_frame(fd_, type, payload.data(), payload.size()) == 0;
}

bool RelayConn::send_raw(const void *data, size_t len) { return vxl_send_all(fd_, data, len) == 0; }

std::string RelayConn::read_raw(size_t len, int timeout_ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < len) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, len - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

int serve_greeting(int fd, const std::string &psk) {
    RelayConn c(fd);
    Frame hello = c.recv(5000);
    if (hello.type != VXL_MSG_HELLO || hello.payload.size() != 10) return -1;
    int role = hello.payload[5];
    std::vector<uint8_t> challenge(33);
    vxl_random_bytes(challenge.data(), 32);
    challenge[32] = VXL_PROTOCOL_VERSION;
    if (!c.send(VXL_MSG_CHALLENGE, challenge)) return -1;
    Frame auth = c.recv(5000);
    if (auth.type != VXL_MSG_AUTH || auth.payload.size() != 32) return -1;
    uint8_t expected[32];
    vxl_compute_auth_mac(psk.c_str(), role, challenge.data(), expected);
    if (memcmp(expected, auth.payload.data(), 32) != 0) {
        c.send(VXL_MSG_ERROR, {VXL_ERR_AUTH});
        return -1;
    }
    if (!c.send(VXL_MSG_AUTH_OK)) return -1;
    return role;
}

ScriptedRelay::ScriptedRelay(const std::string &psk, Script script, bool greet)
    : psk_(psk), script_(std::move(script)), greet_(greet) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 64);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            std::lock_guard<std::mutex> lock(mu_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

void ScriptedRelay::serve(int fd) {
    RelayConn c(fd);
    if (greet_) {
        c.role = serve_greeting(fd, psk_);
        if (c.role < 0) return;
    }
    script_(c);
    // Closed in the destructor, so that the number is never reused while
    // another thread might still shut it down.
    shutdown(fd, SHUT_RDWR);
}

void ScriptedRelay::stop_listening() {
    stop_ = true;
    acceptor_.join();
    close(listener_);
    closed_listener_ = true;
}

void ScriptedRelay::close_all() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
}

ScriptedRelay::~ScriptedRelay() {
    if (!closed_listener_) {
        stop_ = true;
        acceptor_.join();
        close(listener_);
    }
    close_all();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(threads_);
    }
    for (auto &t : threads) t.join();
    for (int fd : fds_) close(fd);
}

namespace {
std::mutex g_notes_mu;
std::condition_variable g_notes_cv;
std::vector<Note> g_notes;
} // namespace

void Notes::callback(int kind, const char *text) {
    std::lock_guard<std::mutex> lock(g_notes_mu);
    g_notes.push_back({kind, text});
    g_notes_cv.notify_all();
}
void Notes::clear() {
    std::lock_guard<std::mutex> lock(g_notes_mu);
    g_notes.clear();
}
std::vector<Note> Notes::all() {
    std::lock_guard<std::mutex> lock(g_notes_mu);
    return g_notes;
}
int Notes::count(int kind, const std::string &text) {
    std::lock_guard<std::mutex> lock(g_notes_mu);
    int n = 0;
    for (auto &x : g_notes) n += (x.kind == kind && x.text == text);
    return n;
}
int Notes::count_kind(int kind) {
    std::lock_guard<std::mutex> lock(g_notes_mu);
    int n = 0;
    for (auto &x : g_notes) n += (x.kind == kind);
    return n;
}
bool Notes::has(int kind, const std::string &text) { return count(kind, text) > 0; }
bool Notes::wait_for(int kind, const std::string &text, int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_notes_mu);
    return g_notes_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (auto &x : g_notes)
            if (x.kind == kind && x.text == text) return true;
        return false;
    });
}

vxl_client_cfg plain_cfg(unsigned relay_port, const std::string &psk, unsigned listen_port) {
    vxl_client_cfg c{};
    snprintf(c.server, sizeof c.server, "127.0.0.1");
    c.port = static_cast<int>(relay_port);
    c.tls = 0;
    c.abuse_report = 1;
    snprintf(c.psk, sizeof c.psk, "%s", psk.c_str());
    c.vnc_port = 5900;
    snprintf(c.vnc_addr, sizeof c.vnc_addr, "127.0.0.1");
    c.listen_port = static_cast<int>(listen_port);
    snprintf(c.listen_addr, sizeof c.listen_addr, "127.0.0.1");
    c.vnc_embedded = 1;
    c.vnc_monitor = -1;
    return c;
}

unsigned free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

int connect_local(unsigned port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool closed_by_peer(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

} // namespace vexal::test
