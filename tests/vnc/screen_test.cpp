// The platform's screen services on a private Xvfb: monitors from XRandR,
// the virtual screen, screen reads into BGRX pictures, the cursor, and the
// wait of the damage source; also the capture's rule for moves under the
// drawn cursor.
#include <gtest/gtest.h>

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/damage.h"
#include "platform/input.h"
#include "platform/screen.h"
#include "session.h"
#include "xvfb.h"

using namespace vnctest;

namespace {

const int kWidth = 1200, kHeight = 400;
Display *g_dpy = nullptr;
vexal::test::Xvfb *g_xvfb = nullptr;

bool same(const plat_rect &a, int l, int t, int r, int b) {
    return a.left == l && a.top == t && a.right == r && a.bottom == b;
}

class Screen : public ::testing::Test {
protected:
    void SetUp() override {
        x_set_monitors(g_dpy, {});
        x_blank_cursor(g_dpy);
    }
    void TearDown() override {
        x_set_monitors(g_dpy, {});
        g_xvfb->set_framebuffer(kWidth, kHeight);
    }
};

TEST_F(Screen, OneMonitorByDefault) {
    plat_rect r[PLAT_MONITORS_MAX];
    ASSERT_EQ(plat_monitor_list(r, PLAT_MONITORS_MAX), 1);
    EXPECT_TRUE(same(r[0], 0, 0, kWidth, kHeight));
    EXPECT_EQ(plat_monitor_count(), 1);
    plat_rect p, v;
    ASSERT_EQ(plat_primary_monitor(&p), 0);
    ASSERT_EQ(plat_virtual_screen(&v), 0);
    EXPECT_TRUE(same(p, 0, 0, kWidth, kHeight));
    EXPECT_TRUE(same(v, 0, 0, kWidth, kHeight));
}

TEST_F(Screen, PrimaryFirstThenXRandROrder) {
    // Three monitors; the middle one is primary.
    x_set_monitors(g_dpy, {{0, 0, 400, 300}, {400, 0, 500, 400}, {900, 100, 300, 200}}, 1);
    int n = 0;
    XRRMonitorInfo *m = XRRGetMonitors(g_dpy, DefaultRootWindow(g_dpy), True, &n);
    ASSERT_EQ(n, 3);
    std::vector<int> xs_after_primary;
    for (int i = 0; i < n; i++)
        if (!m[i].primary) xs_after_primary.push_back(m[i].x);
    XRRFreeMonitors(m);
    plat_rect r[PLAT_MONITORS_MAX];
    ASSERT_EQ(plat_monitor_list(r, PLAT_MONITORS_MAX), 3);
    EXPECT_TRUE(same(r[0], 400, 0, 900, 400));
    EXPECT_EQ(r[1].left, xs_after_primary[0]);
    EXPECT_EQ(r[2].left, xs_after_primary[1]);
    // A short buffer still reports how many there are.
    plat_rect one;
    EXPECT_EQ(plat_monitor_list(&one, 1), 3);
    EXPECT_TRUE(same(one, 400, 0, 900, 400));
    plat_rect p, v;
    ASSERT_EQ(plat_primary_monitor(&p), 0);
    EXPECT_TRUE(same(p, 400, 0, 900, 400));
    ASSERT_EQ(plat_virtual_screen(&v), 0);
    EXPECT_TRUE(same(v, 0, 0, 1200, 400));
    EXPECT_EQ(plat_monitor_count(), 3);
}

TEST_F(Screen, VirtualScreenIsTheBoundingBoxOfTheMonitors) {
    x_set_monitors(g_dpy, {{100, 50, 400, 300}, {500, 50, 300, 200}});
    plat_rect v;
    ASSERT_EQ(plat_virtual_screen(&v), 0);
    EXPECT_TRUE(same(v, 100, 50, 800, 350));
}

// Screen-size changes reach the monitor queries at once: the change is
// complete when xrandr returns.
TEST_F(Screen, MonitorsFollowScreenSizeChanges) {
    struct Case {
        const char *name;
        bool by_mode;
        int w, h;
    };
    const Case cases[] = {
        {"smaller framebuffer, output off", false, 700, 300},
        {"full size again", false, kWidth, kHeight},
        {"smaller mode", true, 900, 250},
        {"full-size mode again", true, kWidth, kHeight},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(c.by_mode ? g_xvfb->set_mode(c.w, c.h) : g_xvfb->set_framebuffer(c.w, c.h)) << c.name;
        plat_rect r[PLAT_MONITORS_MAX], v;
        ASSERT_EQ(plat_monitor_list(r, PLAT_MONITORS_MAX), 1) << c.name;
        EXPECT_TRUE(same(r[0], 0, 0, c.w, c.h)) << c.name << ": " << r[0].right << "x" << r[0].bottom;
        ASSERT_EQ(plat_virtual_screen(&v), 0);
        EXPECT_TRUE(same(v, 0, 0, c.w, c.h)) << c.name;
    }
}

// A screen read behaves as on a display whose screen may change size: what
// lies off the screen is black, and a screen that shrinks or grows under an
// open picture is no failure.
TEST_F(Screen, ReadsOffTheScreenAreBlack) {
    x_fill(g_dpy, 0, 0, kWidth, kHeight, 0x3050A0);
    auto check = [](plat_screen *s, int w, int h, int on_w, int on_h, const char *what) {
        const uint8_t *bits = plat_screen_bits(s);
        long bad = 0;
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++) {
                const uint8_t *p = bits + (static_cast<size_t>(r) * w + c) * 4;
                uint32_t want = c < on_w && r < on_h ? 0x3050A0 : 0;
                bad += p[0] != (want & 0xFF) || p[1] != ((want >> 8) & 0xFF) || p[2] != (want >> 16);
            }
        EXPECT_EQ(bad, 0) << what;
    };
    // Opened reaching beyond the right and bottom edges.
    plat_screen *beyond = plat_screen_open(kWidth - 100, kHeight - 50, 300, 150);
    ASSERT_NE(beyond, nullptr);
    ASSERT_EQ(plat_screen_read(beyond), 0);
    check(beyond, 300, 150, 100, 50, "beyond the edges");
    plat_screen_close(beyond);
    // The screen shrinks under a picture of the whole screen, then grows back.
    plat_screen *s = plat_screen_open(0, 0, kWidth, kHeight);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(plat_screen_read(s), 0);
    check(s, kWidth, kHeight, kWidth, kHeight, "whole screen");
    ASSERT_TRUE(g_xvfb->set_framebuffer(800, 300));
    x_fill(g_dpy, 0, 0, 800, 300, 0x3050A0);
    ASSERT_EQ(plat_screen_read(s), 0);
    check(s, kWidth, kHeight, 800, 300, "after shrinking");
    ASSERT_EQ(plat_screen_read_area(s, 700, 200, 900, 350), 0);
    check(s, kWidth, kHeight, 800, 300, "area across the new edge");
    ASSERT_TRUE(g_xvfb->set_framebuffer(kWidth, kHeight));
    x_fill(g_dpy, 0, 0, kWidth, kHeight, 0x3050A0);
    ASSERT_EQ(plat_screen_read(s), 0);
    check(s, kWidth, kHeight, kWidth, kHeight, "after growing back");
    plat_screen_close(s);
}

TEST_F(Screen, ReadGivesBgrxOfTheRectangle) {
    x_noise(g_dpy, 0, 0, kWidth, kHeight, 9);
    const int x = 130, y = 70, w = 301, h = 97;
    plat_screen *s = plat_screen_open(x, y, w, h);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(plat_screen_read(s), 0);
    auto want = x_read(g_dpy, x, y, w, h);
    const uint8_t *bits = plat_screen_bits(s);
    long bad = 0;
    for (int i = 0; i < w * h; i++) {
        uint32_t rgb = want[i];
        const uint8_t *p = bits + static_cast<size_t>(i) * 4;
        bad += p[0] != (rgb & 0xFF) || p[1] != ((rgb >> 8) & 0xFF) || p[2] != (rgb >> 16);
    }
    EXPECT_EQ(bad, 0);
    // An area read changes only that area.
    x_fill(g_dpy, 0, 0, kWidth, kHeight, 0x0000FF);
    ASSERT_EQ(plat_screen_read_area(s, 10, 20, 30, 25), 0);
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            const uint8_t *p = bits + (static_cast<size_t>(r) * w + c) * 4;
            bool inside = c >= 10 && c < 30 && r >= 20 && r < 25;
            uint32_t rgb = inside ? 0x0000FF : want[static_cast<size_t>(r) * w + c];
            ASSERT_EQ(p[0], rgb & 0xFF) << c << "," << r;
            ASSERT_EQ(p[2], rgb >> 16) << c << "," << r;
        }
    // Areas are clipped to the picture.
    EXPECT_EQ(plat_screen_read_area(s, -50, -50, 5000, 5000), 0);
    EXPECT_EQ(bits[0], 0xFF);
    EXPECT_EQ(plat_screen_read_area(s, 400, 0, 500, 10), 0);  // wholly outside: nothing to do
    plat_screen_close(s);
}

TEST_F(Screen, CursorQueryAndDraw) {
    x_fill(g_dpy, 0, 0, kWidth, kHeight, 0x808080);
    x_default_cursor(g_dpy);
    x_warp(g_dpy, 300, 200);
    int32_t px = 0, py = 0;
    ASSERT_EQ(plat_cursor_pos(&px, &py), 0);
    EXPECT_EQ(px, 300);
    EXPECT_EQ(py, 200);
    plat_screen *s = plat_screen_open(0, 0, kWidth, kHeight);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(plat_screen_read(s), 0);
    plat_cursor_info ci{};
    ASSERT_EQ(plat_cursor_query(s, &ci), 1);
    EXPECT_EQ(ci.x, 300);
    EXPECT_EQ(ci.y, 200);
    EXPECT_GT(ci.width, 0);
    EXPECT_GT(ci.height, 0);
    EXPECT_GE(ci.hot_x, 0);
    EXPECT_LT(ci.hot_x, ci.width);
    const uint8_t *bits = plat_screen_bits(s);
    std::vector<uint8_t> before(bits, bits + static_cast<size_t>(kWidth) * kHeight * 4);
    int left = ci.x - ci.hot_x, top = ci.y - ci.hot_y;
    ASSERT_EQ(plat_cursor_draw(s, left, top), 1);
    long changed = 0, outside = 0;
    for (int r = 0; r < kHeight; r++)
        for (int c = 0; c < kWidth; c++) {
            size_t o = (static_cast<size_t>(r) * kWidth + c) * 4;
            bool diff = memcmp(bits + o, &before[o], 4) != 0;
            bool in = c >= left && c < left + ci.width && r >= top && r < top + ci.height;
            changed += diff && in;
            outside += diff && !in;
        }
    EXPECT_GT(changed, 10);
    EXPECT_EQ(outside, 0);
    // Drawn half off the picture: clipped, no fault.
    EXPECT_EQ(plat_cursor_draw(s, -5, -5), 1);
    EXPECT_EQ(plat_cursor_draw(s, kWidth - 3, kHeight - 3), 1);
    // An invisible cursor changes nothing.
    x_blank_cursor(g_dpy);
    ASSERT_EQ(plat_screen_read(s), 0);
    std::vector<uint8_t> clean(bits, bits + before.size());
    if (plat_cursor_query(s, &ci) == 1) plat_cursor_draw(s, ci.x - ci.hot_x, ci.y - ci.hot_y);
    EXPECT_EQ(0, memcmp(bits, clean.data(), clean.size()));
    plat_screen_close(s);
}

TEST_F(Screen, CursorQueryFollowsWarpsAndShapeChanges) {
    x_default_cursor(g_dpy);
    x_warp(g_dpy, 100, 100);
    plat_screen *s = plat_screen_open(0, 0, kWidth, kHeight);
    ASSERT_NE(s, nullptr);
    plat_cursor_info ci{};
    ASSERT_EQ(plat_cursor_query(s, &ci), 1);
    int default_w = ci.width;
    // A still pointer is asked less often, but a warp is seen within a
    // fraction of a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(plat_cursor_query(s, &ci), 1);
    x_warp(g_dpy, 640, 300);
    bool moved = false;
    for (int i = 0; i < 50 && !moved; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        moved = plat_cursor_query(s, &ci) == 1 && ci.x == 640 && ci.y == 300;
    }
    EXPECT_TRUE(moved) << ci.x << "," << ci.y;
    // A new cursor image is fetched at the next query.
    x_blank_cursor(g_dpy);
    ASSERT_EQ(plat_cursor_query(s, &ci), 1);
    EXPECT_EQ(ci.width, 8);
    EXPECT_NE(ci.width, default_w);
    plat_screen_close(s);
}

// The damage source sleeps until something changes: a quiet screen times out,
// a cursor change gives a frame without a new picture, drawing gives a frame
// with exactly the drawn rectangle.
TEST_F(Screen, DamageWaitWakesOnlyForChanges) {
    x_fill(g_dpy, 0, 0, kWidth, kHeight, 0x202020);
    plat_dup_device *dev = nullptr;
    ASSERT_EQ(plat_dup_device_create(&dev), PLAT_DUP_OK);
    plat_dup *dup = nullptr;
    ASSERT_EQ(plat_dup_open(dev, 0, &dup), PLAT_DUP_OK);
    plat_dup_frame_info info{};
    ASSERT_EQ(plat_dup_acquire(dup, 0, &info), PLAT_DUP_OK);  // the first frame, whole
    EXPECT_NE(info.last_present, 0u);
    plat_dup_release_frame(dup);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(plat_dup_acquire(dup, 150, &info), PLAT_DUP_WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
    EXPECT_EQ(plat_dup_acquire(dup, 0, &info), PLAT_DUP_WAIT_TIMEOUT);

    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Display *d = x_open();
        x_default_cursor(d);
        XCloseDisplay(d);
    });
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(plat_dup_acquire(dup, 2000, &info), PLAT_DUP_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_EQ(info.last_present, 0u);
    plat_dup_release_frame(dup);
    later.join();

    x_fill(g_dpy, 30, 40, 20, 10, 0xFF0000);
    ASSERT_EQ(plat_dup_acquire(dup, 2000, &info), PLAT_DUP_OK);
    EXPECT_NE(info.last_present, 0u);
    plat_rect r[4];
    uint32_t bytes = 0;
    ASSERT_EQ(plat_dup_dirty_rects(dup, r, sizeof r, &bytes), PLAT_DUP_OK);
    ASSERT_EQ(bytes, sizeof(plat_rect));
    EXPECT_TRUE(same(r[0], 30, 40, 50, 50));
    plat_dup_release_frame(dup);
    EXPECT_EQ(plat_dup_acquire(dup, 0, &info), PLAT_DUP_WAIT_TIMEOUT);
    plat_dup_close(dup);
    plat_dup_device_free(dev);
}

// Moves whose source overlaps the drawn cursor (strictly, on both axes) leave
// the move list for the dirty list; the others keep their order.
TEST(CursorOverlapRule, MovesFromUnderTheCursorBecomeDirty) {
    struct Case {
        const char *name;
        vnc_move move;
        bool kept;
    };
    // The cursor is drawn at (100, 100) - (120, 120).
    const Case cases[] = {
        {"source inside", {0, 0, 10, 10, 105, 105}, false},
        {"source covers it", {0, 0, 300, 300, 50, 50}, false},
        {"source ends at its left edge", {0, 0, 10, 10, 90, 105}, true},
        {"source one pixel into it", {0, 0, 11, 10, 90, 105}, false},
        {"source starts at its right edge", {0, 0, 10, 10, 120, 105}, true},
        {"source ends at its top edge", {0, 0, 10, 10, 105, 90}, true},
        {"source starts at its bottom edge", {0, 0, 10, 10, 105, 120}, true},
        {"destination under it, source away", {100, 100, 120, 120, 300, 300}, true},
    };
    vnc_rect dirty[8];
    vnc_move moves[8];
    vnc_capture c{};
    c.width = 400;
    c.height = 400;
    c.dirty = dirty;
    c.dirty_capacity = 8;
    c.moves = moves;
    c.move_capacity = 8;
    c.cursor_drawn = 1;
    c.cursor_rect[0] = c.cursor_rect[1] = 100;
    c.cursor_rect[2] = c.cursor_rect[3] = 120;
    for (const Case &k : cases) {
        c.move_count = 1;
        c.dirty_count = 0;
        moves[0] = k.move;
        vnc_drop_moves_under_cursor(&c);
        EXPECT_EQ(c.move_count, k.kept ? 1 : 0) << k.name;
        ASSERT_EQ(c.dirty_count, k.kept ? 0 : 1) << k.name;
        if (!k.kept) {
            EXPECT_EQ(dirty[0].left, k.move.left) << k.name;
            EXPECT_EQ(dirty[0].bottom, k.move.bottom) << k.name;
        }
    }
    // Several moves: the kept ones stay in order, the dropped ones are
    // clipped to the framebuffer on their way into the dirty list.
    c.move_count = 3;
    c.dirty_count = 0;
    moves[0] = {0, 0, 10, 10, 300, 300};
    moves[1] = {390, 390, 420, 420, 100, 100};
    moves[2] = {20, 20, 30, 30, 310, 310};
    vnc_drop_moves_under_cursor(&c);
    ASSERT_EQ(c.move_count, 2);
    EXPECT_EQ(moves[0].src_x, 300);
    EXPECT_EQ(moves[1].src_x, 310);
    ASSERT_EQ(c.dirty_count, 1);
    EXPECT_EQ(dirty[0].right, 400);
    EXPECT_EQ(dirty[0].bottom, 400);
}

// Pixels of a picture that differ from the screen at x, y.
long differing_from_screen(plat_screen *s, int x, int y, int w, int h);

// A new w x h picture at x, y (kept or made) reads the screen there.
void expect_picture_reads_the_screen(int x, int y, int w, int h) {
    plat_screen *s = plat_screen_open(x, y, w, h);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(plat_screen_read(s), 0);
    EXPECT_EQ(differing_from_screen(s, x, y, w, h), 0);
    plat_screen_close(s);
}

long differing_from_screen(plat_screen *s, int x, int y, int w, int h) {
    auto want = x_read(g_dpy, x, y, w, h);
    const uint8_t *bits = plat_screen_bits(s);
    long bad = 0;
    for (int i = 0; i < w * h; i++) {
        const uint8_t *p = bits + static_cast<size_t>(i) * 4;
        bad += p[0] != (want[i] & 0xFF) || p[1] != ((want[i] >> 8) & 0xFF) || p[2] != (want[i] >> 16);
    }
    return bad;
}

// A closed picture's memory serves the next picture of its size, wherever
// that one lies; every picture reads its own rectangle.
TEST_F(Screen, AClosedPictureServesTheNextOneOfItsSize) {
    struct Case {
        const char *what;
        int x, y, w, h;
        bool same_memory;
    };
    const Case cases[] = {
        {"the same rectangle", 0, 0, 600, 300, true},
        {"the same size elsewhere", 590, 95, 600, 300, true},
        {"another size", 10, 10, 601, 300, false},
        {"a rectangle reaching off the screen", kWidth - 300, kHeight - 100, 600, 300, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        x_noise(g_dpy, 0, 0, kWidth, kHeight, 17);
        plat_screen *first = plat_screen_open(0, 0, 600, 300);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(plat_screen_read(first), 0);
        const uint8_t *memory = plat_screen_bits(first);
        plat_screen_close(first);
        x_noise(g_dpy, 0, 0, kWidth, kHeight, 18);  // what the next picture must show
        plat_screen *next = plat_screen_open(c.x, c.y, c.w, c.h);
        ASSERT_NE(next, nullptr);
        if (c.same_memory) {
            EXPECT_EQ(plat_screen_bits(next), memory);
        }
        ASSERT_EQ(plat_screen_read(next), 0);
        // What lies on the screen is the screen's; the rest is black.
        int on_w = std::min(c.w, kWidth - c.x), on_h = std::min(c.h, kHeight - c.y);
        long lit_off_screen = 0;
        const uint8_t *bits = plat_screen_bits(next);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) {
                const uint8_t *p = bits + (static_cast<size_t>(y) * c.w + x) * 4;
                if (x >= on_w || y >= on_h) lit_off_screen += p[0] || p[1] || p[2];
            }
        EXPECT_EQ(lit_off_screen, 0);
        std::vector<uint8_t> on(static_cast<size_t>(on_w) * on_h * 4);
        for (int y = 0; y < on_h; y++) memcpy(&on[static_cast<size_t>(y) * on_w * 4], bits + static_cast<size_t>(y) * c.w * 4, static_cast<size_t>(on_w) * 4);
        auto want = x_read(g_dpy, c.x, c.y, on_w, on_h);
        long bad = 0;
        for (int i = 0; i < on_w * on_h; i++)
            bad += on[i * 4] != (want[i] & 0xFF) || on[i * 4 + 1] != ((want[i] >> 8) & 0xFF) || on[i * 4 + 2] != (want[i] >> 16);
        EXPECT_EQ(bad, 0);
        plat_screen_close(next);
    }
    plat_screen_shutdown();
    // And after the shutdown a new picture is made.
    expect_picture_reads_the_screen(0, 0, 600, 300);
    plat_screen_shutdown();
}

// The cursor changes while no picture is open: the picture made from a
// kept one draws the cursor shown now, not the one of its last use.
TEST_F(Screen, AKeptPictureTakesTheCursorShownNow) {
    x_default_cursor(g_dpy);
    x_warp(g_dpy, 200, 150);
    plat_screen *s = plat_screen_open(0, 0, kWidth, kHeight);
    ASSERT_NE(s, nullptr);
    plat_cursor_info ci{};
    ASSERT_EQ(plat_cursor_query(s, &ci), 1);
    const int default_w = ci.width;
    ASSERT_NE(default_w, 8);
    plat_screen_close(s);
    struct Step {
        const char *what;
        bool blank;
        int x, y;
    };
    const Step steps[] = {{"blank 8x8 cursor", true, 210, 160}, {"default cursor again", false, 500, 300}};
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        if (st.blank) x_blank_cursor(g_dpy);
        else x_default_cursor(g_dpy);
        x_warp(g_dpy, st.x, st.y);
        s = plat_screen_open(0, 0, kWidth, kHeight);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(plat_cursor_query(s, &ci), 1);
        EXPECT_EQ(ci.width, st.blank ? 8 : default_w);
        EXPECT_EQ(ci.x, st.x);
        EXPECT_EQ(ci.y, st.y);
        // The watch on cursor changes is set again: a change now is seen too.
        if (st.blank) x_default_cursor(g_dpy);
        else x_blank_cursor(g_dpy);
        ASSERT_EQ(plat_cursor_query(s, &ci), 1);
        EXPECT_EQ(ci.width, st.blank ? default_w : 8);
        plat_screen_close(s);
    }
    plat_screen_shutdown();
    x_blank_cursor(g_dpy);
}

// The picture prepared for a monitor option holds the screen of that
// option's rectangle and is kept for the capture of the option, which takes
// that memory: marked while it is kept, the mark is in the capture's
// picture before any read.
TEST_F(Screen, APreparedPictureServesTheCaptureOfItsMonitorOption) {
    x_set_monitors(g_dpy, {{0, 0, 700, 400}, {700, 100, 500, 300}});
    struct Case {
        const char *what;
        int monitor;
        int x, y, w, h;
    };
    const Case cases[] = {{"all monitors", -1, 0, 0, kWidth, kHeight},
                          {"the primary", 0, 0, 0, 700, 400},
                          {"the second", 1, 700, 100, 500, 300}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        plat_screen_shutdown();
        x_noise(g_dpy, 0, 0, kWidth, kHeight, static_cast<unsigned>(c.monitor + 40));
        vnc_capture_prepare(c.monitor, 0);
        plat_screen *kept = plat_screen_open(c.x, c.y, c.w, c.h);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(differing_from_screen(kept, c.x, c.y, c.w, c.h), 0);  // read by the preparation
        uint8_t *bits = plat_screen_bits(kept);
        const size_t size = static_cast<size_t>(c.w) * c.h * 4;
        for (size_t i = 0; i < size; i++) bits[i] = static_cast<uint8_t>(i * 7 + 1);
        plat_screen_close(kept);
        vnc_capture cap;
        ASSERT_EQ(vnc_capture_init(&cap, c.monitor, 1, nullptr, nullptr), 0);
        ASSERT_EQ(cap.width, c.w);
        ASSERT_EQ(cap.height, c.h);
        long unmarked = 0;
        for (size_t i = 0; i < size; i++) unmarked += cap.bits[i] != static_cast<uint8_t>(i * 7 + 1);
        EXPECT_EQ(unmarked, 0);
        vnc_capture_free(&cap);
    }
    plat_screen_shutdown();
    plat_dup_release();
    vnc_pool_release();
}

// A picture kept from another display, whose server still runs or has gone
// away, does not serve a picture of the display named now, and dropping
// it does not end the process.
TEST(ScreenOtherDisplay, APictureKeptFromAnotherDisplayIsDropped) {
    const std::string ours = getenv("DISPLAY");
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "its server went away" : "its server still runs");
        plat_screen_shutdown();
        auto other = std::make_unique<vexal::test::Xvfb>(320, 200);
        ASSERT_TRUE(other->ok());
        other->make_current();
        plat_screen *s = plat_screen_open(0, 0, 320, 200);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(plat_screen_read(s), 0);
        plat_screen_close(s);  // kept, on the other server
        if (gone) other.reset();
        setenv("DISPLAY", ours.c_str(), 1);
        x_noise(g_dpy, 0, 0, 320, 200, gone ? 5 : 6);
        expect_picture_reads_the_screen(0, 0, 320, 200);
        plat_screen_shutdown();
    }
}

TEST_F(Screen, OpenRejectsEmptyRectangles) {
    EXPECT_EQ(plat_screen_open(0, 0, 0, 10), nullptr);
    EXPECT_EQ(plat_screen_open(0, 0, 10, -1), nullptr);
}

TEST(ScreenNoDisplay, FailsCleanly) {
    const char *saved = getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    // The monitor geometry stays on its connection until the input
    // service's shutdown closes it; the next query then looks for the
    // display anew.
    plat_input_shutdown();
    setenv("DISPLAY", ":9999", 1);
    plat_rect r;
    EXPECT_EQ(plat_monitor_list(&r, 1), -1);
    EXPECT_EQ(plat_monitor_count(), 0);
    EXPECT_EQ(plat_primary_monitor(&r), -1);
    EXPECT_EQ(plat_virtual_screen(&r), -1);
    EXPECT_EQ(plat_screen_open(0, 0, 10, 10), nullptr);
    int32_t x, y;
    EXPECT_EQ(plat_cursor_pos(&x, &y), -1);
    setenv("DISPLAY", keep.c_str(), 1);
    // And the display is found again.
    plat_input_shutdown();
    EXPECT_EQ(plat_monitor_count(), 1);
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
