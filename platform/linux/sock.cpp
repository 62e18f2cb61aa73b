// Socket helpers on POSIX sockets.
#include "platform/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

plat_socket plat_sock_listen_loopback(int backlog, unsigned *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return PLAT_INVALID_SOCKET;
    // No SO_REUSEADDR: like an exclusive bind, nobody else can share the port.
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        int saved = errno;
        close(s);
        errno = saved;
        return PLAT_INVALID_SOCKET;
    }
    if (port) *port = ntohs(a.sin_port);
    return s;
}

int plat_sock_local_addr(plat_socket s, plat_sock_addr *out) {
    if (!out) return -1;
    memset(out, 0, sizeof *out);
    socklen_t len = sizeof out->bytes;
    if (getsockname(s, reinterpret_cast<sockaddr *>(out->bytes), &len) != 0) return -1;
    out->len = len;
    return 0;
}

plat_socket plat_sock_accept(plat_socket listener, plat_sock_addr *peer) {
    plat_sock_addr tmp;
    plat_sock_addr *p = peer ? peer : &tmp;
    memset(p, 0, sizeof *p);
    socklen_t len = sizeof p->bytes;
    int s;
    do {
        s = accept4(listener, reinterpret_cast<sockaddr *>(p->bytes), &len, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return PLAT_INVALID_SOCKET;
    p->len = len;
    return s;
}

int plat_sock_addr_equal(const plat_sock_addr *a, const plat_sock_addr *b) {
    if (!a || !b) return 0;
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(a->bytes);
    const sockaddr *sb = reinterpret_cast<const sockaddr *>(b->bytes);
    if (sa->sa_family != sb->sa_family) return 0;
    if (sa->sa_family == AF_INET) {
        const sockaddr_in *x = reinterpret_cast<const sockaddr_in *>(a->bytes);
        const sockaddr_in *y = reinterpret_cast<const sockaddr_in *>(b->bytes);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6 *x = reinterpret_cast<const sockaddr_in6 *>(a->bytes);
        const sockaddr_in6 *y = reinterpret_cast<const sockaddr_in6 *>(b->bytes);
        return x->sin6_port == y->sin6_port &&
               memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return a->len == b->len && memcmp(a->bytes, b->bytes, a->len) == 0;
}

long plat_sock_send(plat_socket s, const void *data, size_t len) {
    ssize_t n;
    do {
        n = send(s, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PLAT_SOCK_WOULDBLOCK;
    if (n == 0 && len == 0) return 0;
    return PLAT_SOCK_ERROR;
}

long plat_sock_recv(plat_socket s, void *buf, size_t len) {
    ssize_t n;
    do {
        n = recv(s, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PLAT_SOCK_WOULDBLOCK;
    return PLAT_SOCK_ERROR;
}

int plat_sock_wait(plat_sock_wait_entry *entries, int count, int timeout_ms) {
    if (count < 0 || (count > 0 && !entries)) return -1;
    pollfd fds[16];
    int map[16];
    int n = 0;
    for (int i = 0; i < count; i++) {
        entries[i].readable = 0;
        entries[i].writable = 0;
        if (!entries[i].want_read && !entries[i].want_write) continue;
        if (n == 16) return -1;
        fds[n].fd = entries[i].sock;
        fds[n].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) |
                                           (entries[i].want_write ? POLLOUT : 0));
        fds[n].revents = 0;
        map[n] = i;
        n++;
    }
    int r;
    do {
        r = poll(fds, static_cast<nfds_t>(n), timeout_ms < 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    int ready = 0;
    for (int k = 0; k < n; k++) {
        if (fds[k].revents & POLLNVAL) return -1;
        plat_sock_wait_entry &e = entries[map[k]];
        const bool trouble = (fds[k].revents & (POLLERR | POLLHUP)) != 0;
        if (e.want_read && ((fds[k].revents & POLLIN) || trouble)) e.readable = 1;
        if (e.want_write && ((fds[k].revents & POLLOUT) || trouble)) e.writable = 1;
        if (e.readable || e.writable) ready++;
    }
    return ready;
}

int plat_sock_shutdown_send(plat_socket s) { return shutdown(s, SHUT_WR) == 0 ? 0 : -1; }
