#include "harness.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace vnctest {

namespace {
int ignore_x_errors(Display *, XErrorEvent *) { return 0; }
}

Server::Server() {
    signal(SIGPIPE, SIG_IGN);
    cfg.monitor = -1;
    cfg.no_dxgi = 1;
    cfg.clipboard_disabled = 1;
    cfg.log_fn = on_log;
    cfg.log_ctx = this;
    cfg.auth_fail_fn = on_auth_fail;
    cfg.auth_fail_ctx = this;
}

Server::~Server() {
    close_client();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

void Server::on_log(void *ctx, const char *text) {
    Server *s = static_cast<Server *>(ctx);
    std::lock_guard<std::mutex> g(s->lock_);
    s->logs_.push_back(text);
}

void Server::on_auth_fail(void *ctx) { static_cast<Server *>(ctx)->auth_fails_++; }

void Server::run(int fd) {
    result_ = vnc_serve(fd, &cfg);
    close(fd);
    done_ = true;
}

void Server::start_pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    client_fd_ = sv[0];
    thread_ = std::thread([this, fd = sv[1]] { run(fd); });
}

void Server::start_tcp() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 1) != 0) return;
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) {
            done_ = true;
            return;
        }
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            done_ = true;
            return;
        }
        run(fd);
    });
}

int Server::wait(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done_ && std::chrono::steady_clock::now() < end) usleep(2000);
    if (!done_) return 99;
    if (thread_.joinable()) thread_.join();
    return result_;
}

std::vector<std::string> Server::logs() {
    std::lock_guard<std::mutex> g(lock_);
    return logs_;
}

bool Server::has_log(const std::string &line) {
    for (const auto &l : logs())
        if (l == line) return true;
    return false;
}

bool Server::wait_log(const std::string &prefix, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        for (const auto &l : logs())
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        usleep(2000);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

void Server::close_client() {
    if (client_fd_ >= 0) close(client_fd_);
    client_fd_ = -1;
}

bool send_bytes(int fd, const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool send_bytes(int fd, const std::vector<uint8_t> &b) { return send_bytes(fd, b.data(), b.size()); }

bool recv_exact(int fd, void *buf, size_t n, int timeout_ms) {
    uint8_t *p = static_cast<uint8_t *>(buf);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (n > 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return false;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, left) <= 0) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::vector<uint8_t> recv_n(int fd, size_t n, int timeout_ms) {
    std::vector<uint8_t> b(n);
    if (!recv_exact(fd, b.data(), n, timeout_ms)) return {};
    return b;
}

bool quiet_for(int fd, int ms) {
    pollfd pf{fd, POLLIN, 0};
    return poll(&pf, 1, ms) == 0;
}

bool closed_within(int fd, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0) continue;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return true;
    }
    return false;
}

std::vector<uint8_t> handshake_none(int fd) {
    auto v = recv_n(fd, 12);
    if (v.empty() || !send_bytes(fd, "RFB 003.008\n", 12)) return {};
    auto sec = recv_n(fd, 2);
    if (sec.size() != 2 || sec[1] != 1) return {};
    uint8_t choice = 1;
    if (!send_bytes(fd, &choice, 1)) return {};
    auto result = recv_n(fd, 4);
    if (result != std::vector<uint8_t>{0, 0, 0, 0}) return {};
    uint8_t shared = 1;
    if (!send_bytes(fd, &shared, 1)) return {};
    auto init = recv_n(fd, 24);
    if (init.empty()) return {};
    auto name = recv_n(fd, be32(init.data() + 20));
    return init;
}

bool send_encodings(int fd, const Encodings &e) {
    std::vector<int32_t> list;
    if (e.tight) list.push_back(7);
    if (e.copyrect) list.push_back(1);
    if (e.raw) list.push_back(0);
    if (e.ext) list.push_back(-308);
    std::vector<uint8_t> b{2, 0, static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
    for (int32_t v : list) {
        uint32_t u = static_cast<uint32_t>(v);
        b.insert(b.end(), {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
                           static_cast<uint8_t>(u)});
    }
    return send_bytes(fd, b);
}

bool send_update_request(int fd, bool incremental, int w, int h) {
    uint8_t b[10] = {3, static_cast<uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0,
                     static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), static_cast<uint8_t>(h >> 8),
                     static_cast<uint8_t>(h)};
    return send_bytes(fd, b, sizeof b);
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

Display *x_open() {
    XSetErrorHandler(ignore_x_errors);
    return XOpenDisplay(nullptr);
}

void x_fill(Display *d, int x, int y, int w, int h, uint32_t rgb) {
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d, gc);
    XSync(d, False);
}

namespace {
void put_pixels(Display *d, int x, int y, int w, int h, const std::vector<uint32_t> &px) {
    int scr = DefaultScreen(d);
    char *data = static_cast<char *>(malloc(static_cast<size_t>(w) * h * 4));
    memcpy(data, px.data(), static_cast<size_t>(w) * h * 4);
    XImage *im = XCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap, 0, data,
                              static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XPutImage(d, DefaultRootWindow(d), gc, im, 0, 0, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d, gc);
    XDestroyImage(im);
    XSync(d, False);
}
} // namespace

void x_noise(Display *d, int x, int y, int w, int h, unsigned seed) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    uint32_t s = seed * 2654435761u + 1;
    for (auto &p : px) {
        s = s * 1664525u + 1013904223u;
        p = s >> 8;
    }
    put_pixels(d, x, y, w, h, px);
}

void x_gradient(Display *d, int x, int y, int w, int h) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            px[static_cast<size_t>(r) * w + c] =
                (static_cast<uint32_t>(c * 255 / (w > 1 ? w - 1 : 1)) << 16) |
                (static_cast<uint32_t>(r * 255 / (h > 1 ? h - 1 : 1)) << 8) | static_cast<uint32_t>((c + r) & 0xFF);
    put_pixels(d, x, y, w, h, px);
}

void x_text(Display *d, int x, int y, const char *text, uint32_t rgb) {
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, rgb);
    XDrawString(d, DefaultRootWindow(d), gc, x, y, text, static_cast<int>(strlen(text)));
    XFreeGC(d, gc);
    XSync(d, False);
}

std::vector<uint32_t> x_read(Display *d, int x, int y, int w, int h) {
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    XImage *im = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                           AllPlanes, ZPixmap);
    if (!im) return {};
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) out[static_cast<size_t>(r) * w + c] = XGetPixel(im, c, r) & 0xFFFFFF;
    XDestroyImage(im);
    return out;
}

void x_blank_cursor(Display *d) {
    Window root = DefaultRootWindow(d);
    char zero[8] = {};
    Pixmap p = XCreateBitmapFromData(d, root, zero, 8, 8);
    XColor black{};
    Cursor c = XCreatePixmapCursor(d, p, p, &black, &black, 0, 0);
    XDefineCursor(d, root, c);
    XFreePixmap(d, p);
    XSync(d, False);
}

void x_default_cursor(Display *d) {
    XUndefineCursor(d, DefaultRootWindow(d));
    XSync(d, False);
}

void x_warp(Display *d, int x, int y) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
}

void x_set_monitors(Display *d, const std::vector<Monitor> &monitors, size_t primary) {
    Window root = DefaultRootWindow(d);
    for (int i = 0; i < 16; i++) {
        std::string name = "VXM" + std::to_string(i);
        Atom a = XInternAtom(d, name.c_str(), False);
        XRRDeleteMonitor(d, root, a);
    }
    XSync(d, False);
    XRRScreenResources *res = XRRGetScreenResources(d, root);
    RROutput output = res && res->noutput > 0 ? res->outputs[0] : 0;
    for (size_t i = 0; i < monitors.size(); i++) {
        XRRMonitorInfo *m = XRRAllocateMonitor(d, i == primary && output ? 1 : 0);
        std::string name = "VXM" + std::to_string(i);
        m->name = XInternAtom(d, name.c_str(), False);
        m->primary = i == primary;
        m->x = monitors[i].x;
        m->y = monitors[i].y;
        m->width = monitors[i].w;
        m->height = monitors[i].h;
        m->mwidth = monitors[i].w / 4;
        m->mheight = monitors[i].h / 4;
        if (i == primary && output) m->outputs[0] = output;
        XRRSetMonitor(d, root, m);
        XFree(m);
    }
    if (res) XRRFreeScreenResources(res);
    XSync(d, False);
}

} // namespace vnctest
