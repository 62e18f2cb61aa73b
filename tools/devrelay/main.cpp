// vexal-devrelay: command line, TLS set-up, the listening socket and the
// accept loop with its bound on live connections.
#include "devrelay.h"

#include "vexal_build_settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace devrelay {
// Global options, filled once by parse_args before any other thread starts and then only read,
// including by the relay code in relay.cpp.
Options g_opt;
// Connections currently being served. Only the accept loop raises it, just before it starts a
// thread. That thread lowers it when it ends, or the catch in start_thread lowers it when no
// thread could start.
std::atomic<int> g_live_conns{0};
}

using namespace devrelay;

namespace {

// Threads currently sending a busy refusal. It is capped at kMaxRefusing so that a flood past
// max_conns cannot start any number of threads.
std::atomic<int> g_refusing{0};
// Set by --exit-with-parent; main then starts a thread that watches the parent process.
bool g_exit_with_parent = false;
const int kMaxRefusing = 16;

void usage(FILE *out) {
    fprintf(out,
            "usage: vexal-devrelay [--listen ADDR] [--port N] [--psk KEY] [--cert FILE --key FILE | --plain]\n"
            "                      [--port-file PATH] [--max-conns N] [--pair-timeout MS] [--exit-with-parent]\n"
            "                      [--taken ID|all]... [--in-use-first N] [--grant ID]\n"
            "                      [--fail STEP:CODE]... [--delay STEP:MS]... [--withhold STEP]...\n"
            "A development relay for tests and the demo. Defaults: 127.0.0.1, port 9998 (0 picks a free\n"
            "port, written to --port-file and logged). The key comes from --psk, else VEXAL_PSK, else the\n"
            "built-in development key. TLS 1.2 with the given certificate and key, or plain TCP with\n"
            "--plain on a loopback address only.\n"
            "STEP is one of hello, auth, register, connect, tunnel, bind, ping.\n");
}

// Accepts only a whole decimal number in [lo, hi]. For example "80x" fails on *end, "" fails at
// once and "70000" fails the range for --port. errno is cleared first so an out-of-range strtol
// result (ERANGE) is caught. strtol skips leading whitespace, so " 80" passes.
bool parse_int(const char *text, int lo, int hi, int *out) {
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

// True only for exactly six ASCII digits: "004211" passes, while "4211" and "00421a" fail.
bool is_id(const std::string &s) {
    if (s.size() != 6) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// "step:value" for --fail and --delay.
bool parse_step_value(const char *text, int lo, int hi, int *step, int *value) {
    // The step name is the text before the first colon and the value is everything after it.
    // "auth:3" gives the auth step and 3, "ping" with no colon fails, and an unknown name makes
    // step_from_name return -1.
    const char *colon = strchr(text, ':');
    if (!colon) return false;
    *step = step_from_name(std::string(text, (size_t)(colon - text)));
    return *step >= 0 && parse_int(colon + 1, lo, hi, value);
}

// Walks argv once. Repeated options overwrite earlier values, except that --taken adds to a set
// and --fail/--delay/--withhold fill per-step slots. After the loop it settles the key and checks
// that TLS and plain mode are consistent. On any failure it sets *err and returns false, and main
// then prints usage and exits 2.
bool parse_args(int argc, char **argv, std::string *err) {
    bool psk_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as this option's value and advances i so the loop does not read
        // it as an option. "--port" given last yields "--port needs a value".
        auto value = [&](const char **out) {
            if (i + 1 >= argc) {
                *err = a + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        } else if (a == "--plain") {
            g_opt.plain = true;
        } else if (a == "--exit-with-parent") {
            g_exit_with_parent = true;
        } else if (a == "--listen") {
            if (!value(&v)) return false;
            g_opt.listen = v;
        } else if (a == "--port") {
            if (!value(&v)) return false;
            // The comma expression stores the message and then returns false, so each bad value is
            // reported in one line.
            if (!parse_int(v, 0, 65535, &g_opt.port)) return *err = "bad --port", false;
        } else if (a == "--psk") {
            if (!value(&v)) return false;
            g_opt.psk = v;
            psk_given = true;
        } else if (a == "--cert") {
            if (!value(&v)) return false;
            g_opt.cert = v;
        } else if (a == "--key") {
            if (!value(&v)) return false;
            g_opt.key = v;
        } else if (a == "--port-file") {
            if (!value(&v)) return false;
            g_opt.port_file = v;
        } else if (a == "--max-conns") {
            if (!value(&v)) return false;
            if (!parse_int(v, 1, 100000, &g_opt.max_conns)) return *err = "bad --max-conns", false;
        } else if (a == "--pair-timeout") {
            if (!value(&v)) return false;
            if (!parse_int(v, 1, 3600000, &g_opt.pair_timeout_ms)) return *err = "bad --pair-timeout", false;
        } else if (a == "--taken") {
            if (!value(&v)) return false;
            // "all" marks every ID as taken; otherwise six-digit IDs collect in a set, where
            // duplicates collapse.
            if (std::string(v) == "all") g_opt.all_taken = true;
            else if (is_id(v)) g_opt.taken.insert(v);
            else return *err = "bad --taken (6 digits or all)", false;
        } else if (a == "--in-use-first") {
            if (!value(&v)) return false;
            if (!parse_int(v, 0, 1000000, &g_opt.in_use_first)) return *err = "bad --in-use-first", false;
        } else if (a == "--grant") {
            if (!value(&v)) return false;
            if (!is_id(v)) return *err = "bad --grant (6 digits)", false;
            g_opt.grant = v;
        } else if (a == "--fail") {
            if (!value(&v)) return false;
            int step, code;
            if (!parse_step_value(v, 0, 255, &step, &code)) return *err = "bad --fail (STEP:CODE)", false;
            g_opt.fail_code[step] = code;
        } else if (a == "--delay") {
            if (!value(&v)) return false;
            int step, ms;
            if (!parse_step_value(v, 0, 600000, &step, &ms)) return *err = "bad --delay (STEP:MS)", false;
            g_opt.delay_ms[step] = ms;
        } else if (a == "--withhold") {
            if (!value(&v)) return false;
            int step = step_from_name(v);
            if (step < 0) return *err = "bad --withhold (STEP)", false;
            g_opt.withhold[step] = true;
        } else {
            *err = "unknown option " + a;
            return false;
        }
    }
    // Key order is --psk, then a non-empty VEXAL_PSK, then the built-in key. An explicit --psk ""
    // still counts as given and is caught as empty below. psk_builtin only changes the word in the
    // listening log line.
    if (!psk_given) {
        const char *env = getenv("VEXAL_PSK");
        if (env && *env) {
            g_opt.psk = env;
        } else {
            g_opt.psk = VEXAL_DEFAULT_PSK;
            g_opt.psk_builtin = true;
        }
    }
    if (g_opt.psk.empty()) return *err = "the key is empty", false;
    // Plain mode and a certificate are mutually exclusive, and TLS needs both the certificate and
    // the key files.
    if (g_opt.plain && (!g_opt.cert.empty() || !g_opt.key.empty()))
        return *err = "--plain and --cert/--key exclude each other", false;
    if (!g_opt.plain && (g_opt.cert.empty() || g_opt.key.empty()))
        return *err = "give --cert FILE and --key FILE, or --plain", false;
    return true;
}

// IPv4 counts the whole 127/8 range. IPv6 counts ::1 and v4-mapped addresses whose embedded IPv4
// part starts with 127; s6_addr[12] is the first octet of that embedded part. Every other family
// is not loopback.
bool is_loopback(const struct sockaddr *sa) {
    if (sa->sa_family == AF_INET)
        return (ntohl(((const struct sockaddr_in *)sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family == AF_INET6) {
        const struct in6_addr *a = &((const struct sockaddr_in6 *)sa)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(a)) return true;
        if (IN6_IS_ADDR_V4MAPPED(a)) return a->s6_addr[12] == 127;
    }
    return false;
}

// Formats as host:port for IPv4 and [host]:port for IPv6, and as "?" for any other family.
std::string address_text(const struct sockaddr *sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (sa->sa_family == AF_INET) {
        auto *in = (const struct sockaddr_in *)sa;
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6) {
        auto *in6 = (const struct sockaddr_in6 *)sa;
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

// Binds and listens; -1 with a message on failure. Plain TCP is refused on
// any address that is not loopback.
int open_listener(std::string *err) {
    // Resolves the --listen text with the numeric port and tries each result in order; the first
    // that both binds and listens wins. *err is overwritten on each failed attempt, so when all
    // fail the message describes the last address tried.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo *res = nullptr;
    std::string port = std::to_string(g_opt.port);
    int rc = getaddrinfo(g_opt.listen.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        *err = "cannot resolve " + g_opt.listen + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    *err = "no usable address for " + g_opt.listen;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        // In plain mode, non-loopback results are skipped. A name that resolves to both kinds
        // still works on its loopback address.
        if (g_opt.plain && !is_loopback(ai->ai_addr)) {
            *err = "plain TCP only on a loopback address (" + address_text(ai->ai_addr) + " is not)";
            continue;
        }
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        // SO_REUSEADDR lets a restarted relay bind the port while connections of an earlier run
        // are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, 128) == 0) break;
        *err = "cannot listen on " + address_text(ai->ai_addr) + ": " + strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Pins both the minimum and the maximum to TLS 1.2. Ignoring an unexpected EOF stops a peer that
// closes without close_notify from counting as an error. The certificate, the key and their match
// are checked in turn, and the first failure is reported together with the earliest queued OpenSSL
// error.
SSL_CTX *make_tls_context(std::string *err) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *err = "SSL_CTX_new failed";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(ctx, g_opt.cert.c_str()) != 1) {
        *err = "cannot load the certificate " + g_opt.cert;
    } else if (SSL_CTX_use_PrivateKey_file(ctx, g_opt.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        *err = "cannot load the private key " + g_opt.key;
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        *err = "the private key does not match the certificate";
    } else {
        return ctx;
    }
    unsigned long e = ERR_get_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        *err += std::string(" (") + buf + ")";
    }
    SSL_CTX_free(ctx);
    return nullptr;
}

// Writes PATH.tmp and then renames it over PATH, so a test polling the path sees either no file or
// the complete port number, never a partial write.
bool write_port_file(int port) {
    std::string tmp = g_opt.port_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    fprintf(f, "%d\n", port);
    if (fclose(f) != 0) return false;
    return rename(tmp.c_str(), g_opt.port_file.c_str()) == 0;
}

// Uses only write and _exit, which are async-signal-safe. The process ends with status 0 without
// closing connections.
extern "C" void on_signal(int) {
    static const char text[] = "devrelay stopping\n";
    ssize_t r = write(2, text, sizeof text - 1);
    (void)r;
    _exit(0);
}

// The caller has already raised the counter that busy selects. The thread, or the catch when no
// thread can start, lowers that same counter exactly once. c.reset() drops this thread's reference
// before the count falls. When conn_open returns null, nothing is served but the count is still
// lowered.
void start_thread(int fd, SSL_CTX *tls, int number, const std::string &peer, bool busy) {
    try {
        std::thread([=] {
            std::shared_ptr<Conn> c = conn_open(fd, tls, number, peer);
            if (c) {
                if (busy) refuse_busy(c);
                else serve_connection(c);
            }
            c.reset();
            if (busy) --g_refusing;
            else --g_live_conns;
        }).detach();
    } catch (...) {
        log_line("#%d cannot start a thread; closed", number);
        close(fd);
        if (busy) --g_refusing;
        else --g_live_conns;
    }
}

} // namespace

// The order is: options, parent watch, SIGPIPE, descriptor limit, stop signals, TLS context,
// listener, port file, and then the accept loop, which never returns.
int main(int argc, char **argv) {
    std::string err;
    if (!parse_args(argc, argv, &err)) {
        fprintf(stderr, "vexal-devrelay: %s\n", err.c_str());
        usage(stderr);
        return 2;
    }
    if (g_exit_with_parent) {
        // A test that crashed must not leave its relay behind.
        pid_t parent = getppid();
        // Polls every 250 ms. When the parent dies the process is re-parented, getppid changes and
        // the relay exits with status 0.
        std::thread([parent] {
            while (getppid() == parent) usleep(250 * 1000);
            _exit(0);
        }).detach();
    }
    // A send to a peer that has gone then fails with EPIPE instead of killing the whole process.
    signal(SIGPIPE, SIG_IGN);
    // A TLS connection takes three descriptors; make room for the full count.
    struct rlimit rl;
    // Raises the soft descriptor limit to the hard limit. Failure is ignored, and the old limit
    // stays.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    SSL_CTX *tls = nullptr;
    if (!g_opt.plain) {
        tls = make_tls_context(&err);
        if (!tls) {
            fprintf(stderr, "vexal-devrelay: %s\n", err.c_str());
            return 1;
        }
    }
    int lfd = open_listener(&err);
    if (lfd < 0) {
        fprintf(stderr, "vexal-devrelay: %s\n", err.c_str());
        return 1;
    }
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // Reads back the bound address, because --port 0 lets the kernel pick the port and only
    // getsockname reveals it.
    getsockname(lfd, (struct sockaddr *)&ss, &sl);
    int port = ntohs(ss.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&ss)->sin6_port
                                              : ((struct sockaddr_in *)&ss)->sin_port);
    // The file is written only after listen succeeded, so a reader of the file can connect at
    // once.
    if (!g_opt.port_file.empty() && !write_port_file(port)) {
        fprintf(stderr, "vexal-devrelay: cannot write %s\n", g_opt.port_file.c_str());
        return 1;
    }
    log_line("listening on %s (%s, %s key, at most %d connections)", address_text((struct sockaddr *)&ss).c_str(),
             tls ? "TLS 1.2" : "plain TCP", g_opt.psk_builtin ? "built-in" : "given", g_opt.max_conns);

    // Numbers every accepted connection from 1, refused ones included. The number appears as #N in
    // every log line about that connection.
    int counter = 0;
    for (;;) {
        struct sockaddr_storage peer;
        socklen_t pl = sizeof peer;
        int fd = accept4(lfd, (struct sockaddr *)&peer, &pl, SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR and ECONNABORTED are retried at once. Any other error waits 100 ms before the
            // next accept.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            log_line("accept failed: %s", strerror(errno));
            usleep(100 * 1000);   // out of descriptors: let connections end
            continue;
        }
        int one = 1;
        // Protocol frames are small, so Nagle's delay is turned off for each accepted socket.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int number = ++counter;
        std::string who = address_text((struct sockaddr *)&peer);
        // At the limit, a connection gets a thread that only sends a busy error. Once 16 such
        // threads run, further connections are closed with no reply. With --max-conns 2 and two
        // live connections, the third is refused with an error, and a seventeenth concurrent
        // refusal is just closed.
        if (g_live_conns.load() >= g_opt.max_conns) {
            if (g_refusing.load() >= kMaxRefusing) {
                log_line("#%d from %s: busy, closed at once", number, who.c_str());
                close(fd);
                continue;
            }
            // Raised before the thread starts so that start_thread's decrement balances it.
            ++g_refusing;
            log_line("#%d from %s: busy (%d connections): ERROR %d", number, who.c_str(), g_live_conns.load(), 6);
            start_thread(fd, tls, number, who, true);
            continue;
        }
        // Only this loop raises g_live_conns, and the serving threads only lower it. The check
        // above and this increment therefore cannot interleave with another increment, and the
        // count never exceeds max_conns.
        ++g_live_conns;
        log_line("#%d connection from %s", number, who.c_str());
        start_thread(fd, tls, number, who, false);
    }
}
