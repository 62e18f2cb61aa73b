// Sockets over Winsock 2 (the frames and hex text are in netcompat_common.cpp).
//
// Error codes are Winsock's own (WSAGetLastError). A receive or send
// time-out set with SO_RCVTIMEO / SO_SNDTIMEO ends the blocked call with
// WSAETIMEDOUT, which vxl_recv_all reports as -2 when no byte had come.
// Would-block results on non-blocking sockets are waited out with select
// rather than retried in a busy loop.
#include "vxl.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <wincrypt.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

SOCKET sock(vxl_socket s) {
    return static_cast<SOCKET>(s);
}

// One send or recv call takes an int's worth at most.
int clamp_len(size_t len) {
    return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}

// Waits (no limit) until the socket is readable or writable; false when
// select fails.
bool wait_ready(vxl_socket s, bool for_write) {
    fd_set set, ex;
    FD_ZERO(&set);
    FD_ZERO(&ex);
    FD_SET(sock(s), &set);
    FD_SET(sock(s), &ex);
    return select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &ex, nullptr) > 0;
}

int set_dword_opt(vxl_socket s, int opt, int ms) {
    DWORD value = ms < 0 ? 0 : static_cast<DWORD>(ms);
    return setsockopt(sock(s), SOL_SOCKET, opt, reinterpret_cast<const char *>(&value), sizeof value) == 0 ? 0
                                                                                                           : -1;
}

int set_bool_opt(vxl_socket s, int level, int opt) {
    BOOL value = TRUE;
    return setsockopt(sock(s), level, opt, reinterpret_cast<const char *>(&value), sizeof value) == 0 ? 0 : -1;
}

// Closes a socket that is not handed out, keeping the error that made it useless.
void discard(SOCKET s) {
    const int saved = WSAGetLastError();
    closesocket(s);
    WSASetLastError(saved);
}

// Non-blocking connect limited to timeout_ms; true when connected.
bool connect_with_timeout(SOCKET s, const addrinfo *ai, int timeout_ms) {
    if (vxl_set_nonblocking(s, 1) != 0) return false;
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return vxl_set_nonblocking(s, 0) == 0;
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) return false;

    // A refused or failed connect shows in the exception set.
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    const int r = select(0, nullptr, &wr, &ex, &tv);
    if (r == 0) WSASetLastError(WSAETIMEDOUT);
    if (r <= 0) return false;
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0) return false;
    if (err != 0) {
        WSASetLastError(err);
        return false;
    }
    return vxl_set_nonblocking(s, 0) == 0;
}

// Sends all of data, waiting out would-block results; *done tells whether
// every byte went. Otherwise the result is the byte relay's own: 0 for a
// send of 0 bytes, else the error code.
int send_whole(vxl_socket s, const char *data, size_t len, bool *done) {
    *done = false;
    while (len > 0) {
        const int n = send(sock(s), data, clamp_len(len), 0);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return 0;
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) return code;
        if (!wait_ready(s, true)) return WSAGetLastError();
    }
    *done = true;
    return 0;
}

} // namespace

int vxl_net_init(void) {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

int vxl_net_cleanup(void) {
    return WSACleanup();
}

int vxl_last_error(void) {
    return WSAGetLastError();
}

const char *vxl_error_str(unsigned int code) {
    // One buffer per thread: concurrent callers never see each other's text.
    static thread_local char buf[768];
    wchar_t text[256];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                   text, 256, nullptr);
    if (n > 0) {
        // 255 UTF-16 units never take more than 765 bytes of UTF-8.
        const int m = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), buf, sizeof buf - 1, nullptr,
                                          nullptr);
        if (m > 0) {
            size_t len = static_cast<size_t>(m);
            buf[len] = '\0';
            while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n' || buf[len - 1] == '.')) buf[--len] = '\0';
            return buf;
        }
    }
    snprintf(buf, sizeof buf, "error %d", static_cast<int>(code));
    return buf;
}

int vxl_set_nonblocking(vxl_socket s, int flag) {
    u_long mode = flag ? 1 : 0;
    return ioctlsocket(sock(s), FIONBIO, &mode) == 0 ? 0 : -1;
}

int vxl_set_nodelay(vxl_socket s) {
    return set_bool_opt(s, IPPROTO_TCP, TCP_NODELAY);
}

int vxl_set_recv_timeout(vxl_socket s, int ms) {
    return set_dword_opt(s, SO_RCVTIMEO, ms);
}

int vxl_set_send_timeout(vxl_socket s, int ms) {
    return set_dword_opt(s, SO_SNDTIMEO, ms);
}

int vxl_set_keepalive(vxl_socket s) {
    return set_bool_opt(s, SOL_SOCKET, SO_KEEPALIVE);
}

void vxl_close_socket(vxl_socket s) {
    if (s != VXL_INVALID_SOCKET) closesocket(sock(s));
}

void vxl_shutdown_socket(vxl_socket s) {
    if (s == VXL_INVALID_SOCKET) return;
    shutdown(sock(s), SD_BOTH);
    // A shutdown alone does not end a receive that another thread has
    // blocked in; cancelling the socket's pending calls does (they fail
    // with WSAEINTR or WSA_OPERATION_ABORTED). The socket stays open.
    CancelIoEx(reinterpret_cast<HANDLE>(sock(s)), nullptr);
}

vxl_socket vxl_connect(const char *host, unsigned port, int timeout_ms) {
    if (!host) return VXL_INVALID_SOCKET;
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", static_cast<int>(port));
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, port_text, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        return VXL_INVALID_SOCKET;
    }

    SOCKET result = INVALID_SOCKET;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        const bool ok = timeout_ms > 0 ? connect_with_timeout(s, ai, timeout_ms)
                                       : connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0;
        if (ok) {
            result = s;
            break;
        }
        discard(s);
    }
    freeaddrinfo(list);
    if (result == INVALID_SOCKET) return VXL_INVALID_SOCKET;
    vxl_set_nodelay(result);
    vxl_set_keepalive(result);
    return static_cast<vxl_socket>(result);
}

vxl_socket vxl_listen(const char *host, unsigned port, int backlog) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", static_cast<int>(port));
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = host ? AF_UNSPEC : AF_INET;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, port_text, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        return VXL_INVALID_SOCKET;
    }

    SOCKET result = INVALID_SOCKET;
    int last_error = 0;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        // Nobody else may bind the port while this listener holds it.
        set_bool_opt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
        if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 && listen(s, backlog) == 0) {
            result = s;
            break;
        }
        last_error = WSAGetLastError();
        closesocket(s);
    }
    freeaddrinfo(list);
    if (result == INVALID_SOCKET) {
        if (last_error != 0) WSASetLastError(last_error);
        return VXL_INVALID_SOCKET;
    }
    return static_cast<vxl_socket>(result);
}

int vxl_send_all(vxl_socket s, const void *data, size_t len) {
    bool done;
    // Any failure ends it, an expired send time-out (WSAETIMEDOUT) included.
    send_whole(s, static_cast<const char *>(data), len, &done);
    return done ? 0 : -1;
}

int vxl_recv_all(vxl_socket s, void *buf, size_t len) {
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        const int n = recv(sock(s), p + got, clamp_len(len - got), 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return -1;
        const int code = WSAGetLastError();
        if (code == WSAETIMEDOUT) return got == 0 ? -2 : -1;
        if (code != WSAEWOULDBLOCK) return -1;
        if (!wait_ready(s, false)) return -1;
    }
    return 0;
}

int vxl_random_bytes(void *buf, int n) {
    if (n < 0 || (n > 0 && !buf)) return -1;
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return -1;
    const BOOL ok = CryptGenRandom(prov, static_cast<DWORD>(n), static_cast<BYTE *>(buf));
    CryptReleaseContext(prov, 0);
    return ok ? 0 : -1;
}

int vxl_relay_blocking(vxl_socket a, vxl_socket b) {
    vxl_set_recv_timeout(a, 0);
    vxl_set_recv_timeout(b, 0);
    char buf[16384];
    const vxl_socket from[2] = {a, b};
    const vxl_socket to[2] = {b, a};
    const int count = (a == b) ? 1 : 2;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        for (int i = 0; i < count; i++) FD_SET(sock(from[i]), &rd);
        timeval tv;
        tv.tv_sec = 30;
        tv.tv_usec = 0;
        // A socket that does not exist makes select fail (WSAENOTSOCK).
        const int r = select(0, &rd, nullptr, nullptr, &tv);
        if (r == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code == WSAEWOULDBLOCK) continue;
            return code;
        }
        if (r == 0) continue;
        // First a to b, then b to a, each when its source is readable.
        for (int i = 0; i < count; i++) {
            if (!FD_ISSET(sock(from[i]), &rd)) continue;
            const int n = recv(sock(from[i]), buf, sizeof buf, 0);
            if (n <= 0) return n;
            bool done;
            const int sr = send_whole(to[i], buf, static_cast<size_t>(n), &done);
            if (!done) return sr;
        }
    }
}
