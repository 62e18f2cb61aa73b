// Loopback connections and scripted peers for the relay tests.
#pragma once

#include "vxl.h"

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace relaytest {

inline unsigned local_port(vxl_socket s) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// A connected pair over 127.0.0.1: client made by vxl_connect, server end
// accepted from a one-off listener.
struct Pair {
    vxl_socket client = VXL_INVALID_SOCKET;
    vxl_socket server = VXL_INVALID_SOCKET;
    Pair() {
        vxl_socket l = vxl_listen("127.0.0.1", 0, 4);
        if (l == VXL_INVALID_SOCKET) return;
        client = vxl_connect("127.0.0.1", local_port(l), 2000);
        if (client != VXL_INVALID_SOCKET) server = accept(l, nullptr, nullptr);
        close(l);
    }
    ~Pair() {
        vxl_close_socket(client);
        vxl_close_socket(server);
    }
    bool ok() const { return client != VXL_INVALID_SOCKET && server != VXL_INVALID_SOCKET; }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// A relay stand-in: listens on 127.0.0.1, accepts one connection and runs
// the script on it in its own thread; the script's socket is closed after
// the script returns.
class ScriptedPeer {
public:
    using Script = std::function<void(vxl_socket)>;
    explicit ScriptedPeer(Script script) {
        listener_ = vxl_listen("127.0.0.1", 0, 4);
        port_ = local_port(listener_);
        thread_ = std::thread([this, script] {
            vxl_socket s = accept(listener_, nullptr, nullptr);
            if (s < 0) return;
            vxl_set_recv_timeout(s, 5000);  // a stuck client must not hang the test
            script(s);
            close(s);
        });
    }
    ~ScriptedPeer() { join(); }
    unsigned port() const { return port_; }
    void join() {
        if (thread_.joinable()) {
            // Wake accept when no client ever came.
            shutdown(listener_, SHUT_RDWR);
            thread_.join();
        }
        if (listener_ != VXL_INVALID_SOCKET) close(listener_);
        listener_ = VXL_INVALID_SOCKET;
    }

private:
    vxl_socket listener_ = VXL_INVALID_SOCKET;
    unsigned port_ = 0;
    std::thread thread_;
};

} // namespace relaytest
