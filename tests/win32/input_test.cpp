// Input injection on Windows: SendInput through the layer and the VNC
// server's keysym and pointer rules, observed by a window of the test's own.
#include <gtest/gtest.h>

#include <windows.h>
#include <windowsx.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "input.h"
#include "platform/input.h"
#include "platform/screen.h"
#include "session.h"
#include "test_window.h"

namespace {

using wintest::Message;
using wintest::TestWindow;

// The window: 400 x 300 at (100, 100) of the virtual screen.
const int kX = 100, kY = 100, kW = 400, kH = 300;

struct InputSession {
    vnc_session_cfg cfg{};
    vnc_session *s;
    explicit InputSession(bool view_only = false) {
        cfg.view_only = view_only;
        s = new vnc_session{};
        s->cfg = &cfg;
        plat_rect vs{};
        plat_virtual_screen(&vs);
        s->capture.x = vs.left;
        s->capture.y = vs.top;
        s->capture.width = vs.right - vs.left;
        s->capture.height = vs.bottom - vs.top;
        vnc_publish_capture(s);
    }
    ~InputSession() { end(); }
    void end() {
        if (!s) return;
        vnc_input_release(s);
        delete s;
        s = nullptr;
    }
    void key(uint32_t keysym) {
        vnc_input_key(s, 1, keysym);
        vnc_input_key(s, 0, keysym);
    }
};

class Input : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(win.ok());
        ASSERT_TRUE(win.activate()) << "the test window did not get the focus";
        win.pump(100);
        win.clear();
    }
    // Pumps until n messages of kind msg arrived.
    bool wait_for(UINT msg, size_t n, int timeout_ms = 3000) {
        return win.pump_until([&] { return win.of(msg).size() >= n; }, timeout_ms);
    }
    // Lets whatever is still under way arrive, then returns the record.
    const std::vector<Message> &settle() {
        win.pump(150);
        return win.messages();
    }
    TestWindow win{kX, kY, kW, kH, 0x3060A0};
};

bool extended(const Message &m) { return (m.lp >> 24) & 1; }

TEST_F(Input, LayerKeysCharactersAndQueries) {
    // A virtual key: WM_KEYDOWN with its code, then its character.
    plat_input in[2] = {};
    in[0].type = in[1].type = PLAT_INPUT_KEY;
    in[0].vk = in[1].vk = 'A';
    in[0].scan = in[1].scan = static_cast<uint16_t>(plat_vk_to_scan('A'));
    in[1].flags = PLAT_KEY_UP;
    ASSERT_EQ(plat_send_input(in, 2), 2u);
    ASSERT_TRUE(wait_for(WM_KEYUP, 1));
    ASSERT_FALSE(win.of(WM_KEYDOWN).empty());
    EXPECT_EQ(win.of(WM_KEYDOWN)[0].wp, static_cast<WPARAM>('A'));
    EXPECT_EQ(((win.of(WM_KEYDOWN)[0].lp >> 16) & 0xFF), 0x1E) << "the scan code travels along";
    EXPECT_EQ(win.chars(), L"a");

    // Characters as UTF-16 units, a surrogate pair as two inputs in one call.
    win.clear();
    const uint16_t units[] = {0x00E9, 0xD83D, 0xDE00};
    std::vector<plat_input> u;
    for (uint16_t unit : units) {
        plat_input k{};
        k.type = PLAT_INPUT_KEY;
        k.scan = unit;
        k.flags = PLAT_KEY_UNICODE;
        u.push_back(k);
        k.flags |= PLAT_KEY_UP;
        u.push_back(k);
    }
    ASSERT_EQ(plat_send_input(u.data(), static_cast<unsigned>(u.size())), u.size());
    ASSERT_TRUE(win.pump_until([&] { return win.chars().size() >= 3; }));
    EXPECT_EQ(win.chars(), (std::wstring{0x00E9, 0xD83D, 0xDE00}));

    // The keyboard queries of the US layout Wine starts with.
    const struct {
        uint16_t ch;
        int expect;
    } cases[] = {
        {'a', 'A'}, {'A', 0x100 | 'A'}, {'7', '7'}, {'!', 0x100 | '1'}, {',', PLAT_VK_OEM_COMMA}, {' ', PLAT_VK_SPACE},
    };
    for (const auto &c : cases) EXPECT_EQ(plat_vk_key_scan(c.ch), c.expect) << std::hex << c.ch;
    EXPECT_EQ(plat_vk_key_scan(0x20AC), -1) << "no key types the euro sign here";
    EXPECT_EQ(plat_vk_to_scan(PLAT_VK_ESCAPE), 0x01u);

    // Shift as the keyboard state sees it, injected Shift included.
    EXPECT_EQ(plat_shift_down(), 0);
    plat_input sh{};
    sh.type = PLAT_INPUT_KEY;
    sh.vk = PLAT_VK_RSHIFT;
    ASSERT_EQ(plat_send_input(&sh, 1), 1u);
    EXPECT_TRUE(win.pump_until([] { return plat_shift_down() == 1; }));
    sh.flags = PLAT_KEY_UP;
    plat_send_input(&sh, 1);
    EXPECT_TRUE(win.pump_until([] { return plat_shift_down() == 0; }));
}

TEST_F(Input, LayerPointerIsAbsoluteOverTheVirtualScreenAndStopsAtItsEdge) {
    plat_rect vs{};
    ASSERT_EQ(plat_virtual_screen(&vs), 0);
    const int vw = vs.right - vs.left, vh = vs.bottom - vs.top;
    const struct {
        int32_t dx, dy;
        int x, y;   // the pixel expected
    } cases[] = {
        {0, 0, vs.left, vs.top},
        {65535, 65535, vs.right - 1, vs.bottom - 1},
        {100000, -5000, vs.right - 1, vs.top},          // beyond the range: the edge
        {-70000, 200000, vs.left, vs.bottom - 1},
        {32768, 32768, vs.left + (vw - 1) / 2, vs.top + (vh - 1) / 2},
    };
    for (const auto &c : cases) {
        plat_input m{};
        m.type = PLAT_INPUT_MOUSE;
        m.dx = c.dx;
        m.dy = c.dy;
        m.flags = PLAT_MOUSE_MOVE | PLAT_MOUSE_ABSOLUTE | PLAT_MOUSE_VIRTUALDESK;
        ASSERT_EQ(plat_send_input(&m, 1), 1u);
        int32_t x = -1, y = -1;
        win.pump_until([&] { return plat_cursor_pos(&x, &y) == 0 && std::abs(x - c.x) <= 1 && std::abs(y - c.y) <= 1; });
        EXPECT_NEAR(x, c.x, 1) << c.dx << "," << c.dy;
        EXPECT_NEAR(y, c.y, 1) << c.dx << "," << c.dy;
    }
}

TEST_F(Input, CharactersFromKeysyms) {
    InputSession in;
    const struct {
        uint32_t keysym;
        std::wstring text;
        bool real_key;   // arrives as its own virtual key rather than as a character
    } cases[] = {
        {'a', L"a", true},
        {'7', L"7", true},
        {'A', L"A", false},                        // needs Shift, which is not held
        {0xF1, L"\x00F1", false},                  // ñ, on no key of this layout
        {0x010000F1, L"\x00F1", false},            // ñ as a Unicode keysym
        {0x010020AC, L"\x20AC", false},            // €
        {0x0101F600, L"\xD83D\xDE00", false},      // 😀 as a surrogate pair
        {0x01000416, L"\x0416", false},            // Ж
        // Legacy keysyms: the characters they stand for.
        {0x20AC, L"\x20AC", false},                // EuroSign
        {0x01A1, L"\x0104", false},                // Aogonek
        {0x06C1, L"\x0430", false},                // Cyrillic_a
        {0x07E1, L"\x03B1", false},                // Greek_alpha
        {0x0AA9, L"\x2014", false},                // emdash
    };
    for (const auto &c : cases) {
        win.clear();
        in.key(c.keysym);
        ASSERT_TRUE(win.pump_until([&] { return win.chars().size() >= c.text.size(); })) << std::hex << c.keysym;
        settle();
        EXPECT_EQ(win.chars(), c.text) << std::hex << c.keysym;
        auto downs = win.of(WM_KEYDOWN);
        ASSERT_FALSE(downs.empty()) << std::hex << c.keysym;
        if (c.real_key) EXPECT_EQ(downs[0].wp, static_cast<WPARAM>(plat_vk_key_scan(c.text[0]) & 0xFF));
        else EXPECT_EQ(downs[0].wp, static_cast<WPARAM>(VK_PACKET)) << std::hex << c.keysym;
        EXPECT_EQ(win.of(WM_KEYUP).size(), downs.size()) << "every press is released";
    }
    // In no rule, beyond Unicode, or a legacy keysym without a clear
    // character (Korean_Won): nothing arrives.
    win.clear();
    in.key(0x01110000);
    in.key(0xFF00);
    in.key(0x0EFF);
    EXPECT_TRUE(settle().empty());
}

// A viewer's dead keys compose with the next character; the accent alone
// comes with space or before a character that does not compose.
TEST_F(Input, DeadKeysComposeWithTheNextCharacter) {
    const uint32_t acute = 0xFE51, circumflex = 0xFE52, diaeresis = 0xFE57, shift = 0xFFE1;
    const struct {
        std::vector<std::pair<uint32_t, int>> steps;   // keysym, 1 press / 0 release / 2 both
        std::wstring text;
    } cases[] = {
        {{{acute, 2}, {'a', 2}}, L"\x00E1"},
        {{{acute, 2}, {'e', 2}}, L"\x00E9"},
        {{{shift, 1}, {diaeresis, 2}, {shift, 0}, {'u', 2}}, L"\x00FC"},
        {{{0xFE53, 2}, {shift, 1}, {'N', 2}, {shift, 0}}, L"\x00D1"},
        {{{acute, 2}, {' ', 2}}, L"\x00B4"},
        {{{circumflex, 2}, {' ', 2}}, L"^"},
        {{{acute, 2}, {'x', 2}}, L"\x00B4x"},
        {{{acute, 2}, {0xFF51, 2}, {'a', 2}}, L"a"},   // Left drops the accent
    };
    for (const auto &c : cases) {
        InputSession in;
        win.clear();
        for (auto [keysym, how] : c.steps) {
            if (how != 0) vnc_input_key(in.s, 1, keysym);
            if (how != 1) vnc_input_key(in.s, 0, keysym);
        }
        ASSERT_TRUE(win.pump_until([&] { return win.chars().size() >= c.text.size(); })) << win.chars().size();
        settle();
        EXPECT_EQ(win.chars(), c.text);
        EXPECT_EQ(win.of(WM_KEYUP).size(), win.of(WM_KEYDOWN).size()) << "every press is released";
    }
}

TEST_F(Input, ShiftHeldMakesUpperCaseTheRealKey) {
    InputSession in;
    vnc_input_key(in.s, 1, 0xFFE1);   // Shift_L
    in.key('A');
    vnc_input_key(in.s, 0, 0xFFE1);
    ASSERT_TRUE(wait_for(WM_CHAR, 1));
    settle();
    EXPECT_EQ(win.chars(), L"A");
    std::vector<WPARAM> downs;
    for (const Message &m : win.of(WM_KEYDOWN)) downs.push_back(m.wp);
    EXPECT_EQ(downs, (std::vector<WPARAM>{VK_SHIFT, 'A'}));
}

TEST_F(Input, SpecialKeysFollowTheTable) {
    InputSession in;
    const struct {
        uint32_t keysym;
        WPARAM vk;      // as the window sees it
        bool ext;
    } cases[] = {
        {0xFF0D, VK_RETURN, false}, {0xFF8D, VK_RETURN, true}, {0xFF08, VK_BACK, false},
        {0xFF1B, VK_ESCAPE, false}, {0xFF51, VK_LEFT, true},   {0xFF55, VK_PRIOR, true},
        {0xFFBE, VK_F1, false},     {0xFFD5, VK_F24, false},   {0xFFE3, VK_CONTROL, false},
        {0xFFE4, VK_CONTROL, true}, {0xFFFF, VK_DELETE, true}, {0xFF09, VK_TAB, false},
        {0xFFB5, VK_NUMPAD5, false},
        // The keypad's navigation keys (a viewer's Num Lock off) are the
        // navigation keys they name.
        {0xFF95, VK_HOME, true},    {0xFF96, VK_LEFT, true},   {0xFF97, VK_UP, true},
        {0xFF98, VK_RIGHT, true},   {0xFF99, VK_DOWN, true},   {0xFF9A, VK_PRIOR, true},
        {0xFF9B, VK_NEXT, true},    {0xFF9C, VK_END, true},    {0xFF9E, VK_INSERT, true},
        {0xFF9F, VK_DELETE, true},
    };
    for (const auto &c : cases) {
        win.clear();
        in.key(c.keysym);
        ASSERT_TRUE(wait_for(WM_KEYUP, 1) || wait_for(WM_SYSKEYUP, 1)) << std::hex << c.keysym;
        auto downs = win.of(WM_KEYDOWN);
        ASSERT_EQ(downs.size(), 1u) << std::hex << c.keysym;
        EXPECT_EQ(downs[0].wp, c.vk) << std::hex << c.keysym;
        EXPECT_EQ(extended(downs[0]), c.ext) << std::hex << c.keysym;
    }
    // KP_Begin (the keypad's 5 without Num Lock) moves nothing.
    win.clear();
    in.key(0xFF9D);
    EXPECT_TRUE(settle().empty());
}

TEST_F(Input, KeysStillHeldAreReleasedAtTheEnd) {
    InputSession in;
    vnc_input_key(in.s, 1, 0xFFE3);       // Control_L
    vnc_input_key(in.s, 1, 0xFF51);       // Left
    ASSERT_TRUE(wait_for(WM_KEYDOWN, 2));
    EXPECT_TRUE(win.of(WM_KEYUP).empty());
    in.end();
    ASSERT_TRUE(wait_for(WM_KEYUP, 2));
    EXPECT_FALSE(GetAsyncKeyState(VK_CONTROL) & 0x8000);
}

TEST_F(Input, PointerMotionButtonsAndWheel) {
    InputSession in;
    // Framebuffer positions of a capture of the whole virtual screen: the
    // window sees them in its client coordinates.
    const int points[][2] = {{kX + 10, kY + 20}, {kX, kY}, {kX + kW - 1, kY + kH - 1}, {kX + 233, kY + 117}};
    for (const auto &pt : points) {
        win.clear();
        vnc_input_pointer(in.s, 0, pt[0] - in.s->capture.x, pt[1] - in.s->capture.y);
        ASSERT_TRUE(wait_for(WM_MOUSEMOVE, 1)) << pt[0] << "," << pt[1];
        const Message m = win.of(WM_MOUSEMOVE).back();
        EXPECT_NEAR(GET_X_LPARAM(m.lp), pt[0] - kX, 1) << pt[0] << "," << pt[1];
        EXPECT_NEAR(GET_Y_LPARAM(m.lp), pt[1] - kY, 1) << pt[0] << "," << pt[1];
    }
    auto buttons = [&](std::initializer_list<int> masks) {
        win.clear();
        for (int m : masks) vnc_input_pointer(in.s, m, kX + 50 - in.s->capture.x, kY + 60 - in.s->capture.y);
        settle();
        std::vector<std::pair<UINT, int>> out;
        for (const Message &m : win.messages()) {
            if (m.msg == WM_MOUSEMOVE) continue;
            out.push_back({m.msg, m.msg == WM_MOUSEWHEEL ? GET_WHEEL_DELTA_WPARAM(m.wp) : 0});
        }
        return out;
    };
    using V = std::vector<std::pair<UINT, int>>;
    EXPECT_EQ(buttons({1, 0}), (V{{WM_LBUTTONDOWN, 0}, {WM_LBUTTONUP, 0}}));
    EXPECT_EQ(buttons({2, 0, 4, 0}), (V{{WM_MBUTTONDOWN, 0}, {WM_MBUTTONUP, 0}, {WM_RBUTTONDOWN, 0}, {WM_RBUTTONUP, 0}}));
    // One notch per press of the wheel button; holding it gives no more.
    EXPECT_EQ(buttons({8, 8, 0, 8, 0}), (V{{WM_MOUSEWHEEL, 120}, {WM_MOUSEWHEEL, 120}}));
    EXPECT_EQ(buttons({16, 0}), (V{{WM_MOUSEWHEEL, -120}}));
    EXPECT_EQ(in.s->held_buttons, 0);
}

TEST_F(Input, HeldButtonsAreReleasedAtTheEndWhereThePointerIs) {
    InputSession in;
    vnc_input_pointer(in.s, 1 | 4, kX + 120 - in.s->capture.x, kY + 80 - in.s->capture.y);
    ASSERT_TRUE(wait_for(WM_RBUTTONDOWN, 1));
    EXPECT_EQ(in.s->held_buttons, 5);
    win.clear();
    in.end();
    ASSERT_TRUE(wait_for(WM_RBUTTONUP, 1));
    ASSERT_EQ(win.of(WM_LBUTTONUP).size(), 1u);
    for (UINT msg : {WM_LBUTTONUP, WM_RBUTTONUP}) {
        const Message m = win.of(msg)[0];
        EXPECT_NEAR(GET_X_LPARAM(m.lp), 120, 1);
        EXPECT_NEAR(GET_Y_LPARAM(m.lp), 80, 1);
    }
}

TEST_F(Input, ViewOnlyMovesNothing) {
    {
        InputSession in(true);
        in.key('a');
        vnc_input_pointer(in.s, 1, kX + 300 - in.s->capture.x, kY + 200 - in.s->capture.y);
        in.s->held_buttons = 1;   // as if a button were down: still no release
    }
    EXPECT_TRUE(settle().empty());
}

} // namespace
