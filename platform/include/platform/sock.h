// Socket helpers the TLS client needs beyond the relay library's netcompat:
// a loopback listener on a free port, non-blocking accept with the peer's
// address, address comparison, single non-blocking sends and receives, and a
// wait on several sockets for reading and writing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
typedef uintptr_t plat_socket;
#else
typedef int plat_socket;
#endif
#define PLAT_INVALID_SOCKET ((plat_socket)-1)

// Results of the single-call functions below besides a byte count.
#define PLAT_SOCK_ERROR (-1)
#define PLAT_SOCK_WOULDBLOCK (-2)

// A socket address kept as opaque bytes (large enough for any family).
typedef struct plat_sock_addr {
    unsigned char bytes[128];
    unsigned len;
} plat_sock_addr;

// Blocking IPv4 TCP listener bound to 127.0.0.1 on a port the system picks,
// listening with the given backlog; its port goes to *port. -1 on failure.
plat_socket plat_sock_listen_loopback(int backlog, unsigned *port);

// Local (bound) address of a socket; 0 or -1.
int plat_sock_local_addr(plat_socket s, plat_sock_addr *out);

// One accept on a listener (non-blocking when the listener is). The new
// socket, with the peer's address in *peer when peer is not null; or
// PLAT_INVALID_SOCKET when nothing is waiting or accept failed.
plat_socket plat_sock_accept(plat_socket listener, plat_sock_addr *peer);

// 1 when both addresses hold the same family, address and port, else 0.
int plat_sock_addr_equal(const plat_sock_addr *a, const plat_sock_addr *b);

// One send: the count of bytes sent (> 0), PLAT_SOCK_WOULDBLOCK, or
// PLAT_SOCK_ERROR (0 is never returned for len > 0). Never raises a signal
// when the peer has gone.
long plat_sock_send(plat_socket s, const void *data, size_t len);

// One receive: the count of bytes received, 0 when the peer closed,
// PLAT_SOCK_WOULDBLOCK (nothing waiting on a non-blocking socket, or the
// receive time-out expired), or PLAT_SOCK_ERROR.
long plat_sock_recv(plat_socket s, void *buf, size_t len);

// One socket of a wait: what the caller waits for, and what came true.
// A socket in error or closed by the peer reports itself ready for what was
// asked, so that the next send or receive returns the reason.
typedef struct plat_sock_wait_entry {
    plat_socket sock;
    int want_read;
    int want_write;
    int readable;
    int writable;
} plat_sock_wait_entry;

// Waits at most timeout_ms (negative: no limit) until one of the entries is
// ready. Returns the number of ready entries, 0 on time-out, -1 on error.
// Entries that ask for nothing are ignored.
int plat_sock_wait(plat_sock_wait_entry *entries, int count, int timeout_ms);

// Ends the sending direction only (the peer reads the end of the stream while
// the other direction stays open); 0 or -1.
int plat_sock_shutdown_send(plat_socket s);
