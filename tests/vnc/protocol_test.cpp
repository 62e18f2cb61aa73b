// The RFB server spoken to byte by byte: the handshake matrix, bad input from
// a viewer, update requests in screen-read and duplication mode, and monitor
// switching with SetDesktopSize. Runs on a private Xvfb.
#include <gtest/gtest.h>

#include <X11/extensions/Xfixes.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/damage.h"
#include "platform/input.h"
#include "session.h"
#include "xvfb.h"

using namespace vnctest;

namespace {

const int kWidth = 1100, kHeight = 200;

Display *g_dpy = nullptr;

std::vector<uint8_t> bytes(const char *s, size_t n) { return std::vector<uint8_t>(s, s + n); }

std::vector<uint8_t> answer(const std::vector<uint8_t> &challenge, const char *password) {
    uint8_t key[8], out[16];
    vnc_des_key(password, key);
    des_encrypt_challenge(challenge.data(), out, key);
    return std::vector<uint8_t>(out, out + 16);
}

// Reads ClientInit's answer and checks the whole ServerInit.
void expect_server_init(int fd, int w, int h) {
    auto init = recv_n(fd, 29);
    ASSERT_EQ(init.size(), 29u);
    EXPECT_EQ(be16(&init[0]), w);
    EXPECT_EQ(be16(&init[2]), h);
    EXPECT_EQ(std::vector<uint8_t>(init.begin() + 4, init.end()),
              (std::vector<uint8_t>{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 5, 'v', 'e', 'x',
                                    'a', 'l'}));
}

struct HandshakeCase {
    const char *name;
    const char *version;     // what the viewer answers
    const char *password;    // the server's
    int choice;              // security type the viewer picks (3.7/3.8), 0 for 3.3
    const char *response_pw; // password the viewer answers the challenge with, null: no challenge
    std::vector<uint8_t> security;  // bytes the server sends after the version exchange
    std::vector<uint8_t> result;    // bytes after the choice / challenge answer
    bool accepted;
    int auth_fails;
    const char *line;        // a log line that must appear
};

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, ExactBytes) {
    const HandshakeCase &c = GetParam();
    Server srv;
    snprintf(srv.cfg.password, sizeof srv.cfg.password, "%s", c.password);
    srv.start_pair();
    int fd = srv.client();
    EXPECT_EQ(recv_n(fd, 12), bytes("RFB 003.008\n", 12));
    ASSERT_TRUE(send_bytes(fd, c.version, 12));
    EXPECT_EQ(recv_n(fd, c.security.size()), c.security);
    if (c.choice) {
        uint8_t ch = static_cast<uint8_t>(c.choice);
        ASSERT_TRUE(send_bytes(fd, &ch, 1));
    }
    if (c.response_pw) {
        auto challenge = recv_n(fd, 16);
        ASSERT_EQ(challenge.size(), 16u);
        ASSERT_TRUE(send_bytes(fd, answer(challenge, c.response_pw)));
    }
    if (!c.result.empty()) {
        EXPECT_EQ(recv_n(fd, c.result.size()), c.result);
    }
    if (c.accepted) {
        uint8_t shared = 0;
        ASSERT_TRUE(send_bytes(fd, &shared, 1));
        expect_server_init(fd, kWidth, kHeight);
        EXPECT_TRUE(srv.wait_log("Sesion VNC iniciada (1100x200 en 0,0)."));
        srv.close_client();
        EXPECT_EQ(srv.wait(), 0);
    } else {
        EXPECT_TRUE(closed_within(fd, 5000));
        EXPECT_EQ(srv.wait(), -1);
    }
    EXPECT_EQ(srv.auth_fails(), c.auth_fails);
    if (c.line) {
        EXPECT_TRUE(srv.has_log(c.line)) << c.line;
    }
}

const std::vector<uint8_t> kOk{0, 0, 0, 0}, kFail{0, 0, 0, 1};
std::vector<uint8_t> fail38() {
    static const char kBytes[] = "\0\0\0\1\0\0\0\x15" "Authentication failed";
    return std::vector<uint8_t>(kBytes, kBytes + 29);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, Handshake,
    ::testing::Values(
        HandshakeCase{"v33_none", "RFB 003.003\n", "", 0, nullptr, {0, 0, 0, 1}, {}, true, 0,
                      "Seguridad: None (sin password)."},
        HandshakeCase{"v33_auth_ok", "RFB 003.003\n", "secret", 0, "secret", {0, 0, 0, 2}, kOk, true, 0,
                      "VncAuth: autenticado."},
        HandshakeCase{"v33_auth_bad", "RFB 003.003\n", "secret", 0, "wrong", {0, 0, 0, 2}, kFail, false, 1,
                      "VncAuth: password incorrecta."},
        HandshakeCase{"v37_none", "RFB 003.007\n", "", 1, nullptr, {1, 1}, {}, true, 0,
                      "VNC: cliente RFB 3.7 (password: no) [v1.2.0]"},
        HandshakeCase{"v37_auth_ok", "RFB 003.007\n", "secret", 2, "secret", {1, 2}, kOk, true, 0,
                      "VNC: cliente RFB 3.7 (password: si) [v1.2.0]"},
        HandshakeCase{"v37_auth_bad", "RFB 003.007\n", "secret", 2, "Secret", {1, 2}, kFail, false, 1,
                      "VncAuth: password incorrecta."},
        HandshakeCase{"v38_none", "RFB 003.008\n", "", 1, nullptr, {1, 1}, kOk, true, 0,
                      "Seguridad: None (sin password)."},
        HandshakeCase{"v38_auth_ok", "RFB 003.008\n", "12345678", 2, "12345678", {1, 2}, kOk, true, 0,
                      "VncAuth: autenticado."},
        HandshakeCase{"v38_auth_bad", "RFB 003.008\n", "12345678", 2, "1234567", {1, 2}, fail38(), false, 1,
                      "VncAuth: password incorrecta."},
        HandshakeCase{"v38_none_chosen_with_password", "RFB 003.008\n", "secret", 1, nullptr, {1, 2}, {}, false, 1,
                      "Tipo de seguridad no soportado: 1."},
        HandshakeCase{"v37_none_chosen_with_password", "RFB 003.007\n", "secret", 1, nullptr, {1, 2}, {}, false, 1,
                      "Tipo de seguridad no soportado: 1."},
        HandshakeCase{"v38_auth_chosen_without_password", "RFB 003.008\n", "", 2, nullptr, {1, 1}, {}, false, 0,
                      "Tipo de seguridad no soportado: 2."},
        HandshakeCase{"v38_unknown_type", "RFB 003.008\n", "", 16, nullptr, {1, 1}, {}, false, 0,
                      "Tipo de seguridad no soportado: 16."},
        HandshakeCase{"minor_5_is_33", "RFB 003.005\n", "", 0, nullptr, {0, 0, 0, 1}, {}, true, 0,
                      "VNC: cliente RFB 3.5 (password: no) [v1.2.0]"},
        HandshakeCase{"minor_889_is_33", "RFB 003.889\n", "pw", 0, "pw", {0, 0, 0, 2}, kOk, true, 0,
                      "VNC: cliente RFB 3.889 (password: si) [v1.2.0]"},
        HandshakeCase{"major_4", "RFB 004.000\n", "", 0, nullptr, {}, {}, false, 0, "Version RFB 4.0 no soportada."},
        HandshakeCase{"garbage", "XFB 003.008\n", "", 0, nullptr, {}, {}, false, 0,
                      "Version RFB no reconocida del cliente."},
        HandshakeCase{"no_newline", "RFB 003.008 ", "", 0, nullptr, {}, {}, false, 0,
                      "Version RFB no reconocida del cliente."}),
    [](const ::testing::TestParamInfo<HandshakeCase> &i) { return std::string(i.param.name); });

// As a 3.8 viewer that chose VNC authentication, up to its challenge.
std::vector<uint8_t> challenge_38(int fd) {
    recv_n(fd, 12);
    send_bytes(fd, "RFB 003.008\n", 12);
    EXPECT_EQ(recv_n(fd, 2), (std::vector<uint8_t>{1, 2}));
    uint8_t two = 2;
    send_bytes(fd, &two, 1);
    return recv_n(fd, 16);
}

// The answer, SecurityResult OK, ClientInit and the ServerInit.
void authenticated_38(int fd, const std::vector<uint8_t> &challenge, const char *password) {
    send_bytes(fd, answer(challenge, password));
    EXPECT_EQ(recv_n(fd, 4), kOk);
    uint8_t shared = 1;
    send_bytes(fd, &shared, 1);
    expect_server_init(fd, kWidth, kHeight);
}

TEST(HandshakeEdge, EightBytePasswordIsTheWholeKey) {
    Server srv;
    snprintf(srv.cfg.password, sizeof srv.cfg.password, "%s", "abcdefgh");
    srv.start_pair();
    int fd = srv.client();
    auto challenge = challenge_38(fd);
    ASSERT_EQ(challenge.size(), 16u);
    // A viewer that types more than 8 characters still matches: only 8 form the key.
    authenticated_38(fd, challenge, "abcdefghXYZ");
    srv.close_client();
    EXPECT_EQ(srv.wait(), 0);
}

// The two capture modes and the line that each one's capture logs.
struct CaptureMode {
    int no_dxgi;
    const char *line;
};
const CaptureMode kCaptureModes[] = {
    {1, "VNC: captura por GDI (BitBlt); Desktop Duplication desactivada por config."},
    {0, "DXGI: Desktop Duplication activo (1 monitor)"}};

// The capture is made while the viewer goes through the handshake, yet its
// log lines come after the handshake's, as for a capture made after it, and
// not at all when the viewer is refused.
TEST(HandshakeEdge, CaptureLinesFollowTheHandshakeOnly) {
    for (const CaptureMode &m : kCaptureModes) {
        for (bool accepted : {true, false}) {
            SCOPED_TRACE(std::string(m.line) + (accepted ? ", accepted" : ", refused"));
            Server srv;
            srv.cfg.no_dxgi = m.no_dxgi;
            snprintf(srv.cfg.password, sizeof srv.cfg.password, "%s", "secret");
            srv.start_pair();
            int fd = srv.client();
            auto challenge = challenge_38(fd);
            ASSERT_EQ(challenge.size(), 16u);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the capture is made meanwhile
            if (accepted) {
                authenticated_38(fd, challenge, "secret");
                EXPECT_TRUE(srv.wait_log("Sesion VNC iniciada"));
                srv.close_client();
                EXPECT_EQ(srv.wait(), 0);
            } else {
                send_bytes(fd, answer(challenge, "wrong"));
                EXPECT_TRUE(closed_within(fd, 5000));
                EXPECT_EQ(srv.wait(), -1);
            }
            const std::vector<std::string> logs = srv.logs();
            auto at = [&](const std::string &line) {
                auto it = std::find(logs.begin(), logs.end(), line);
                return it == logs.end() ? -1 : static_cast<int>(it - logs.begin());
            };
            if (accepted) {
                EXPECT_GE(at("VncAuth: autenticado."), 0);
                EXPECT_GT(at(m.line), at("VncAuth: autenticado."));
                EXPECT_GT(at("Sesion VNC iniciada (1100x200 en 0,0)."), at(m.line));
            } else {
                EXPECT_GE(at("VncAuth: password incorrecta."), 0);
                EXPECT_EQ(at(m.line), -1);
            }
        }
    }
}

TEST(HandshakeEdge, ViewerGoneMidHandshakeIsQuiet) {
    Server srv;
    snprintf(srv.cfg.password, sizeof srv.cfg.password, "%s", "pw");
    srv.start_pair();
    int fd = srv.client();
    recv_n(fd, 12);
    send_bytes(fd, "RFB 003.003\n", 12);
    recv_n(fd, 4);
    recv_n(fd, 16);
    srv.close_client();  // no answer to the challenge
    EXPECT_EQ(srv.wait(), -1);
    EXPECT_EQ(srv.auth_fails(), 1);  // a failed challenge counts as a failed authentication
}

// ------------------------------------------------------------ updates

struct Rect {
    int x, y, w, h;
    int32_t enc;
    std::vector<uint8_t> data;
};

// Reads one FramebufferUpdate of Raw and ExtendedDesktopSize rectangles.
bool read_update(int fd, std::vector<Rect> &rects, int bpp = 4, int timeout_ms = 5000) {
    rects.clear();
    auto h = recv_n(fd, 4, timeout_ms);
    if (h.size() != 4 || h[0] != 0) return false;
    int n = be16(&h[2]);
    for (int i = 0; i < n; i++) {
        auto r = recv_n(fd, 12);
        if (r.size() != 12) return false;
        Rect rc{be16(&r[0]), be16(&r[2]), be16(&r[4]), be16(&r[6]), static_cast<int32_t>(be32(&r[8])), {}};
        if (rc.enc == 0) {
            rc.data = recv_n(fd, static_cast<size_t>(rc.w) * rc.h * bpp);
            if (rc.data.empty() && rc.w * rc.h > 0) return false;
        } else if (rc.enc == -308) {
            auto head = recv_n(fd, 4);
            if (head.size() != 4) return false;
            rc.data = head;
            auto screens = recv_n(fd, 16u * head[0]);
            rc.data.insert(rc.data.end(), screens.begin(), screens.end());
        } else {
            return false;
        }
        rects.push_back(std::move(rc));
    }
    return true;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        x_set_monitors(g_dpy, {});
        x_blank_cursor(g_dpy);
        x_fill(g_dpy, 0, 0, kWidth, kHeight, 0x204060);
    }
    void start(int no_dxgi = 1) {
        srv_.cfg.no_dxgi = no_dxgi;
        srv_.start_pair();
        fd_ = srv_.client();
        ASSERT_FALSE(handshake_none(fd_).empty());
    }
    Server srv_;
    int fd_ = -1;
};

TEST_F(Session, FullUpdateThenQuietThenOnlyChangedTiles) {
    start();
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    // 1100 x 200: 3 x 4 tiles, the last column 76 wide, the last row 8 high.
    ASSERT_EQ(rects.size(), 12u);
    EXPECT_EQ(rects[2].x, 1024);
    EXPECT_EQ(rects[2].w, 76);
    EXPECT_EQ(rects[11].y, 192);
    EXPECT_EQ(rects[11].h, 8);
    for (const Rect &r : rects) {
        EXPECT_EQ(r.enc, 0);
        EXPECT_EQ(r.data[0], 0x60);  // blue, green, red, 0 in the default little-endian format
        EXPECT_EQ(r.data[1], 0x40);
        EXPECT_EQ(r.data[2], 0x20);
    }
    // Two incremental requests and a static screen: nothing.
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    EXPECT_TRUE(quiet_for(fd_, 300));
    // A change inside tile (column 1, row 2) answers both requests with that tile only.
    x_fill(g_dpy, 600, 140, 10, 10, 0xFF0000);
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 512);
    EXPECT_EQ(rects[0].y, 128);
    EXPECT_EQ(rects[0].w, 512);
    EXPECT_EQ(rects[0].h, 64);
    const uint8_t *p = &rects[0].data[(static_cast<size_t>(12) * 512 + 88) * 4];
    EXPECT_EQ(p[2], 0xFF);
    EXPECT_TRUE(quiet_for(fd_, 200));
    srv_.close_client();
    EXPECT_EQ(srv_.wait(), 0);
}

TEST_F(Session, IncrementalThenNonIncrementalGivesFullUpdate) {
    start();
    ASSERT_TRUE(send_encodings(fd_, {}));
    std::vector<Rect> rects;
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    ASSERT_TRUE(read_update(fd_, rects));
    EXPECT_EQ(rects.size(), 12u);
    EXPECT_TRUE(quiet_for(fd_, 200));
}

TEST_F(Session, NonIncrementalWithExtendedDesktopSizeSendsLayoutFirst) {
    start();
    ASSERT_TRUE(send_encodings(fd_, {true, false, false, true}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].enc, -308);
    EXPECT_EQ(rects[0].x, 0);  // reason
    EXPECT_EQ(rects[0].y, 0);  // status
    EXPECT_EQ(rects[0].w, kWidth);
    EXPECT_EQ(rects[0].h, kHeight);
    ASSERT_EQ(rects[0].data.size(), 20u);
    EXPECT_EQ(rects[0].data[0], 1);
    const uint8_t *sc = &rects[0].data[4];
    EXPECT_EQ(be32(sc), 1u);
    EXPECT_EQ(be16(sc + 8), kWidth);
    EXPECT_EQ(be16(sc + 10), kHeight);
    ASSERT_TRUE(read_update(fd_, rects));
    EXPECT_EQ(rects.size(), 12u);
    EXPECT_TRUE(srv_.has_log("Encodings: tight=0 raw=1 copyrect=0 ext-desktop-size -> usando raw."));
}

TEST_F(Session, SetEncodingsWithNoneMeansRaw) {
    start();
    ASSERT_TRUE(send_encodings(fd_, {true, true, true, true}));
    uint8_t none[4] = {2, 0, 0, 0};
    ASSERT_TRUE(send_bytes(fd_, none, 4));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));  // fails on anything but Raw / -308
    EXPECT_EQ(rects.size(), 12u);
    EXPECT_TRUE(srv_.has_log("Encodings: tight=0 raw=0 copyrect=0 -> usando raw."));
}

TEST_F(Session, SetPixelFormatSixteenBitsBigEndian) {
    start();
    uint8_t pf[20] = {0, 0, 0, 0, 16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0};
    ASSERT_TRUE(send_bytes(fd_, pf, sizeof pf));
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects, 2));
    ASSERT_EQ(rects.size(), 12u);
    // 0x204060 -> r 4, g 16, b 12 -> 0x220C, most significant byte first.
    EXPECT_EQ(rects[0].data[0], 0x22);
    EXPECT_EQ(rects[0].data[1], 0x0C);
    EXPECT_TRUE(srv_.has_log("Formato de pixel: 16 bpp, depth 16, BE."));
}

TEST_F(Session, ChangesInDuplicationMode) {
    start(0);
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    EXPECT_EQ(rects.size(), 12u);
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    EXPECT_TRUE(quiet_for(fd_, 300));
    x_fill(g_dpy, 700, 20, 30, 100, 0x00FF00);
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_FALSE(rects.empty());
    // Whatever rectangles arrive, they cover the change and stay near it.
    int covered = 0;
    for (const Rect &r : rects) {
        EXPECT_LE(r.w, 512);
        EXPECT_LE(r.h, 64);
        EXPECT_LT(r.w * r.h, 512 * 64 * 3);
        for (int y = 20; y < 120; y++)
            for (int x = 700; x < 730; x++)
                if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) {
                    const uint8_t *p = &r.data[(static_cast<size_t>(y - r.y) * r.w + (x - r.x)) * 4];
                    EXPECT_EQ(p[1], 0xFF);
                    covered++;
                }
    }
    EXPECT_GE(covered, 30 * 100);
}

// The first frame is taken while the viewer answers the ServerInit. A change
// made before the viewer's first request, whether that frame has it or not,
// reaches the viewer by the next update; an incremental first request gets
// the whole screen too.
TEST_F(Session, AChangeBeforeTheFirstRequestIsNotLost) {
    for (bool incremental : {false, true}) {
        SCOPED_TRACE(incremental ? "incremental first request" : "full first request");
        x_fill(g_dpy, 0, 0, kWidth, kHeight, 0x204060);
        Server srv;
        srv.cfg.no_dxgi = 0;
        srv.start_pair();
        int fd = srv.client();
        ASSERT_FALSE(handshake_none(fd).empty());
        x_fill(g_dpy, 600, 30, 40, 50, 0x00FF00);
        ASSERT_TRUE(send_encodings(fd, {}));
        ASSERT_TRUE(send_update_request(fd, incremental, kWidth, kHeight));
        std::vector<Rect> rects;
        ASSERT_TRUE(read_update(fd, rects));
        ASSERT_EQ(rects.size(), 12u);
        // Green where the square is, per pixel, after the updates so far.
        std::vector<uint8_t> green(static_cast<size_t>(kWidth) * kHeight);
        auto apply = [&] {
            for (const Rect &r : rects)
                for (int y = r.y; y < r.y + r.h; y++)
                    for (int x = r.x; x < r.x + r.w; x++)
                        green[static_cast<size_t>(y) * kWidth + x] =
                            r.data[(static_cast<size_t>(y - r.y) * r.w + (x - r.x)) * 4 + 1] == 0xFF;
        };
        auto square_shown = [&] {
            for (int y = 30; y < 80; y++)
                for (int x = 600; x < 640; x++)
                    if (!green[static_cast<size_t>(y) * kWidth + x]) return false;
            return true;
        };
        apply();
        if (!square_shown()) {
            ASSERT_TRUE(send_update_request(fd, true, kWidth, kHeight));
            ASSERT_TRUE(read_update(fd, rects));
            apply();
        }
        EXPECT_TRUE(square_shown());
        EXPECT_FALSE(green[0]);
        srv.close_client();
        EXPECT_EQ(srv.wait(), 0);
    }
}

// The first frame is taken while the viewer goes through the handshake. A
// viewer that asks for its first update much later (its user typed the
// password) gets the screen as it is then, not as it was at the handshake.
TEST_F(Session, AFirstFrameHeldLongIsReadAgain) {
    start(0);
    x_fill(g_dpy, 600, 30, 40, 50, 0x00FF00);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_EQ(rects.size(), 12u);
    // Tile (1, 0) holds the square from (88, 30) on; the first tile none of it.
    const Rect &t = rects[1];
    ASSERT_EQ(t.x, 512);
    EXPECT_EQ(t.data[(static_cast<size_t>(40) * t.w + 100) * 4 + 1], 0xFF);
    EXPECT_EQ(rects[0].data[1], 0x40);
}

TEST_F(Session, DuplicationFailureFallsBackToScreenReads) {
    start(0);
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    plat_dup_test_fail_acquire(PLAT_DUP_FAIL);
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    // Nothing changed, yet the first update after the failure covers every tile.
    ASSERT_TRUE(read_update(fd_, rects));
    plat_dup_test_fail_acquire(0);
    EXPECT_EQ(rects.size(), 12u);
    EXPECT_TRUE(srv_.wait_log("DXGI: AcquireNextFrame 0x80004005"));
    // From now on changes are found by comparing tiles.
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    EXPECT_TRUE(quiet_for(fd_, 200));
    x_fill(g_dpy, 10, 10, 5, 5, 0xFFFFFF);
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 0);
    EXPECT_EQ(rects[0].w, 512);
}

TEST_F(Session, LostDuplicationIsRecreatedWithAWholeFrame) {
    start(0);
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    plat_dup_test_fail_acquire(PLAT_DUP_ACCESS_LOST);
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    ASSERT_TRUE(read_update(fd_, rects));
    plat_dup_test_fail_acquire(0);
    EXPECT_EQ(rects.size(), 12u);
    // Still in duplication mode, and quiet again.
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    EXPECT_TRUE(quiet_for(fd_, 300));
    EXPECT_FALSE(srv_.finished());
}

TEST_F(Session, DebugWritesPerformanceLinesOncePerSecond) {
    srv_.cfg.debug = 1;
    start(0);
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    ASSERT_TRUE(srv_.wait_log("PERF: updates=", 3000));
    ASSERT_TRUE(srv_.wait_log("DBG DXGI/s: ", 3000));
    bool formatted = false;
    for (const auto &l : srv_.logs()) {
        unsigned u, c, b;
        double cap, enc, send;
        unsigned long long bytes;
        long input;
        formatted |= sscanf(l.c_str(), "PERF: updates=%u captures=%u cap=%lfms enc=%lfms send=%lfms bytes=%llu batches=%u input=%ld",
                            &u, &c, &cap, &enc, &send, &bytes, &b, &input) == 8;
    }
    EXPECT_TRUE(formatted);
}

TEST_F(Session, NoPerformanceLinesWithoutDebug) {
    start(0);
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_TRUE(send_update_request(fd_, true, kWidth, kHeight));
    usleep(1300000);
    for (const auto &l : srv_.logs()) {
        EXPECT_NE(l.rfind("PERF", 0), 0u) << l;
        EXPECT_NE(l.rfind("DBG", 0), 0u) << l;
    }
}

// ------------------------------------------------------------ bad input

TEST_F(Session, UnknownMessageTypeEndsSession) {
    start();
    uint8_t t = 99;
    ASSERT_TRUE(send_bytes(fd_, &t, 1));
    EXPECT_TRUE(closed_within(fd_, 5000));
    EXPECT_EQ(srv_.wait(), -1);
}

TEST_F(Session, SetPixelFormatTwentyFourBitsEndsSession) {
    start();
    uint8_t pf[20] = {0, 0, 0, 0, 24, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    ASSERT_TRUE(send_bytes(fd_, pf, sizeof pf));
    EXPECT_TRUE(closed_within(fd_, 5000));
    EXPECT_EQ(srv_.wait(), -1);
}

TEST_F(Session, ShiftOf32EndsSession) {
    start();
    uint8_t pf[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 32, 8, 0, 0, 0, 0};
    ASSERT_TRUE(send_bytes(fd_, pf, sizeof pf));
    EXPECT_TRUE(closed_within(fd_, 5000));
    EXPECT_EQ(srv_.wait(), -1);
}

TEST_F(Session, SeventeenScreensEndSession) {
    start();
    uint8_t m[8] = {251, 0, 0x04, 0x4C, 0x00, 0xC8, 17, 0};
    ASSERT_TRUE(send_bytes(fd_, m, sizeof m));
    EXPECT_TRUE(closed_within(fd_, 5000));
    EXPECT_EQ(srv_.wait(), -1);
}

TEST_F(Session, TruncatedMessageIsAClosedConnection) {
    start();
    uint8_t m[3] = {3, 0, 0};
    ASSERT_TRUE(send_bytes(fd_, m, sizeof m));
    shutdown(fd_, SHUT_WR);
    EXPECT_EQ(srv_.wait(), 0);
}

TEST_F(Session, FiveMebibyteCutTextIsReadAndDropped) {
    srv_.cfg.clipboard_disabled = 0;
    start();
    const uint32_t n = 5u * 1024 * 1024;
    std::vector<uint8_t> m{6, 0, 0, 0, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    m.resize(8 + n, 'x');
    std::thread sender([&] { send_bytes(fd_, m); });
    sender.join();
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    EXPECT_EQ(rects.size(), 12u);
    EXPECT_FALSE(srv_.finished());
}

int thread_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A viewer that stays in the handshake (its user has not typed the
// password yet) does not keep the capture and its encoding threads for all
// that time: they go after a few seconds, and the session made after the
// handshake serves the screen as it is then, with the capture's log line
// written once.
TEST(HandshakeEdge, AViewerLongInTheHandshakeHoldsNoCapture) {
    const int pool = vnc_pool_default_threads() >= 2 ? vnc_pool_default_threads() : 0;
    for (const CaptureMode &m : kCaptureModes) {
        SCOPED_TRACE(m.line);
        x_fill(g_dpy, 0, 0, kWidth, kHeight, 0x204060);
        const int before = thread_count();
        Server srv;
        srv.cfg.no_dxgi = m.no_dxgi;
        snprintf(srv.cfg.password, sizeof srv.cfg.password, "%s", "secret");
        srv.start_pair();
        int fd = srv.client();
        auto challenge = challenge_38(fd);
        ASSERT_EQ(challenge.size(), 16u);
        // The session's thread, the capture's and the pool while the capture is made...
        bool made = pool == 0;
        for (int i = 0; i < 250 && !made; i++) {
            made = thread_count() >= before + 1 + pool;
            if (!made) usleep(20000);
        }
        EXPECT_TRUE(made) << thread_count() << " threads, " << before << " before the session";
        // ...then only the session's thread, still waiting for the answer.
        bool released = false;
        for (int i = 0; i < 500 && !released; i++) {
            released = thread_count() <= before + 1;
            if (!released) usleep(20000);
        }
        EXPECT_TRUE(released) << thread_count() << " threads, " << before << " before the session";
        EXPECT_FALSE(srv.finished());
        x_fill(g_dpy, 0, 0, kWidth, kHeight, 0x00FF00);
        authenticated_38(fd, challenge, "secret");
        ASSERT_TRUE(send_encodings(fd, {}));
        ASSERT_TRUE(send_update_request(fd, false, kWidth, kHeight));
        std::vector<Rect> rects;
        ASSERT_TRUE(read_update(fd, rects));
        ASSERT_EQ(rects.size(), 12u);
        for (const Rect &r : rects) EXPECT_EQ(r.data[1], 0xFF) << r.x << "," << r.y;
        srv.close_client();
        EXPECT_EQ(srv.wait(), 0);
        const std::vector<std::string> logs = srv.logs();
        EXPECT_EQ(std::count(logs.begin(), logs.end(), std::string(m.line)), 1);
        auto at = [&](const std::string &line) { return std::find(logs.begin(), logs.end(), line) - logs.begin(); };
        EXPECT_GT(at(m.line), at("VncAuth: autenticado."));
    }
}

// The encoding threads start with the session and are joined before
// vnc_serve returns, in both capture modes, so nothing of the session runs
// on once it is over (the engine library can then be unloaded).
TEST_F(Session, EncodingThreadsLiveAsLongAsTheSession) {
    const int pool = vnc_pool_default_threads() >= 2 ? vnc_pool_default_threads() : 0;
    for (int no_dxgi : {1, 0}) {
        SCOPED_TRACE(no_dxgi ? "screen reads" : "duplication");
        int before = thread_count();
        Server srv;
        srv.cfg.no_dxgi = no_dxgi;
        srv.start_pair();
        int fd = srv.client();
        ASSERT_FALSE(handshake_none(fd).empty());
        ASSERT_TRUE(send_encodings(fd, {}));
        ASSERT_TRUE(send_update_request(fd, false, kWidth, kHeight));
        // The full update, on the pool when there is one, read to its end:
        // a viewer that leaves while an update is sent ends the session
        // with a failed send.
        std::vector<Rect> rects;
        ASSERT_TRUE(read_update(fd, rects));
        // The session's thread, its reader and the pool.
        EXPECT_GE(thread_count(), before + 2 + pool);
        srv.close_client();
        EXPECT_EQ(srv.wait(), 0);
        bool back = false;
        for (int i = 0; i < 250 && !back; i++) {
            back = thread_count() <= before;
            if (!back) usleep(20000);
        }
        EXPECT_TRUE(back) << thread_count() << " threads, " << before << " before the session";
    }
}

// A preparation started while the viewer's request waits (as the engine
// starts one) is waited for by the session, which serves the screen as it
// is; whether it ends first or not, the release leaves no thread of the
// server running.
TEST_F(Session, APreparationBeforeTheSessionIsWaitedForAndReleased) {
    for (bool session : {true, false}) {
        SCOPED_TRACE(session ? "a session after it" : "released without a session");
        const int before = thread_count();
        x_fill(g_dpy, 0, 0, kWidth, kHeight, session ? 0x336699 : 0x224466);
        vnc_prepare(-1, 0);
        vnc_prepare(-1, 0);  // the first one may still run: nothing more
        if (session) {
            Server srv;
            srv.start_pair();
            int fd = srv.client();
            ASSERT_FALSE(handshake_none(fd).empty());
            ASSERT_TRUE(send_encodings(fd, {}));
            ASSERT_TRUE(send_update_request(fd, false, kWidth, kHeight));
            std::vector<Rect> rects;
            ASSERT_TRUE(read_update(fd, rects));
            ASSERT_EQ(rects.size(), 12u);
            for (const Rect &r : rects) {
                ASSERT_EQ(r.data.size(), static_cast<size_t>(r.w) * r.h * 4);
                EXPECT_EQ(r.data[0], 0x99);
                EXPECT_EQ(r.data[2], 0x33);
            }
            srv.close_client();
            EXPECT_EQ(srv.wait(), 0);
        }
        vnc_release();
        bool back = false;
        for (int i = 0; i < 250 && !back; i++) {
            back = thread_count() <= before;
            if (!back) usleep(20000);
        }
        EXPECT_TRUE(back) << thread_count() << " threads, " << before << " before";
    }
}

TEST_F(Session, StuckViewerSendIsBrokenByReaderEnd) {
    start();
    ASSERT_TRUE(send_encodings(fd_, {}));
    // Many full updates that this viewer never reads fill the socket buffers...
    x_noise(g_dpy, 0, 0, kWidth, kHeight, 7);
    for (int i = 0; i < 40; i++) send_update_request(fd_, false, kWidth, kHeight);
    usleep(300000);
    // ...then a protocol error ends the reader, which must free the blocked sender.
    uint8_t t = 200;
    ASSERT_TRUE(send_bytes(fd_, &t, 1));
    EXPECT_EQ(srv_.wait(5000), -1);
}

// ------------------------------------------------------------ idle server

// An X server resets whenever its last client leaves. With the session as
// its only client, the connections the session makes must not come and go
// one after another at its start, or the server resets between them and
// the capture fails at random. Sessions back to back on such a server each
// get their picture, and it is the server's screen.
TEST(IdleServer, SessionsCaptureWhileTheServerHasNoOtherClient) {
    vexal::test::Xvfb idle(320, 200, true);
    ASSERT_TRUE(idle.ok());
    const char *saved = getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    plat_input_shutdown();   // the monitor geometry's connection goes with it
    idle.make_current();
    std::vector<uint8_t> last;
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        Server srv;
        srv.start_pair();
        int fd = srv.client();
        auto init = handshake_none(fd);
        ASSERT_FALSE(init.empty());
        EXPECT_EQ(be16(&init[0]), 320);
        ASSERT_TRUE(send_encodings(fd, {}));
        ASSERT_TRUE(send_update_request(fd, false, 320, 200));
        std::vector<Rect> rects;
        ASSERT_TRUE(read_update(fd, rects));
        last.assign(320u * 200 * 4, 0);
        int area = 0;
        for (const Rect &r : rects) {
            area += r.w * r.h;
            for (int y = 0; y < r.h; y++)
                memcpy(&last[(static_cast<size_t>(r.y + y) * 320 + r.x) * 4], &r.data[static_cast<size_t>(y) * r.w * 4],
                       static_cast<size_t>(r.w) * 4);
        }
        EXPECT_EQ(area, 320 * 200);
        srv.close_client();
        EXPECT_EQ(srv.wait(), 0);
        EXPECT_FALSE(srv.has_log("No se pudo crear el buffer de captura del escritorio."));
    }
    // Read only now, so that this test was no client of the server before.
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    auto screen = x_read(d, 0, 0, 320, 200);
    // The server's own cursor is drawn into the picture.
    XFixesCursorImage *ci = XFixesGetCursorImage(d);
    ASSERT_NE(ci, nullptr);
    int cl = ci->x - ci->xhot, ct = ci->y - ci->yhot, cr = cl + ci->width, cb = ct + ci->height;
    XFree(ci);
    XCloseDisplay(d);
    long bad = 0;
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++) {
            if (x >= cl && x < cr && y >= ct && y < cb) continue;
            uint32_t want = screen[static_cast<size_t>(y) * 320 + x];
            const uint8_t *p = &last[(static_cast<size_t>(y) * 320 + x) * 4];
            bad += p[0] != (want & 0xFF) || p[1] != ((want >> 8) & 0xFF) || p[2] != (want >> 16);
        }
    EXPECT_EQ(bad, 0);
    plat_input_shutdown();
    setenv("DISPLAY", keep.c_str(), 1);
}

// ------------------------------------------------------------ monitors

std::vector<uint8_t> desktop_size_msg(int w, int h, const std::vector<vnc_screen> &screens) {
    std::vector<uint8_t> m{251, 0, static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), static_cast<uint8_t>(h >> 8),
                           static_cast<uint8_t>(h), static_cast<uint8_t>(screens.size()), 0};
    for (const vnc_screen &s : screens) {
        uint8_t b[16] = {static_cast<uint8_t>(s.id >> 24), static_cast<uint8_t>(s.id >> 16),
                         static_cast<uint8_t>(s.id >> 8), static_cast<uint8_t>(s.id),
                         static_cast<uint8_t>(s.x >> 8), static_cast<uint8_t>(s.x),
                         static_cast<uint8_t>(s.y >> 8), static_cast<uint8_t>(s.y),
                         static_cast<uint8_t>(s.width >> 8), static_cast<uint8_t>(s.width),
                         static_cast<uint8_t>(s.height >> 8), static_cast<uint8_t>(s.height), 0, 0, 0, 0};
        m.insert(m.end(), b, b + 16);
    }
    return m;
}

class Monitors : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        // Primary on the right, the second monitor at the root's origin.
        x_set_monitors(g_dpy, {{500, 0, 600, 200}, {0, 0, 500, 150}});
    }
    void TearDown() override { x_set_monitors(g_dpy, {}); }
    // Sends a SetDesktopSize and reads the reply: reason, status, size and screens.
    void switch_to(int w, int h, const std::vector<vnc_screen> &screens, Rect &reply) {
        ASSERT_TRUE(send_bytes(fd_, desktop_size_msg(w, h, screens)));
        std::vector<Rect> rects;
        ASSERT_TRUE(read_update(fd_, rects));
        ASSERT_EQ(rects.size(), 1u);
        reply = rects[0];
        EXPECT_EQ(reply.enc, -308);
    }
};

TEST_F(Monitors, LayoutOfAllMonitorsIsRelativeToTheVirtualScreen) {
    start();
    ASSERT_TRUE(send_encodings(fd_, {true, false, false, true}));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_EQ(rects.size(), 1u);
    ASSERT_EQ(rects[0].data[0], 2);
    const uint8_t *a = &rects[0].data[4], *b = &rects[0].data[20];
    EXPECT_EQ(be32(a), 1u);  // the primary comes first
    EXPECT_EQ(be16(a + 4), 500);
    EXPECT_EQ(be16(a + 8), 600);
    EXPECT_EQ(be32(b), 2u);
    EXPECT_EQ(be16(b + 4), 0);
    EXPECT_EQ(be16(b + 10), 150);
}

TEST_F(Monitors, SwitchToOneMonitorAndBack) {
    start();
    ASSERT_TRUE(send_encodings(fd_, {true, false, false, true}));
    Rect reply;
    switch_to(500, 150, {{2, 0, 0, 500, 150, 0}}, reply);
    EXPECT_EQ(reply.x, 1);
    EXPECT_EQ(reply.y, 0);
    EXPECT_EQ(reply.w, 500);
    EXPECT_EQ(reply.h, 150);
    EXPECT_TRUE(srv_.has_log("El viewer pidio la pantalla 2: sirviendo 500x150 en 0,0."));
    // The next update covers the whole new framebuffer.
    ASSERT_TRUE(send_update_request(fd_, true, 500, 150));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    int area = 0;
    for (const Rect &r : rects) area += r.w * r.h;
    EXPECT_EQ(area, 500 * 150);
    // x = 10 is not a valid layout.
    switch_to(500, 150, {{2, 10, 0, 500, 150, 0}}, reply);
    EXPECT_EQ(reply.y, 3);
    EXPECT_EQ(reply.w, 500);
    // A size that matches no monitor, with an unknown id.
    switch_to(640, 480, {{9, 0, 0, 640, 480, 0}}, reply);
    EXPECT_EQ(reply.y, 3);
    // Found by its size alone.
    switch_to(600, 200, {{77, 0, 0, 600, 200, 0}}, reply);
    EXPECT_EQ(reply.y, 0);
    EXPECT_EQ(reply.w, 600);
    EXPECT_TRUE(srv_.has_log("El viewer pidio la pantalla 1: sirviendo 600x200 en 500,0."));
    // No screens at all.
    switch_to(600, 200, {}, reply);
    EXPECT_EQ(reply.y, 3);
    // All monitors, in enumeration order, with the virtual screen's size.
    switch_to(1100, 200, {{1, 500, 0, 600, 200, 0}, {2, 0, 0, 500, 150, 0}}, reply);
    EXPECT_EQ(reply.y, 0);
    EXPECT_EQ(reply.w, 1100);
    ASSERT_EQ(reply.data[0], 2);
    EXPECT_TRUE(srv_.has_log("El viewer pidio la pantalla 0: sirviendo 1100x200 en 0,0."));
    // The same list in the wrong order is invalid.
    switch_to(1100, 200, {{2, 0, 0, 500, 150, 0}, {1, 500, 0, 600, 200, 0}}, reply);
    EXPECT_EQ(reply.y, 3);
}

TEST_F(Monitors, SetDesktopSizeIgnoredWithoutExtendedDesktopSize) {
    start();
    ASSERT_TRUE(send_encodings(fd_, {}));
    ASSERT_TRUE(send_bytes(fd_, desktop_size_msg(500, 150, {{2, 0, 0, 500, 150, 0}})));
    EXPECT_TRUE(quiet_for(fd_, 300));
    ASSERT_TRUE(send_update_request(fd_, false, kWidth, kHeight));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    int area = 0;
    for (const Rect &r : rects) area += r.w * r.h;
    EXPECT_EQ(area, kWidth * kHeight);
}

TEST_F(Monitors, MissingMonitorServesThePrimary) {
    srv_.cfg.monitor = 3;
    srv_.start_pair();
    fd_ = srv_.client();
    auto init = handshake_none(fd_);
    ASSERT_FALSE(init.empty());
    EXPECT_EQ(be16(&init[0]), 600);
    EXPECT_EQ(be16(&init[2]), 200);
    EXPECT_TRUE(srv_.has_log("VNC: el monitor pedido no existe; sirviendo el primario."));
    EXPECT_TRUE(srv_.wait_log("Sesion VNC iniciada (600x200 en 500,0)."));
    // The layout describes the monitor served: the primary, with its size.
    ASSERT_TRUE(send_encodings(fd_, {true, false, false, true}));
    ASSERT_TRUE(send_update_request(fd_, false, 600, 200));
    std::vector<Rect> rects;
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].enc, -308);
    EXPECT_EQ(rects[0].w, 600);
    EXPECT_EQ(rects[0].h, 200);
    ASSERT_EQ(rects[0].data[0], 1);
    const uint8_t *sc = &rects[0].data[4];
    EXPECT_EQ(be32(sc), 1u);
    EXPECT_EQ(be16(sc + 4), 0);
    EXPECT_EQ(be16(sc + 6), 0);
    EXPECT_EQ(be16(sc + 8), 600);
    EXPECT_EQ(be16(sc + 10), 200);
    // It is a layout the server accepts back.
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_TRUE(send_bytes(fd_, desktop_size_msg(600, 200, {{1, 0, 0, 600, 200, 0}})));
    ASSERT_TRUE(read_update(fd_, rects));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 1);
    EXPECT_EQ(rects[0].y, 0);
    EXPECT_TRUE(srv_.has_log("El viewer pidio la pantalla 1: sirviendo 600x200 en 500,0."));
}

TEST_F(Monitors, MonitorOneIsTheSecondInTheList) {
    srv_.cfg.monitor = 1;
    srv_.cfg.view_only = 1;
    srv_.start_pair();
    fd_ = srv_.client();
    auto init = handshake_none(fd_);
    ASSERT_FALSE(init.empty());
    EXPECT_EQ(be16(&init[0]), 500);
    EXPECT_EQ(be16(&init[2]), 150);
    EXPECT_TRUE(srv_.wait_log("Sesion VNC iniciada (500x150 en 0,0) solo lectura."));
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
    g_dpy = x_open();
    if (!g_dpy) return 1;
    return RUN_ALL_TESTS();
}
