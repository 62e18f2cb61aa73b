// libvncclient as the viewer: every update must decode to exactly the pixels
// of the Xvfb screen, for Tight and Raw, 32, 16 and 8 bits per pixel, after
// full and incremental requests, after SetPixelFormat and across a monitor
// switch; a static screen sends nothing and a change sends only its tiles.
#include <gtest/gtest.h>

#include <X11/extensions/Xfixes.h>
#include <rfb/rfbclient.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "session.h"
#include "process.h"
#include "xvfb.h"

using namespace vnctest;

namespace {

const int kWidth = 1100, kHeight = 300;
Display *g_dpy = nullptr;
vexal::test::Xvfb *g_xvfb = nullptr;

void quiet_log(const char *, ...) {}

struct Format {
    const char *name;
    int bpp, depth, big_endian;
    int rmax, gmax, bmax, rshift, gshift, bshift;
};
const Format k32{"32", 32, 24, 0, 255, 255, 255, 16, 8, 0};
const Format k16{"16", 16, 16, 0, 31, 63, 31, 11, 5, 0};
const Format k16be{"16be", 16, 16, 1, 31, 63, 31, 11, 5, 0};
const Format k8{"8", 8, 8, 0, 7, 7, 3, 0, 3, 6};

struct Rect {
    int x, y, w, h;
};

class Viewer {
public:
    ~Viewer() { cleanup(); }
    // Ends the connection; rfbClientCleanup leaves the framebuffer to the caller.
    void cleanup() {
        if (!cl_) return;
        free(cl_->frameBuffer);
        rfbClientCleanup(cl_);
        cl_ = nullptr;
    }
    bool connect(unsigned port, const Format &f, const char *encodings, const char *password = nullptr) {
        rfbClientLog = rfbClientErr = quiet_log;
        cl_ = rfbGetClient(8, 3, 4);
        set_format(f);
        free(cl_->serverHost);   // rfbGetClient's own empty text
        cl_->serverHost = strdup("127.0.0.1");
        cl_->serverPort = static_cast<int>(port);
        cl_->appData.encodingsString = encodings;
        cl_->appData.enableJPEG = FALSE;
        cl_->appData.compressLevel = 1;
        cl_->appData.useRemoteCursor = FALSE;
        cl_->canHandleNewFBSize = TRUE;
        password_ = password ? password : "";
        rfbClientSetClientData(cl_, &kTag, this);
        cl_->GetPassword = [](rfbClient *c) -> char * {
            return strdup(static_cast<Viewer *>(rfbClientGetClientData(c, &kTag))->password_.c_str());
        };
        cl_->GotFrameBufferUpdate = [](rfbClient *c, int x, int y, int w, int h) {
            static_cast<Viewer *>(rfbClientGetClientData(c, &kTag))->rects_.push_back({x, y, w, h});
        };
        cl_->FinishedFrameBufferUpdate = [](rfbClient *c) {
            Viewer *v = static_cast<Viewer *>(rfbClientGetClientData(c, &kTag));
            // Updates that carry only the ExtendedDesktopSize rectangle change no pixel.
            if (v->rects_.empty()) return;
            v->updates_++;
            v->seen_rects_.insert(v->seen_rects_.end(), v->rects_.begin(), v->rects_.end());
            v->rects_.clear();
        };
        if (!rfbInitClient(cl_, nullptr, nullptr)) {
            cl_ = nullptr;  // freed by libvncclient
            return false;
        }
        return true;
    }
    void set_format(const Format &f) {
        format_ = f;
        rfbPixelFormat &pf = cl_->format;
        pf.bitsPerPixel = static_cast<uint8_t>(f.bpp);
        pf.depth = static_cast<uint8_t>(f.depth);
        pf.bigEndian = static_cast<uint8_t>(f.big_endian);
        pf.trueColour = 1;
        pf.redMax = static_cast<uint16_t>(f.rmax);
        pf.greenMax = static_cast<uint16_t>(f.gmax);
        pf.blueMax = static_cast<uint16_t>(f.bmax);
        pf.redShift = static_cast<uint8_t>(f.rshift);
        pf.greenShift = static_cast<uint8_t>(f.gshift);
        pf.blueShift = static_cast<uint8_t>(f.bshift);
    }
    // Handles messages until pred() holds or the time runs out.
    bool pump_until(const std::function<bool()> &pred, int timeout_ms = 8000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // The library reads ahead: a whole message may already sit in its
            // buffer, where waiting on the socket would not see it.
            int r = cl_->buffered > 0 ? 1 : WaitForMessage(cl_, 20000);
            if (r < 0) return false;
            if (r > 0 && !HandleRFBServerMessage(cl_)) return false;
        }
        return true;
    }
    // Handles whatever arrives during ms.
    void pump_for(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        pump_until([&] { return std::chrono::steady_clock::now() > end; }, ms + 1000);
    }
    // The framebuffer pixel that the screen pixel 0xRRGGBB must become.
    uint32_t expected(uint32_t rgb) const {
        const Format &f = format_;
        uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
        return (((r * f.rmax + 127) / 255) << f.rshift) | (((g * f.gmax + 127) / 255) << f.gshift) |
               (((b * f.bmax + 127) / 255) << f.bshift);
    }
    uint32_t fb_pixel(int x, int y) const {
        int bytes = format_.bpp / 8;
        const uint8_t *p = cl_->frameBuffer + (static_cast<size_t>(y) * cl_->width + x) * bytes;
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++)
            v |= static_cast<uint32_t>(p[i]) << (8 * (format_.big_endian ? bytes - 1 - i : i));
        return v;
    }
    // Number of pixels of the framebuffer that differ from the screen area at
    // (sx, sy); where the framebuffer reaches beyond the screen it must be black.
    long mismatches(int sx, int sy) const {
        Window root;
        int rx, ry;
        unsigned rw = 0, rh = 0, border, depth;
        XGetGeometry(g_dpy, DefaultRootWindow(g_dpy), &root, &rx, &ry, &rw, &rh, &border, &depth);
        int w = std::min(cl_->width, static_cast<int>(rw) - sx), h = std::min(cl_->height, static_cast<int>(rh) - sy);
        auto screen = x_read(g_dpy, sx, sy, w, h);
        long bad = 0;
        for (int y = 0; y < cl_->height; y++)
            for (int x = 0; x < cl_->width; x++) {
                uint32_t want = x < w && y < h ? screen[static_cast<size_t>(y) * w + x] : 0;
                if (fb_pixel(x, y) != expected(want)) bad++;
            }
        return bad;
    }
    // Differences outside the rectangle (framebuffer coordinates), and inside it.
    void mismatches_split(const Rect &r, long *outside, long *inside) const {
        auto screen = x_read(g_dpy, 0, 0, cl_->width, cl_->height);
        *outside = *inside = 0;
        for (int y = 0; y < cl_->height; y++)
            for (int x = 0; x < cl_->width; x++)
                if (fb_pixel(x, y) != expected(screen[static_cast<size_t>(y) * cl_->width + x])) {
                    bool in = x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
                    (in ? *inside : *outside) += 1;
                }
    }
    bool matches_screen(int sx = 0, int sy = 0, int timeout_ms = 8000) {
        return pump_until([&] { return updates_ > 0 && mismatches(sx, sy) == 0; }, timeout_ms);
    }

    rfbClient *cl_ = nullptr;
    int updates_ = 0;
    std::vector<Rect> rects_;
    std::vector<Rect> seen_rects_;  // of every update with pixels, for the test to clear
    Format format_ = k32;
    std::string password_;
    static int kTag;
};
int Viewer::kTag;

void draw_scene() {
    x_fill(g_dpy, 0, 0, kWidth, kHeight, 0xF0F0F0);
    x_fill(g_dpy, 0, 0, 300, 120, 0xFFFFFF);
    for (int i = 0; i < 8; i++) x_text(g_dpy, 10, 20 + i * 13, "Texto de prueba: la ventana del viewer", 0x101010);
    x_gradient(g_dpy, 320, 10, 500, 130);
    x_noise(g_dpy, 830, 150, 270, 150, 3);
    x_fill(g_dpy, 100, 200, 400, 60, 0x3366CC);
    x_fill(g_dpy, 520, 180, 7, 90, 0xCC3333);
}

class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        x_set_monitors(g_dpy, {});
        x_blank_cursor(g_dpy);
        draw_scene();
    }
    void start(int no_dxgi = 1) {
        srv_.cfg.no_dxgi = no_dxgi;
        srv_.start_tcp();
    }
    Server srv_;
};

struct MatrixCase {
    const char *name;
    Format format;
    const char *encodings;
    int no_dxgi;
};
void PrintTo(const MatrixCase &c, std::ostream *os) { *os << c.name; }

class Decoding : public ViewerTest, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(Decoding, FullThenIncrementalMatchTheScreen) {
    const MatrixCase &c = GetParam();
    start(c.no_dxgi);
    Viewer v;
    ASSERT_TRUE(v.connect(srv_.port(), c.format, c.encodings));
    ASSERT_EQ(v.cl_->width, kWidth);
    ASSERT_EQ(v.cl_->height, kHeight);
    EXPECT_TRUE(v.matches_screen()) << v.mismatches(0, 0) << " pixels differ";
    // Changes after the first update arrive as incremental updates.
    x_noise(g_dpy, 40, 40, 200, 100, 11);
    x_text(g_dpy, 600, 250, "Una linea nueva de texto", 0x000000);
    x_fill(g_dpy, 1090, 290, 10, 10, 0x00FF00);
    EXPECT_TRUE(v.matches_screen()) << v.mismatches(0, 0) << " pixels differ";
    bool tight = strstr(c.encodings, "tight") != nullptr;
    EXPECT_TRUE(srv_.has_log(std::string("Encodings: tight=") + (tight ? "1" : "0") + " raw=1 copyrect=0 ext-desktop-size -> usando " +
                             (tight ? "tight." : "raw.")));
    v.cleanup();
    EXPECT_EQ(srv_.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Decoding,
    ::testing::Values(MatrixCase{"tight32", k32, "tight raw", 1}, MatrixCase{"tight16", k16, "tight raw", 1},
                      MatrixCase{"tight8", k8, "tight raw", 1}, MatrixCase{"raw32", k32, "raw", 1},
                      MatrixCase{"raw16", k16, "raw", 1}, MatrixCase{"raw16be", k16be, "raw", 1},
                      MatrixCase{"raw8", k8, "raw", 1}, MatrixCase{"tight32_duplication", k32, "tight raw", 0},
                      MatrixCase{"raw16_duplication", k16, "raw", 0}),
    [](const ::testing::TestParamInfo<MatrixCase> &i) { return std::string(i.param.name); });

bool same_rect(const Rect &a, const Rect &b) { return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h; }

// Every rectangle is one of the tiles, and each tile is among them.
void expect_tiles(const std::vector<Rect> &got, const std::vector<Rect> &tiles) {
    for (const Rect &r : got) {
        bool known = false;
        for (const Rect &t : tiles) known |= same_rect(r, t);
        EXPECT_TRUE(known) << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
    for (const Rect &t : tiles) {
        bool sent = false;
        for (const Rect &r : got) sent |= same_rect(r, t);
        EXPECT_TRUE(sent) << "tile " << t.x << "," << t.y << " not sent";
    }
}

TEST_F(ViewerTest, StaticScreenSendsNothingAndAChangeOnlyItsTiles) {
    start();
    Viewer v;
    ASSERT_TRUE(v.connect(srv_.port(), k32, "tight raw"));
    ASSERT_TRUE(v.matches_screen());
    int before = v.updates_;
    v.pump_for(400);
    EXPECT_EQ(v.updates_, before);
    // Tile column 1, row 3 (x 512..1023, y 192..255) only, in however many
    // updates it takes until the picture is right again.
    v.seen_rects_.clear();
    x_fill(g_dpy, 700, 200, 20, 20, 0x00AA00);
    ASSERT_TRUE(v.matches_screen());
    expect_tiles(v.seen_rects_, {{512, 192, 512, 64}});
    // Two tiles in different rows and columns.
    v.seen_rects_.clear();
    x_fill(g_dpy, 5, 5, 3, 3, 0x112233);
    x_fill(g_dpy, 1050, 280, 3, 3, 0x445566);
    ASSERT_TRUE(v.matches_screen());
    expect_tiles(v.seen_rects_, {{0, 0, 512, 64}, {1024, 256, 76, 44}});
}

TEST_F(ViewerTest, SetPixelFormatDuringTheSession) {
    start();
    Viewer v;
    ASSERT_TRUE(v.connect(srv_.port(), k32, "tight raw"));
    ASSERT_TRUE(v.matches_screen());
    for (const Format &f : {k16, k8, k32}) {
        v.set_format(f);
        ASSERT_TRUE(SetFormatAndEncodings(v.cl_));
        // The server sends the whole framebuffer again in the new format.
        EXPECT_TRUE(v.matches_screen()) << f.name << ": " << v.mismatches(0, 0) << " pixels differ";
    }
    EXPECT_TRUE(srv_.has_log("Formato de pixel: 8 bpp, depth 8, LE."));
}

Rect cursor_rect() {
    XFixesCursorImage *ci = XFixesGetCursorImage(g_dpy);
    Rect r{ci->x - ci->xhot, ci->y - ci->yhot, ci->width, ci->height};
    XFree(ci);
    return r;
}

TEST_F(ViewerTest, DrawnCursorChangesTheTilesItCrosses) {
    start();
    x_default_cursor(g_dpy);
    x_warp(g_dpy, 200, 180);
    Viewer v;
    ASSERT_TRUE(v.connect(srv_.port(), k32, "tight raw"));
    ASSERT_TRUE(v.pump_until([&] { return v.updates_ > 0; }));
    // The picture equals the screen except where the cursor is drawn in.
    long diff = v.mismatches(0, 0);
    EXPECT_GT(diff, 10);
    EXPECT_LT(diff, 32 * 32);
    // The cursor leaves tile (0, 2) and enters tile (1, 0); nothing else is
    // sent until the picture shows it at its new place.
    v.seen_rects_.clear();
    x_warp(g_dpy, 900, 40);
    ASSERT_TRUE(v.pump_until([&] {
        long outside = 0, inside = 0;
        v.mismatches_split(cursor_rect(), &outside, &inside);
        return outside == 0 && inside > 0;
    }));
    expect_tiles(v.seen_rects_, {{0, 128, 512, 64}, {512, 0, 512, 64}});
    x_blank_cursor(g_dpy);
    EXPECT_TRUE(v.matches_screen());
}

TEST_F(ViewerTest, DuplicationModeRestoresThePictureUnderAMovedCursor) {
    start(0);
    x_default_cursor(g_dpy);
    x_warp(g_dpy, 200, 180);
    Viewer v;
    ASSERT_TRUE(v.connect(srv_.port(), k32, "tight raw"));
    long outside = -1, inside = 0;
    // The first picture: the screen with the cursor drawn in at its place.
    ASSERT_TRUE(v.pump_until([&] {
        v.mismatches_split(cursor_rect(), &outside, &inside);
        return v.updates_ > 0 && outside == 0 && inside > 0;
    })) << outside << " outside, " << inside << " inside";
    EXPECT_TRUE(srv_.has_log("DXGI: Desktop Duplication activo (1 monitor)"));
    for (auto pos : {std::pair<int, int>{900, 40}, {905, 44}, {60, 270}}) {
        x_warp(g_dpy, pos.first, pos.second);
        // The old image is gone and the new one drawn, with nothing else changed.
        EXPECT_TRUE(v.pump_until([&] {
            v.mismatches_split(cursor_rect(), &outside, &inside);
            return outside == 0 && inside > 0;
        })) << outside << " outside, " << inside << " inside";
    }
    // Screen changes under the cursor keep the cursor on top.
    Rect r = cursor_rect();
    x_fill(g_dpy, r.x - 5, r.y - 5, r.w + 10, r.h + 10, 0x00FFFF);
    EXPECT_TRUE(v.pump_until([&] {
        v.mismatches_split(cursor_rect(), &outside, &inside);
        return outside == 0 && inside > 0;
    })) << outside << " outside, " << inside << " inside";
    x_blank_cursor(g_dpy);
    EXPECT_TRUE(v.matches_screen());
}

TEST_F(ViewerTest, PasswordAuthentication) {
    snprintf(srv_.cfg.password, sizeof srv_.cfg.password, "%s", "clave12");
    start();
    Viewer v;
    ASSERT_TRUE(v.connect(srv_.port(), k32, "tight raw", "clave12"));
    EXPECT_TRUE(v.matches_screen());
    EXPECT_TRUE(srv_.has_log("VncAuth: autenticado."));
    EXPECT_EQ(srv_.auth_fails(), 0);
}

TEST_F(ViewerTest, WrongPasswordIsRefused) {
    snprintf(srv_.cfg.password, sizeof srv_.cfg.password, "%s", "clave12");
    start();
    Viewer v;
    EXPECT_FALSE(v.connect(srv_.port(), k32, "tight raw", "clave13"));
    EXPECT_EQ(srv_.wait(), -1);
    EXPECT_EQ(srv_.auth_fails(), 1);
}

void request_screen(rfbClient *cl, int fbw, int fbh, const std::vector<std::array<int, 5>> &screens) {
    std::vector<uint8_t> m{251, 0, static_cast<uint8_t>(fbw >> 8), static_cast<uint8_t>(fbw),
                           static_cast<uint8_t>(fbh >> 8), static_cast<uint8_t>(fbh),
                           static_cast<uint8_t>(screens.size()), 0};
    for (const auto &s : screens) {
        uint8_t b[16] = {0, 0, 0, static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1] >> 8), static_cast<uint8_t>(s[1]),
                         static_cast<uint8_t>(s[2] >> 8), static_cast<uint8_t>(s[2]), static_cast<uint8_t>(s[3] >> 8),
                         static_cast<uint8_t>(s[3]), static_cast<uint8_t>(s[4] >> 8), static_cast<uint8_t>(s[4]),
                         0, 0, 0, 0};
        m.insert(m.end(), b, b + 16);
    }
    ASSERT_TRUE(send_bytes(cl->sock, m));
}

TEST_F(ViewerTest, AcrossAMonitorSwitch) {
    x_set_monitors(g_dpy, {{0, 0, 600, 300}, {600, 0, 500, 250}});
    for (const char *enc : {"tight", "raw"}) {
        SCOPED_TRACE(enc);
        Server srv;
        srv.start_tcp();
        Viewer v;
        ASSERT_TRUE(v.connect(srv.port(), k32, enc));
        ASSERT_TRUE(v.matches_screen());
        // libvncclient offers ExtendedDesktopSize on its own.
        bool offered = false;
        for (const auto &l : srv.logs()) offered |= l.find("ext-desktop-size -> usando " + std::string(enc)) != std::string::npos;
        ASSERT_TRUE(offered);
        request_screen(v.cl_, 500, 250, {{2, 0, 0, 500, 250}});
        ASSERT_TRUE(v.pump_until([&] { return v.cl_->width == 500 && v.cl_->height == 250; }));
        x_noise(g_dpy, 650, 20, 100, 100, 5);
        EXPECT_TRUE(v.matches_screen(600, 0)) << v.mismatches(600, 0) << " pixels differ";
        EXPECT_TRUE(srv.has_log("El viewer pidio la pantalla 2: sirviendo 500x250 en 600,0."));
        // And back to both monitors.
        request_screen(v.cl_, 1100, 300, {{1, 0, 0, 600, 300}, {2, 600, 0, 500, 250}});
        ASSERT_TRUE(v.pump_until([&] { return v.cl_->width == 1100 && v.cl_->height == 300; }));
        x_fill(g_dpy, 20, 250, 50, 30, 0x7F7F00);
        EXPECT_TRUE(v.matches_screen(0, 0)) << v.mismatches(0, 0) << " pixels differ";
    }
    x_set_monitors(g_dpy, {});
}

// The reader thread injects pointer events while the session thread makes
// the capture again for a monitor switch: every event lands on one of the
// monitors served, never on a capture origin seen half made.
TEST_F(ViewerTest, PointerEventsDuringMonitorSwitchesLandOnAServedMonitor) {
    x_set_monitors(g_dpy, {{100, 0, 500, 300}, {600, 0, 500, 250}});
    start();
    Viewer v;
    ASSERT_TRUE(v.connect(srv_.port(), k32, "tight raw"));
    ASSERT_TRUE(v.matches_screen(100, 0));
    Display *watch = XOpenDisplay(nullptr);
    ASSERT_NE(watch, nullptr);
    XSelectInput(watch, DefaultRootWindow(watch), PointerMotionMask);
    XSync(watch, False);
    for (int i = 0; i < 60; i++) {
        bool second = i % 2 == 0;
        if (second) request_screen(v.cl_, 500, 250, {{2, 0, 0, 500, 250}});
        else request_screen(v.cl_, 500, 300, {{1, 0, 0, 500, 300}});
        for (int k = 0; k < 20; k++) ASSERT_TRUE(SendPointerEvent(v.cl_, 10 + k % 2, 10, 0));
        ASSERT_TRUE(v.pump_until([&] { return v.cl_->height == (second ? 250 : 300); }));
    }
    // The last events have been applied once the pointer is where they put it.
    ASSERT_TRUE(SendPointerEvent(v.cl_, 20, 20, 0));
    std::vector<std::pair<int, int>> seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        while (XPending(watch) > 0) {
            XEvent e;
            XNextEvent(watch, &e);
            if (e.type == MotionNotify) seen.push_back({e.xmotion.x_root, e.xmotion.y_root});
        }
        if (!seen.empty() && seen.back() == std::make_pair(120, 20)) break;
        usleep(2000);
    }
    XCloseDisplay(watch);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_pair(120, 20));
    int wrong = 0;
    for (const auto &p : seen) {
        bool first_monitor = p.first == 110 || p.first == 111;
        bool second_monitor = p.first == 610 || p.first == 611;
        if (p != std::make_pair(120, 20) && (!(first_monitor || second_monitor) || p.second != 10)) wrong++;
    }
    EXPECT_EQ(wrong, 0) << "of " << seen.size() << " motion events";
    EXPECT_GT(seen.size(), 60u * 10);
    x_set_monitors(g_dpy, {});
}

// TigerVNC's viewer checks each screen layout it is sent and leaves at once
// when it cannot use one. A monitor option that names no monitor serves the
// primary, and the layout must describe that one: the viewer stays, and the
// session keeps sending it updates.
TEST_F(ViewerTest, TigerVncStaysWhenTheMonitorOptionNamesNoMonitor) {
    x_set_monitors(g_dpy, {{0, 0, 600, 300}, {600, 0, 500, 250}});
    srv_.cfg.monitor = 3;
    srv_.cfg.debug = 1;   // PERF lines count the updates sent
    start();
    std::string dir = vexal::test::make_temp_dir("vnc-tigervnc");
    // The viewer's window lies outside the monitor served, so that the
    // changes drawn below are not hidden under it.
    pid_t pid = vexal::test::spawn({"vncviewer", "-SecurityTypes", "None", "-ReconnectOnError=0", "-RemoteResize=0",
                                    "-geometry", "+650+0", "127.0.0.1::" + std::to_string(srv_.port())},
                                   dir + "/log");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(srv_.wait_log("Encodings: ", 10000));
    EXPECT_TRUE(srv_.has_log("VNC: el monitor pedido no existe; sirviendo el primario."));
    // Two performance periods with updates sent, changes drawn meanwhile.
    auto periods = [&] {
        int n = 0;
        for (const auto &l : srv_.logs()) {
            unsigned updates = 0;
            if (sscanf(l.c_str(), "PERF: updates=%u", &updates) == 1 && updates > 0) n++;
        }
        return n;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (unsigned seed = 1; periods() < 2 && !srv_.finished() && std::chrono::steady_clock::now() < end; seed++) {
        x_noise(g_dpy, 40, 40, 120, 60, seed);
        usleep(50000);
    }
    bool alive = waitpid(pid, nullptr, WNOHANG) == 0;
    vexal::test::stop(pid);
    std::string log = vexal::test::read_text(dir + "/log");
    EXPECT_GE(periods(), 2) << log;
    EXPECT_TRUE(alive) << log;
    EXPECT_EQ(srv_.wait(), 0);
    vexal::test::remove_tree(dir);
    x_set_monitors(g_dpy, {});
}

// ------------------------------------------------------------ screen-size changes

struct ResizeCase {
    const char *name;
    int no_dxgi;
    bool by_mode;     // a resolution change, else xrandr --fb
    bool new_size;    // the viewer offers ExtendedDesktopSize
};
void PrintTo(const ResizeCase &c, std::ostream *os) { *os << c.name; }

class ScreenSize : public ViewerTest, public ::testing::WithParamInterface<ResizeCase> {
protected:
    bool resize(int w, int h) {
        return GetParam().by_mode ? g_xvfb->set_mode(w, h) : g_xvfb->set_framebuffer(w, h);
    }
    void TearDown() override { resize(kWidth, kHeight); }
};

// The screen shrinks and grows back during the session: a viewer that can
// be told of a new size follows it, one that cannot keeps its framebuffer
// and sees the part of the screen that fits, the rest black; either way the
// picture equals the screen again and the session goes on.
TEST_P(ScreenSize, CaptureFollowsShrinkAndGrow) {
    const ResizeCase &c = GetParam();
    start(c.no_dxgi);
    Viewer v;
    ASSERT_TRUE(v.connect(srv_.port(), k32, "tight raw"));
    if (!c.new_size) {
        // libvncclient always offers ExtendedDesktopSize: the encodings
        // again without it.
        const uint8_t enc[] = {2, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0};
        ASSERT_TRUE(send_bytes(v.cl_->sock, enc, sizeof enc));
        ASSERT_TRUE(srv_.wait_log("Encodings: tight=1 raw=1 copyrect=0 -> usando tight."));
    }
    ASSERT_TRUE(v.matches_screen());
    const std::pair<int, int> sizes[] = {{800, 200}, {kWidth, kHeight}, {640, 250}, {kWidth, kHeight}};
    unsigned seed = 20;
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        ASSERT_TRUE(resize(size.first, size.second));
        x_noise(g_dpy, 30, 20, 300, 150, seed++);
        int fb_w = c.new_size ? size.first : kWidth, fb_h = c.new_size ? size.second : kHeight;
        EXPECT_TRUE(v.pump_until([&] {
            return v.cl_->width == fb_w && v.cl_->height == fb_h && v.mismatches(0, 0) == 0;
        })) << v.cl_->width << "x" << v.cl_->height << ", " << v.mismatches(0, 0) << " pixels differ";
        char line[128];
        snprintf(line, sizeof line, "VNC: el escritorio cambio: sirviendo %dx%d en 0,0 (pantalla de %dx%d).", fb_w,
                 fb_h, size.first, size.second);
        // In screen-read mode the picture can be right before the session has
        // made its capture again: the reads of the old rectangle past the
        // new screen's edge are black too. The line comes with that capture.
        EXPECT_TRUE(srv_.wait_log(line)) << line;
        // Changes after the new size arrive as usual.
        x_fill(g_dpy, 500, 150, 40, 30, 0x10C040);
        EXPECT_TRUE(v.matches_screen()) << v.mismatches(0, 0) << " pixels differ";
    }
    EXPECT_FALSE(srv_.finished());
    EXPECT_FALSE(srv_.has_log("Error capturando el escritorio."));
    v.cleanup();
    EXPECT_EQ(srv_.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ScreenSize,
    ::testing::Values(ResizeCase{"reads_fb", 1, false, true}, ResizeCase{"reads_mode", 1, true, true},
                      ResizeCase{"duplication_fb", 0, false, true}, ResizeCase{"duplication_mode", 0, true, true},
                      ResizeCase{"reads_fixed_size", 1, false, false},
                      ResizeCase{"duplication_fixed_size", 0, true, false}),
    [](const ::testing::TestParamInfo<ResizeCase> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------ encoding in parallel
//
// The same frame written by the session thread alone and by encoding pools
// of several sizes must give the same bytes, and libvncclient must decode
// them to every pixel of the frame.

// A frame in the capture's layout: blue, green, red, one ignored byte.
struct Picture {
    int w, h;
    std::vector<uint8_t> bgrx;
    uint32_t rgb(int x, int y) const {
        const uint8_t *p = &bgrx[(static_cast<size_t>(y) * w + x) * 4];
        return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
    }
};

Picture picture(int w, int h, const std::function<uint32_t(int, int)> &rgb) {
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t v = rgb(x, y);
            uint8_t *q = &p.bgrx[(static_cast<size_t>(y) * w + x) * 4];
            q[0] = static_cast<uint8_t>(v);
            q[1] = static_cast<uint8_t>(v >> 8);
            q[2] = static_cast<uint8_t>(v >> 16);
            q[3] = static_cast<uint8_t>(x * 7 + y);  // ignored by every encoding
        }
    return p;
}

uint32_t noise_at(int x, int y) { return (static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u) * 2654435761u >> 8; }

// A desktop: a background, a page of "text" in two colours, a band of a few
// colours, a gradient and a photo-like area, not aligned to the tiles.
uint32_t desktop_at(int x, int y) {
    if (x >= 40 && x < 1000 && y >= 40 && y < 1000) {
        bool ink = ((x / 3) % 5 != 0) && ((y / 2) % 7 == 1) && ((x * 31 + y * 17) % 11 < 6);
        return ink ? 0x111111 : 0xFFFFFF;
    }
    if (y >= 1040) return 0x202020 + static_cast<uint32_t>((x / 97) % 5) * 0x101010;
    if (x >= 1080 && x < 1880 && y >= 40 && y < 600) return (noise_at(x, y) & 0xF0F0F0) | 0x080808;
    if (x >= 1080 && x < 1880 && y >= 640 && y < 1000)
        return static_cast<uint32_t>((x - 1080) * 255 / 799) << 16 | static_cast<uint32_t>((y - 640) * 255 / 359) << 8 | 0x40;
    return 0x2D5F8B;
}

struct ParallelFrame {
    const char *name;
    Picture pic;
    std::vector<vnc_rect> dirty;  // empty: every tile
};

const std::vector<ParallelFrame> &parallel_frames() {
    static const std::vector<ParallelFrame> frames = [] {
        std::vector<ParallelFrame> v;
        v.push_back({"desktop_1920x1080", picture(1920, 1080, desktop_at), {}});
        v.push_back({"noise_1100x300", picture(1100, 300, noise_at), {}});
        v.push_back({"one_colour_per_tile_1100x300",
                     picture(1100, 300, [](int x, int y) { return 0x102030u * static_cast<uint32_t>(1 + x / 512 + 3 * (y / 64)); }),
                     {}});
        v.push_back({"two_colours_513x130",
                     picture(513, 130, [](int x, int y) { return ((x / 3 + y / 2) % 2) ? 0xE0E0E0u : 0x0000A0u; }), {}});
        v.push_back({"few_colours_700x200",
                     picture(700, 200, [](int x, int y) { return 0x1F3F7Fu * static_cast<uint32_t>((x / 9 + y / 5) % 13); }), {}});
        // Changed rectangles cut into pieces, in list order, of a mixed picture.
        v.push_back({"dirty_rectangles_1920x1080", picture(1920, 1080, desktop_at),
                     {{50, 10, 1150, 140}, {1100, 100, 1700, 500}, {0, 1040, 1920, 1080}, {7, 7, 8, 8}}});
        return v;
    }();
    return frames;
}

const Format k32be{"32be", 32, 24, 1, 255, 255, 255, 16, 8, 0};
const Format k32depth32{"32depth32", 32, 32, 0, 255, 255, 255, 0, 8, 16};

struct ParallelFormat {
    const char *name;
    Format format;
    bool tight;
};

const ParallelFormat kParallelFormats[] = {
    {"tight32", k32, true},   {"tight32depth32", k32depth32, true},
    {"tight16", k16, true},   {"tight16be", k16be, true}, {"tight8", k8, true},
    {"raw32", k32, false},    {"raw16be", k16be, false}, {"raw32be", k32be, false},
};

// Writes the frame's update (every tile, or the changed rectangles) with a
// session record whose pool has the given number of threads (1: none), and
// returns every byte written; *pool_pieces: the pieces the pool's threads
// encoded. With viewer_gone the reading end is closed before the update,
// which then fails at its first send. With early the frame counts as a
// session's first, held, and its first pieces are handed to the pool before
// the update, as a session does while its viewer has not asked yet.
std::vector<uint8_t> encode_update(const ParallelFrame &fr, const ParallelFormat &pf, int threads,
                                   uint64_t *pool_pieces, bool viewer_gone = false, bool early = false) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::vector<uint8_t> got;
    if (viewer_gone) {
        close(fds[0]);
        fds[0] = -1;
    }
    std::thread reader([&] {
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = fds[0] < 0 ? 0 : recv(fds[0], buf, sizeof buf, 0);
            if (n <= 0) return;
            got.insert(got.end(), buf, buf + n);
        }
    });
    vnc_session_cfg cfg{};
    auto *s = new vnc_session();
    s->cfg = &cfg;
    s->socket = fds[1];
    const Format &f = pf.format;
    s->pf = vnc_pixel_format{static_cast<uint8_t>(f.bpp), static_cast<uint8_t>(f.depth), static_cast<uint8_t>(f.big_endian), 1,
                             static_cast<uint16_t>(f.rmax), static_cast<uint16_t>(f.gmax), static_cast<uint16_t>(f.bmax),
                             static_cast<uint8_t>(f.rshift), static_cast<uint8_t>(f.gshift), static_cast<uint8_t>(f.bshift), 0};
    s->tight_offered = s->tight_in_use = pf.tight ? 1 : 0;
    s->capture.width = fr.pic.w;
    s->capture.height = fr.pic.h;
    s->capture.bits = const_cast<uint8_t *>(fr.pic.bgrx.data());
    std::vector<vnc_rect> dirty = fr.dirty;
    dirty.resize(VNC_DIRTY_CAPACITY);
    s->capture.dirty = dirty.data();
    s->capture.dirty_capacity = VNC_DIRTY_CAPACITY;
    s->capture.dirty_count = static_cast<int32_t>(fr.dirty.size());
    EXPECT_EQ(vnc_encoder_alloc(s), 0);
    if (threads > 1) {
        EXPECT_EQ(vnc_pool_start(s, threads), threads);
    }
    if (early) {
        s->capture.frame_held = 1;
        vnc_encode_first_update(s);
    }
    if (fr.dirty.empty()) {
        EXPECT_EQ(vnc_write_every_tile(s), viewer_gone ? -1 : 0);
    } else {
        EXPECT_EQ(vnc_write_dirty_update(s, 1), viewer_gone ? -1 : 1);
    }
    if (!viewer_gone) {
        EXPECT_EQ(vnc_flush(s), 0);
    }
    *pool_pieces = vnc_pool_pieces(s);
    shutdown(fds[1], SHUT_WR);
    reader.join();
    vnc_encoder_free(s);
    delete s;
    if (fds[0] >= 0) close(fds[0]);
    close(fds[1]);
    return got;
}

// Plays a server to libvncclient: the handshake for a w x h framebuffer,
// then the given bytes.
class ByteServer {
public:
    ByteServer(int w, int h, const std::vector<uint8_t> &bytes) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, w, h, &bytes] {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            uint8_t buf[64];
            uint8_t init[28] = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), static_cast<uint8_t>(h >> 8),
                                static_cast<uint8_t>(h), 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0,
                                0, 0, 0, 4, 't', 'e', 's', 't'};
            const uint8_t none[2] = {1, 1}, ok[4] = {0, 0, 0, 0};
            bool fine = send_bytes(fd, "RFB 003.008\n", 12) && recv_exact(fd, buf, 12) && send_bytes(fd, none, 2) &&
                        recv_exact(fd, buf, 1) && send_bytes(fd, ok, 4) && recv_exact(fd, buf, 1) &&
                        send_bytes(fd, init, sizeof init) && send_bytes(fd, bytes);
            if (fine) closed_within(fd, 20000);  // until the viewer is done
            close(fd);
        });
    }
    ~ByteServer() {
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    unsigned port() const { return port_; }

private:
    int listen_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
};

// Thread counts besides one that every frame and format is encoded with. The
// sanitizer build looks for memory faults in the pool's paths, which one
// count of several threads reaches; comparing the bytes of further counts is
// the normal build's work.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kPoolSizes[] = {3};
#else
constexpr int kPoolSizes[] = {2, 3, 8};
#endif

TEST(ParallelEncoding, SameBytesAsOneThreadAndLibvncclientDecodesEveryPixel) {
    for (const auto &fr : parallel_frames()) {
        int pieces = 0;
        if (fr.dirty.empty()) {
            pieces = ((fr.pic.w + 511) / 512) * ((fr.pic.h + 63) / 64);
        } else {
            for (const auto &r : fr.dirty) pieces += ((r.right - r.left + 511) / 512) * ((r.bottom - r.top + 63) / 64);
        }
        for (const auto &pf : kParallelFormats) {
            SCOPED_TRACE(std::string(fr.name) + ", " + pf.name);
            uint64_t by_pool = 0;
            std::vector<uint8_t> one = encode_update(fr, pf, 1, &by_pool);
            ASSERT_GT(one.size(), 4u);
            EXPECT_EQ(vnctest::be16(&one[2]), pieces);
            for (int threads : kPoolSizes) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                std::vector<uint8_t> many = encode_update(fr, pf, threads, &by_pool);
                EXPECT_EQ(by_pool, static_cast<uint64_t>(pieces));  // the threads did encode them
                ASSERT_EQ(many.size(), one.size());
                EXPECT_TRUE(many == one);
            }
            ByteServer srv(fr.pic.w, fr.pic.h, one);
            Viewer v;
            ASSERT_TRUE(v.connect(srv.port(), pf.format, pf.tight ? "tight raw" : "raw"));
            ASSERT_TRUE(v.pump_until([&] { return v.updates_ > 0; }));
            EXPECT_EQ(v.seen_rects_.size(), static_cast<size_t>(pieces));
            long wrong = 0;
            auto check = [&](int l, int t, int r, int b) {
                for (int y = t; y < b; y++)
                    for (int x = l; x < r; x++) wrong += v.fb_pixel(x, y) != v.expected(fr.pic.rgb(x, y));
            };
            if (fr.dirty.empty()) check(0, 0, fr.pic.w, fr.pic.h);
            for (const auto &r : fr.dirty) check(r.left, r.top, r.right, r.bottom);
            EXPECT_EQ(wrong, 0);
        }
    }
}

// One or two pieces stay on the session thread, with or without a pool, and
// come out as the session thread alone writes them.
TEST(ParallelEncoding, OneOrTwoPiecesAreEncodedOnTheSessionThread) {
    Picture pic = picture(1100, 300, desktop_at);
    const ParallelFrame cases[] = {
        {"one piece", pic, {{10, 10, 400, 50}}},
        {"two pieces", pic, {{10, 10, 600, 50}}},
        {"three pieces", pic, {{10, 10, 1100, 50}}},
    };
    for (const auto &fr : cases) {
        SCOPED_TRACE(fr.name);
        uint64_t by_pool = 0;
        std::vector<uint8_t> one = encode_update(fr, kParallelFormats[0], 1, &by_pool);
        std::vector<uint8_t> many = encode_update(fr, kParallelFormats[0], 4, &by_pool);
        EXPECT_TRUE(many == one);
        EXPECT_EQ(by_pool, strcmp(fr.name, "three pieces") == 0 ? 3u : 0u);
    }
}

// A session's pool leaves its buffers to the next session's pool of as many
// threads, which starts afresh on them: the same bytes as one thread and
// every piece counted anew, also after an update that a gone viewer cut
// short with pieces still being encoded, and after a preparation, whose
// encoders compressed pieces of the picture in another format.
TEST(ParallelEncoding, TheNextSessionsPoolStartsAfreshOnTheKeptBuffers) {
    const ParallelFrame &fr = parallel_frames()[0];
    const ParallelFormat &pf = kParallelFormats[0];
    const uint64_t pieces = static_cast<uint64_t>(((fr.pic.w + 511) / 512) * ((fr.pic.h + 63) / 64));
    uint64_t by_pool = 0;
    std::vector<uint8_t> one = encode_update(fr, pf, 1, &by_pool);
    for (const char *before : {"a whole update", "an update cut short", "a preparation"}) {
        SCOPED_TRACE(std::string("after ") + before);
        if (strcmp(before, "a preparation") == 0) vnc_pool_prepare(4, fr.pic.bgrx.data(), fr.pic.w, fr.pic.h);
        else encode_update(fr, pf, 4, &by_pool, strcmp(before, "an update cut short") == 0);
        for (int next = 0; next < 2; next++) {
            std::vector<uint8_t> many = encode_update(fr, pf, 4, &by_pool);
            EXPECT_EQ(by_pool, pieces);
            ASSERT_EQ(many.size(), one.size());
            EXPECT_TRUE(many == one);
        }
    }
    vnc_pool_release();
}

// The first pieces of a session's first update are encoded before the
// viewer asks, in the server's format: the update is the same bytes as one
// thread's in every format, whether the viewer's takes them (Tight with
// packed pixels, whatever its shifts) or not (they are dropped).
TEST(ParallelEncoding, PiecesEncodedBeforeTheRequestGiveTheSameBytes) {
    for (const auto &fr : parallel_frames()) {
        if (!fr.dirty.empty()) continue;  // a first update is the whole frame
        for (const auto &pf : kParallelFormats) {
            SCOPED_TRACE(std::string(fr.name) + ", " + pf.name);
            uint64_t by_pool = 0;
            std::vector<uint8_t> one = encode_update(fr, pf, 1, &by_pool);
            for (int threads : kPoolSizes) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                std::vector<uint8_t> many = encode_update(fr, pf, threads, &by_pool, false, true);
                ASSERT_EQ(many.size(), one.size());
                EXPECT_TRUE(many == one);
            }
        }
    }
    vnc_pool_release();
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    vexal::test::Xvfb xvfb(kWidth, kHeight);
    if (!xvfb.ok()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    xvfb.make_current();
    g_xvfb = &xvfb;
    g_dpy = x_open();
    if (!g_dpy) return 1;
    return RUN_ALL_TESTS();
}
