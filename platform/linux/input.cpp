// Synthetic input through the XTest extension.
//
// Virtual keys become key codes of the server's current keyboard mapping
// through the key symbol each virtual key stands for; the keys of the
// mapping that no such symbol reaches (keys whose base symbol is ñ, ç, º or
// a dead key, say) get virtual keys of their own that stand for no symbol,
// so that a character on such a key is typed with the key. The mapping is
// read again when another client changes it or loads another keymap. A
// keypad key types its own symbol (a digit, the decimal point) whatever the
// Num Lock state, as a numpad virtual key does: when no key gives that
// symbol under the current modifiers, a spare key code bound to the symbol
// alone is pressed instead, and the lock state itself is never touched.
// Characters without a key are typed through spare key codes (codes without
// any symbol) that are bound to the character's key symbol for the time
// being; a binding is undone once the spare's key is up and has been idle
// for a while (by a thread that lives while such a binding waits, or by any
// input call that finds it so), when the spare is needed for another
// character, or by plat_input_shutdown.
// Undoing it at once would race with clients that look the key code up only
// after the key event arrived; and the spares serve every session of the
// process, so one session's end must not undo what another session is
// typing through.
#include "platform/input.h"

#include "platform/screen.h"

#include "x11_guard.h"
#include "x11_monitors.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr long kSpareIdleMs = 2000;

struct Spare {
    KeyCode code;
    KeySym bound;                     // NoSymbol when free
    bool held;
    std::chrono::steady_clock::time_point used;
};

void stop_settler();

struct State {
    std::mutex mu;
    bool tried = false;
    Display *d = nullptr;
    std::atomic<bool> dead{false};
    int min_code = 8, max_code = 255, per_code = 0;
    int xkb_event = -1;               // XKB's event code, -1 without XKB
    bool reload = false;              // the mapping must be read again
    std::vector<KeySym> map;          // (max - min + 1) * per_code
    std::vector<Spare> spares;
    // The key code each virtual key (and its extended twin) went down with,
    // 0 while it is up, so that its release reaches the same key.
    std::array<KeyCode, 512> pressed{};
    // The key codes of the virtual keys given to keys that no symbol's
    // virtual key reaches; 0 where none.
    std::array<KeyCode, 256> own_vk_code{};
    // The thread that undoes spare bindings once they settled, while one
    // waits (settler_on); stop asks it to end at once.
    std::condition_variable settle_cv;
    std::thread settler;
    bool settler_on = false;
    bool settler_stop = false;
    // At the process's exit the thread must have ended before the lock and
    // the condition it waits on go.
    ~State() { stop_settler(); }
};

State g;

void assign_own_vks();

KeySym sym_at(int code, int col) {
    if (code < g.min_code || code > g.max_code || col >= g.per_code) return NoSymbol;
    return g.map[(size_t)(code - g.min_code) * (size_t)g.per_code + (size_t)col];
}

void load_map() {
    int count = g.max_code - g.min_code + 1;
    int per = 0;
    KeySym *syms = XGetKeyboardMapping(g.d, (KeyCode)g.min_code, count, &per);
    g.map.clear();
    g.per_code = 0;
    if (!syms) return;
    g.per_code = per;
    g.map.assign(syms, syms + (size_t)count * (size_t)per);
    XFree(syms);
}

// The spare with that key code; null when the code is none of them.
Spare *spare_with_code(KeyCode code) {
    for (auto &s : g.spares) if (s.code == code) return &s;
    return nullptr;
}

// Keeps the spare pool in step with the mapping: codes that have no symbol
// at all, plus the ones we bound ourselves.
void find_spares() {
    // A spare that another client has given symbols of its own (or a new
    // keymap has replaced) is no longer ours, bound or not.
    for (size_t i = 0; i < g.spares.size();) {
        Spare &s = g.spares[i];
        // (The server keeps a binding's symbol on the levels it uses only.)
        bool ours = sym_at(s.code, 0) == s.bound;
        for (int col = 1; col < g.per_code; col++)
            if (sym_at(s.code, col) != s.bound && sym_at(s.code, col) != NoSymbol) ours = false;
        if (!ours) g.spares.erase(g.spares.begin() + (long)i);
        else i++;
    }
    for (int code = g.min_code; code <= g.max_code; code++) {
        bool empty = true;
        for (int col = 0; col < g.per_code; col++)
            if (sym_at(code, col) != NoSymbol) { empty = false; break; }
        if (!empty) continue;
        if (!spare_with_code((KeyCode)code)) g.spares.push_back({(KeyCode)code, NoSymbol, false, {}});
    }
}

bool ensure_display() {
    if (g.d) return !g.dead;
    if (g.tried) return false;
    g.tried = true;
    // A lost server marks the connection dead instead of ending the process.
    Display *d = x11_guard_open(&g.dead);
    if (!d) return false;
    int ev, err, major, minor;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
        x11_guard_close(d, g.dead);
        g.dead = false;
        return false;
    }
    // Our own synthetic events must not be held back by another client's grab.
    XTestGrabControl(d, True);
    // A keymap loaded as a whole (setxkbmap, a layout switch of the
    // desktop) is announced only to clients that ask for XKB's events.
    int opcode, xkb_error, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    g.xkb_event = -1;
    if (XkbQueryExtension(d, &opcode, &g.xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
        const unsigned which = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(d, XkbUseCoreKbd, which, which);
    } else {
        g.xkb_event = -1;
    }
    g.d = d;
    XDisplayKeycodes(d, &g.min_code, &g.max_code);
    load_map();
    find_spares();
    assign_own_vks();
    return true;
}

// Takes the events that have come; true when they say that another client
// changed the mapping or loaded another keymap. The notice of our own
// binding of key code own (0: none) is no such change: the mapping here
// already holds it.
bool mapping_changed(KeyCode own) {
    bool changed = false;
    while (XPending(g.d) > 0) {
        XEvent e;
        XNextEvent(g.d, &e);
        if (e.type == MappingNotify) {
            const XMappingEvent &m = e.xmapping;
            if (!own || m.request != MappingKeyboard || m.first_keycode != own || m.count != 1) changed = true;
        }
        if (g.xkb_event < 0 || e.type != g.xkb_event) continue;
        auto *x = reinterpret_cast<XkbEvent *>(&e);
        if (x->any.xkb_type == XkbNewKeyboardNotify) {
            g.min_code = x->new_kbd.min_key_code;
            g.max_code = x->new_kbd.max_key_code;
            changed = true;
        } else if (x->any.xkb_type == XkbMapNotify) {
            const XkbMapNotifyEvent &m = x->map;
            if (own && m.first_key_sym == own && m.num_key_syms == 1) continue;
            // Also Xlib's own copy, which XKB lookups here read (they skip
            // our spare codes, so ours need not go there).
            XkbRefreshKeyboardMapping(&x->map);
            changed = true;
        }
    }
    return changed;
}

// Another client changed the mapping, or loaded another keymap: read it
// again.
void refresh_if_changed() {
    if (!mapping_changed(0) && !g.reload) return;
    g.reload = false;
    load_map();
    find_spares();
    assign_own_vks();
}

KeyCode code_for(KeySym sym, int *column) {
    if (sym == NoSymbol) return 0;
    // Column 0 first, so that a symbol on a key's base level wins.
    for (int col = 0; col < g.per_code; col++) {
        for (int code = g.min_code; code <= g.max_code; code++) {
            if (sym_at(code, col) == sym) {
                if (column) *column = col;
                return (KeyCode)code;
            }
        }
    }
    return 0;
}

struct VkSym { unsigned vk; KeySym sym; };
const VkSym kVkSyms[] = {
    {PLAT_VK_BACK, XK_BackSpace}, {PLAT_VK_TAB, XK_Tab}, {PLAT_VK_RETURN, XK_Return},
    {PLAT_VK_SHIFT, XK_Shift_L}, {PLAT_VK_CONTROL, XK_Control_L}, {PLAT_VK_MENU, XK_Alt_L},
    {PLAT_VK_PAUSE, XK_Pause}, {PLAT_VK_CAPITAL, XK_Caps_Lock}, {PLAT_VK_ESCAPE, XK_Escape},
    {PLAT_VK_SPACE, XK_space}, {PLAT_VK_PRIOR, XK_Prior}, {PLAT_VK_NEXT, XK_Next},
    {PLAT_VK_END, XK_End}, {PLAT_VK_HOME, XK_Home}, {PLAT_VK_LEFT, XK_Left}, {PLAT_VK_UP, XK_Up},
    {PLAT_VK_RIGHT, XK_Right}, {PLAT_VK_DOWN, XK_Down}, {PLAT_VK_SNAPSHOT, XK_Print},
    {PLAT_VK_INSERT, XK_Insert}, {PLAT_VK_DELETE, XK_Delete}, {PLAT_VK_LWIN, XK_Super_L},
    {PLAT_VK_RWIN, XK_Super_R}, {PLAT_VK_APPS, XK_Menu}, {PLAT_VK_MULTIPLY, XK_KP_Multiply},
    {PLAT_VK_ADD, XK_KP_Add}, {PLAT_VK_SEPARATOR, XK_KP_Separator}, {PLAT_VK_SUBTRACT, XK_KP_Subtract},
    {PLAT_VK_DECIMAL, XK_KP_Decimal}, {PLAT_VK_DIVIDE, XK_KP_Divide}, {PLAT_VK_NUMLOCK, XK_Num_Lock},
    {PLAT_VK_SCROLL, XK_Scroll_Lock}, {PLAT_VK_LSHIFT, XK_Shift_L}, {PLAT_VK_RSHIFT, XK_Shift_R},
    {PLAT_VK_LCONTROL, XK_Control_L}, {PLAT_VK_RCONTROL, XK_Control_R}, {PLAT_VK_LMENU, XK_Alt_L},
    {PLAT_VK_RMENU, XK_Alt_R}, {PLAT_VK_OEM_1, XK_semicolon}, {PLAT_VK_OEM_PLUS, XK_equal},
    {PLAT_VK_OEM_COMMA, XK_comma}, {PLAT_VK_OEM_MINUS, XK_minus}, {PLAT_VK_OEM_PERIOD, XK_period},
    {PLAT_VK_OEM_2, XK_slash}, {PLAT_VK_OEM_3, XK_grave}, {PLAT_VK_OEM_4, XK_bracketleft},
    {PLAT_VK_OEM_5, XK_backslash}, {PLAT_VK_OEM_6, XK_bracketright}, {PLAT_VK_OEM_7, XK_apostrophe},
    {PLAT_VK_OEM_102, XK_less},
};

KeySym vk_sym(unsigned vk, bool extended) {
    if (vk == PLAT_VK_RETURN && extended) return XK_KP_Enter;
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= PLAT_VK_NUMPAD0 && vk <= PLAT_VK_NUMPAD0 + 9) return XK_KP_0 + (vk - PLAT_VK_NUMPAD0);
    if (vk >= PLAT_VK_F1 && vk <= PLAT_VK_F1 + 23) return XK_F1 + (vk - PLAT_VK_F1);
    for (const auto &e : kVkSyms) if (e.vk == vk) return e.sym;
    return NoSymbol;
}

// The virtual key whose symbol is sym (the reverse of vk_sym); 0 when none.
unsigned sym_vk(KeySym sym) {
    if (sym >= XK_0 && sym <= XK_9) return '0' + (unsigned)(sym - XK_0);
    if (sym >= XK_a && sym <= XK_z) return 'A' + (unsigned)(sym - XK_a);
    if (sym >= XK_A && sym <= XK_Z) return 'A' + (unsigned)(sym - XK_A);
    for (const auto &e : kVkSyms) if (e.sym == sym) return e.vk;
    return 0;
}

KeyCode vk_code(unsigned vk, bool extended) {
    if (vk < g.own_vk_code.size() && g.own_vk_code[vk]) return g.own_vk_code[vk];
    KeySym sym = vk_sym(vk, extended);
    KeyCode code = code_for(sym, nullptr);
    // Keyboards without a right Alt have AltGr in its place.
    if (!code && sym == XK_Alt_R) code = code_for(XK_ISO_Level3_Shift, nullptr);
    return code;
}

// Virtual keys that stand for no key symbol here (values Windows leaves
// unassigned, reserved or to the maker): the ones given to keys that the
// symbols' virtual keys do not reach.
constexpr uint8_t kOwnVkRanges[][2] = {{0x88, 0x8F}, {0x92, 0x9F}, {0xC1, 0xDA}, {0xE8, 0xF5}, {0x3A, 0x40}};

bool is_char_sym(KeySym s) { return (s >= 0x20 && s <= 0x7E) || (s >= 0xA0 && s <= 0xFF) || (s >> 24) == 0x01; }

// The virtual key of a key's base symbol when that leads back to the key;
// 0 when it does not.
unsigned base_vk(KeyCode code) {
    unsigned vk = sym_vk(sym_at(code, 0));
    return vk && vk_code(vk, false) == code ? vk : 0;
}

// The virtual key that plat_vk_key_scan names for a key: its base symbol's
// when that leads back to the key, else the key's own; 0 when none.
unsigned key_vk(KeyCode code) {
    if (unsigned vk = base_vk(code)) return vk;
    for (unsigned v = 0; v < g.own_vk_code.size(); v++)
        if (g.own_vk_code[v] == code) return v;
    return 0;
}

// Gives the keys that type characters (on the levels plat_vk_key_scan
// looks at) but cannot be reached through their base symbol a virtual key
// of their own, in key-code order, so that the same mapping gives the same
// virtual keys; spare codes get none. Run whenever the mapping was read.
void assign_own_vks() {
    g.own_vk_code.fill(0);
    size_t range = 0;
    unsigned next = kOwnVkRanges[0][0];
    for (int code = g.min_code; code <= g.max_code; code++) {
        if (range == std::size(kOwnVkRanges)) break;
        if (spare_with_code((KeyCode)code)) continue;
        bool types = false;
        for (int col : {0, 1, 4, 5}) types = types || is_char_sym(sym_at(code, col));
        if (!types || base_vk((KeyCode)code)) continue;
        g.own_vk_code[next] = (KeyCode)code;
        if (next++ == kOwnVkRanges[range][1] && ++range < std::size(kOwnVkRanges)) next = kOwnVkRanges[range][0];
    }
}

KeySym char_sym(uint32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return (KeySym)cp;
    return (KeySym)(0x01000000u | cp);
}

void bind_spare(Spare &s, KeySym sym) {
    std::vector<KeySym> syms((size_t)g.per_code, sym);
    XChangeKeyboardMapping(g.d, s.code, g.per_code, syms.data(), 1);
    s.bound = sym;
    for (int col = 0; col < g.per_code; col++)
        g.map[(size_t)(s.code - g.min_code) * (size_t)g.per_code + (size_t)col] = sym;
    // The server must apply the new mapping before the key event refers to it.
    XSync(g.d, False);
    if (mapping_changed(s.code)) g.reload = true;
}

void unbind_spare(Spare &s) {
    bind_spare(s, NoSymbol);
    s.bound = NoSymbol;
    s.held = false;
}

void restore_idle_spares() {
    auto now = std::chrono::steady_clock::now();
    for (auto &s : g.spares) {
        if (s.bound == NoSymbol || s.held) continue;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - s.used).count() > kSpareIdleMs)
            unbind_spare(s);
    }
}

void settle_spares();

// Under the lock: starts the thread that undoes settled bindings when one
// waits to settle and the thread is not running.
void watch_spares() {
    if (g.settler_on || g.settler_stop || !g.d || g.dead) return;
    bool waiting = false;
    for (const auto &s : g.spares) waiting = waiting || (s.bound != NoSymbol && !s.held);
    if (!waiting) return;
    // A thread that ended has let go of the lock for good: it is joined at once.
    if (g.settler.joinable()) g.settler.join();
    try {
        g.settler = std::thread(settle_spares);
        g.settler_on = true;
    } catch (const std::system_error &) {
        // Without the thread, a later input call or the shutdown undoes them.
    }
}

// The thread: sleeps until the next binding has settled, undoes what has,
// and ends when none is left waiting (a key still down is let go by an
// input call, which starts the thread again).
void settle_spares() {
    std::unique_lock<std::mutex> lock(g.mu);
    while (!g.settler_stop && g.d && !g.dead) {
        bool waiting = false;
        std::chrono::steady_clock::time_point due{};
        for (const auto &s : g.spares) {
            if (s.bound == NoSymbol || s.held) continue;
            auto settled = s.used + std::chrono::milliseconds(kSpareIdleMs + 10);
            if (!waiting || settled < due) due = settled;
            waiting = true;
        }
        if (!waiting) break;
        if (g.settle_cv.wait_until(lock, due, [] { return g.settler_stop; })) break;
        refresh_if_changed();
        restore_idle_spares();
        XSync(g.d, False);
    }
    g.settler_on = false;
}

void stop_settler() {
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.settler_stop = true;
    }
    g.settle_cv.notify_all();
    if (g.settler.joinable()) g.settler.join();
    std::lock_guard<std::mutex> lock(g.mu);
    g.settler_stop = false;
    g.settler_on = false;
}

// Spare code bound to sym (binding the least recently used free one).
Spare *spare_for(KeySym sym) {
    for (auto &s : g.spares) if (s.bound == sym) return &s;
    Spare *pick = nullptr;
    for (auto &s : g.spares) {
        if (s.held) continue;
        if (!pick || (pick->bound != NoSymbol && (s.bound == NoSymbol || s.used < pick->used))) pick = &s;
    }
    if (!pick) return nullptr;
    bind_spare(*pick, sym);
    return pick;
}

// A key code that gives sym under the keyboard's current modifiers and
// group (Num Lock and Shift decide between a keypad key's two levels); 0
// when no key does.
KeyCode code_typing_now(KeySym sym) {
    XkbStateRec st{};
    unsigned state = 0;
    if (XkbGetState(g.d, XkbUseCoreKbd, &st) == Success)
        state = XkbBuildCoreState(st.mods, st.group);
    for (int code = g.min_code; code <= g.max_code; code++) {
        bool has = false;
        for (int col = 0; col < g.per_code && !has; col++) has = sym_at(code, col) == sym;
        if (!has || spare_with_code((KeyCode)code)) continue;
        unsigned mods_used = 0;
        KeySym got = NoSymbol;
        if (XkbLookupKeySym(g.d, (KeyCode)code, state, &mods_used, &got) && got == sym) return (KeyCode)code;
    }
    return 0;
}

// One virtual key going down or up.
void vk_event(unsigned vk, bool extended, bool up) {
    KeyCode *down = vk < 256 ? &g.pressed[(vk << 1) | (extended ? 1u : 0u)] : nullptr;
    KeyCode code = down ? *down : 0;
    if (up) {
        if (!code) code = vk_code(vk, extended);
        if (down) *down = 0;
        if (Spare *s = spare_with_code(code)) {
            s->held = false;
            s->used = std::chrono::steady_clock::now();
        }
    } else if (!code) {
        // A key pressed again while down (auto-repeat) keeps its key code.
        KeySym sym = vk_sym(vk, extended);
        if (IsKeypadKey(sym)) {
            code = code_typing_now(sym);
            if (!code) {
                Spare *s = spare_for(sym);
                if (s) {
                    s->held = true;
                    s->used = std::chrono::steady_clock::now();
                    code = s->code;
                }
            }
        } else {
            code = vk_code(vk, extended);
        }
        if (down) *down = code;
    }
    if (code) XTestFakeKeyEvent(g.d, code, up ? False : True, 0);
}

void type_char(uint32_t cp, bool up) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
    Spare *s = spare_for(char_sym(cp));
    if (!s) return;
    s->held = !up;
    s->used = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(g.d, s->code, up ? False : True, 0);
}

// Absolute 0..65535 back to a pixel of the virtual screen: the smallest pixel
// whose scaled position is at least this value, so that a position scaled
// down with truncation returns to its own pixel. Positions beyond the
// virtual screen stop at its edge, as the pointer does; X's 16-bit
// coordinates would otherwise wrap around.
int unscale(int64_t a, int32_t origin, int32_t size) {
    int64_t span = size > 1 ? size - 1 : 1;
    int64_t num = a * span;
    int64_t q = num / 65535;
    if (num % 65535 != 0 && num > 0) q++;
    return (int)(origin + std::clamp<int64_t>(q, 0, size > 1 ? size - 1 : 0));
}

void mouse(const plat_input &in) {
    if (in.flags & PLAT_MOUSE_MOVE) {
        if (in.flags & PLAT_MOUSE_ABSOLUTE) {
            // The monitor geometry is kept current without a round trip.
            plat_rect vs{};
            if (plat_virtual_screen(&vs) == 0) {
                int x = unscale(in.dx, vs.left, vs.right - vs.left);
                int y = unscale(in.dy, vs.top, vs.bottom - vs.top);
                XTestFakeMotionEvent(g.d, -1, x, y, 0);
            }
        } else {
            XTestFakeRelativeMotionEvent(g.d, in.dx, in.dy, 0);
        }
    }
    struct { uint32_t flag; unsigned button; bool down; } buttons[] = {
        {PLAT_MOUSE_LEFTDOWN, 1, true}, {PLAT_MOUSE_LEFTUP, 1, false},
        {PLAT_MOUSE_MIDDLEDOWN, 2, true}, {PLAT_MOUSE_MIDDLEUP, 2, false},
        {PLAT_MOUSE_RIGHTDOWN, 3, true}, {PLAT_MOUSE_RIGHTUP, 3, false},
    };
    for (const auto &b : buttons)
        if (in.flags & b.flag) XTestFakeButtonEvent(g.d, b.button, b.down ? True : False, 0);
    if (in.flags & PLAT_MOUSE_WHEEL) {
        int notches = in.data / PLAT_WHEEL_DELTA;
        unsigned button = notches > 0 ? 4 : 5;
        for (int i = 0; i < (notches > 0 ? notches : -notches); i++) {
            XTestFakeButtonEvent(g.d, button, True, 0);
            XTestFakeButtonEvent(g.d, button, False, 0);
        }
    }
}

} // namespace

unsigned plat_send_input(const plat_input *inputs, unsigned count) {
    if (!inputs || count == 0) return 0;
    std::lock_guard<std::mutex> lock(g.mu);
    if (!ensure_display()) return 0;
    refresh_if_changed();
    restore_idle_spares();
    for (unsigned i = 0; i < count; i++) {
        const plat_input &in = inputs[i];
        if (in.type == PLAT_INPUT_MOUSE) {
            mouse(in);
        } else if (in.type == PLAT_INPUT_KEY) {
            bool up = (in.flags & PLAT_KEY_UP) != 0;
            if (in.flags & PLAT_KEY_UNICODE) {
                uint32_t unit = in.scan;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate pairs with the low one that follows it.
                    if (i + 1 < count && inputs[i + 1].type == PLAT_INPUT_KEY &&
                        (inputs[i + 1].flags & PLAT_KEY_UNICODE) &&
                        ((inputs[i + 1].flags & PLAT_KEY_UP) != 0) == up &&
                        inputs[i + 1].scan >= 0xDC00 && inputs[i + 1].scan <= 0xDFFF) {
                        uint32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (inputs[i + 1].scan - 0xDC00u);
                        type_char(cp, up);
                        i++;
                    }
                } else {
                    type_char(unit, up);
                }
            } else {
                vk_event(in.vk, (in.flags & PLAT_KEY_EXTENDED) != 0, up);
            }
        }
    }
    XSync(g.d, False);
    watch_spares();
    return g.dead ? 0 : count;
}

unsigned plat_vk_to_scan(unsigned vk) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!ensure_display()) return 0;
    refresh_if_changed();
    KeyCode code = vk_code(vk, false);
    return code ? (unsigned)code - 8 : 0;
}

int plat_vk_key_scan(uint16_t ch) {
    if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0)) return -1;
    std::lock_guard<std::mutex> lock(g.mu);
    if (!ensure_display()) return -1;
    refresh_if_changed();
    KeySym sym = char_sym(ch);
    for (int col = 0; col < g.per_code && col < 6; col++) {
        if (col == 2 || col == 3) continue;   // the second group is not in use
        for (int code = g.min_code; code <= g.max_code; code++) {
            if (sym_at(code, col) != sym || spare_with_code((KeyCode)code)) continue;
            unsigned vk = key_vk((KeyCode)code);
            if (!vk) continue;
            int mods = 0;
            if (col == 1 || col == 5) mods |= 1;
            if (col >= 4) mods |= 2 | 4;
            return (mods << 8) | (int)vk;
        }
    }
    return -1;
}

int plat_shift_down(void) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!ensure_display()) return 0;
    refresh_if_changed();
    char keys[32];
    XQueryKeymap(g.d, keys);
    for (int code = g.min_code; code <= g.max_code; code++) {
        KeySym s = sym_at(code, 0);
        if ((s == XK_Shift_L || s == XK_Shift_R) && (keys[code / 8] & (1 << (code % 8)))) return 1;
    }
    return 0;
}

void plat_input_restore(void) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.d || g.dead) return;
    // Whoever typed through a spare last, it goes only once it has settled;
    // younger bindings are left to a later call.
    refresh_if_changed();
    restore_idle_spares();
    XSync(g.d, False);
    watch_spares();
}

void plat_input_shutdown(void) {
    stop_settler();
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.d && !g.dead) {
        // No later call would undo the bindings: all of them go now.
        for (auto &s : g.spares)
            if (s.bound != NoSymbol) unbind_spare(s);
    }
    x11_guard_close(g.d, g.dead);
    // The monitor geometry that absolute positions are scaled over.
    x11_monitors_close();
    g.d = nullptr;
    g.dead = false;
    g.tried = false;
    g.map.clear();
    g.per_code = 0;
    g.xkb_event = -1;
    g.reload = false;
    g.spares.clear();
    g.pressed.fill(0);
    g.own_vk_code.fill(0);
}
