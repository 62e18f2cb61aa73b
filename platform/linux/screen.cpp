// Monitors from XRandR (the RandR 1.5 monitor list), screen reads of the root
// window through XShm, and the cursor image from XFixes.
#include "platform/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

// X errors are delivered to one process-wide handler. Errors on connections
// of this module are recorded instead of ending the process; all others go
// to whatever handler was installed before.
std::mutex g_err_lock;
std::set<Display *> g_displays;
std::set<Display *> g_failed;
XErrorHandler g_prev_handler = nullptr;
std::once_flag g_handler_once;

int on_x_error(Display *d, XErrorEvent *e) {
    {
        std::lock_guard<std::mutex> lock(g_err_lock);
        if (g_displays.count(d)) {
            g_failed.insert(d);
            return 0;
        }
    }
    return g_prev_handler ? g_prev_handler(d, e) : 0;
}

Display *open_display() {
    std::call_once(g_handler_once, [] { g_prev_handler = XSetErrorHandler(on_x_error); });
    Display *d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    std::lock_guard<std::mutex> lock(g_err_lock);
    g_displays.insert(d);
    return d;
}

void close_display(Display *d) {
    if (!d) return;
    XCloseDisplay(d);
    std::lock_guard<std::mutex> lock(g_err_lock);
    g_displays.erase(d);
    g_failed.erase(d);
}

// Syncs and reports whether an error arrived on d since the last call.
bool sync_failed(Display *d) {
    XSync(d, False);
    std::lock_guard<std::mutex> lock(g_err_lock);
    return g_failed.erase(d) > 0;
}

int collect_monitors(Display *d, std::vector<plat_rect> &out) {
    out.clear();
    Window root = DefaultRootWindow(d);
    int ev = 0, err = 0, major = 0, minor = 0;
    if (XRRQueryExtension(d, &ev, &err) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        XRRMonitorInfo *m = XRRGetMonitors(d, root, True, &n);
        if (m) {
            for (int pass = 0; pass < 2; pass++) {
                for (int i = 0; i < n; i++) {
                    if ((pass == 0) != (m[i].primary != 0)) continue;
                    if (m[i].width <= 0 || m[i].height <= 0) continue;
                    out.push_back({m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height});
                }
            }
            XRRFreeMonitors(m);
        }
    }
    if (out.empty()) {
        // No monitor information: the whole root window is the one monitor.
        int s = DefaultScreen(d);
        out.push_back({0, 0, DisplayWidth(d, s), DisplayHeight(d, s)});
    }
    return static_cast<int>(out.size());
}

bool monitors(std::vector<plat_rect> &out) {
    Display *d = open_display();
    if (!d) return false;
    collect_monitors(d, out);
    close_display(d);
    return true;
}

} // namespace

extern "C" int plat_monitor_list(plat_rect *out, int max) {
    std::vector<plat_rect> list;
    if (!monitors(list)) return -1;
    for (int i = 0; i < max && i < static_cast<int>(list.size()); i++) out[i] = list[i];
    return static_cast<int>(list.size());
}

extern "C" int plat_monitor_count(void) {
    std::vector<plat_rect> list;
    if (!monitors(list)) return 0;
    return static_cast<int>(list.size());
}

extern "C" int plat_primary_monitor(plat_rect *out) {
    std::vector<plat_rect> list;
    if (!monitors(list)) return -1;
    *out = list[0];
    return 0;
}

extern "C" int plat_virtual_screen(plat_rect *out) {
    std::vector<plat_rect> list;
    if (!monitors(list)) return -1;
    plat_rect r = list[0];
    for (const plat_rect &m : list) {
        r.left = std::min(r.left, m.left);
        r.top = std::min(r.top, m.top);
        r.right = std::max(r.right, m.right);
        r.bottom = std::max(r.bottom, m.bottom);
    }
    *out = r;
    return 0;
}

extern "C" int plat_cursor_pos(int32_t *x, int32_t *y) {
    Display *d = open_display();
    if (!d) return -1;
    Window root_ret, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    Bool ok = XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    close_display(d);
    if (!ok) return -1;
    *x = rx;
    *y = ry;
    return 0;
}

struct plat_screen {
    Display *dpy = nullptr;
    Window root = 0;
    int x = 0, y = 0, width = 0, height = 0;
    uint8_t *bits = nullptr;          // the picture
    bool bits_owned = false;          // false: bits is the shared-memory segment
    XImage *shm_image = nullptr;
    XShmSegmentInfo shm{};
    bool shm_attached = false;
    bool shm_broken = false;          // shared-memory transfers failed; plain requests instead
    bool direct = false;              // the X image is already in BGRX form
    // Cursor image of the last query, premultiplied ARGB.
    std::vector<uint32_t> cursor;
    int cursor_w = 0, cursor_h = 0;
    bool has_xfixes = false;
};

namespace {

bool is_bgrx(const XImage *im) {
    return im->bits_per_pixel == 32 && im->byte_order == LSBFirst && im->red_mask == 0xFF0000 &&
           im->green_mask == 0xFF00 && im->blue_mask == 0xFF;
}

unsigned shift_of(unsigned long mask) {
    unsigned s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        s++;
    }
    return s;
}

uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    unsigned long v = (pixel & mask) >> shift_of(mask);
    unsigned long max = mask >> shift_of(mask);
    return static_cast<uint8_t>(v * 255 / max);
}

// Copies rows of an X image into the picture at (dx, dy), converting when the
// image is not in BGRX form.
void copy_image(plat_screen *s, XImage *im, int dx, int dy, int w, int h) {
    for (int r = 0; r < h; r++) {
        uint8_t *dst = s->bits + (static_cast<size_t>(dy + r) * s->width + dx) * 4;
        if (is_bgrx(im)) {
            memcpy(dst, im->data + static_cast<size_t>(r) * im->bytes_per_line, static_cast<size_t>(w) * 4);
            continue;
        }
        for (int c = 0; c < w; c++) {
            unsigned long p = XGetPixel(im, c, r);
            dst[c * 4 + 0] = channel(p, im->blue_mask);
            dst[c * 4 + 1] = channel(p, im->green_mask);
            dst[c * 4 + 2] = channel(p, im->red_mask);
            dst[c * 4 + 3] = 0;
        }
    }
}

void release_shm(plat_screen *s) {
    if (s->shm_attached) {
        XShmDetach(s->dpy, &s->shm);
        XSync(s->dpy, False);
        s->shm_attached = false;
    }
    if (s->shm_image) {
        s->shm_image->data = nullptr;
        XDestroyImage(s->shm_image);
        s->shm_image = nullptr;
    }
    if (s->shm.shmaddr && s->shm.shmaddr != reinterpret_cast<char *>(-1)) shmdt(s->shm.shmaddr);
    s->shm.shmaddr = nullptr;
}

bool setup_shm(plat_screen *s) {
    int scr = DefaultScreen(s->dpy);
    if (!XShmQueryExtension(s->dpy)) return false;
    s->shm_image = XShmCreateImage(s->dpy, DefaultVisual(s->dpy, scr), DefaultDepth(s->dpy, scr), ZPixmap,
                                   nullptr, &s->shm, s->width, s->height);
    if (!s->shm_image) return false;
    size_t size = static_cast<size_t>(s->shm_image->bytes_per_line) * s->height;
    s->shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (s->shm.shmid < 0) {
        release_shm(s);
        return false;
    }
    s->shm.shmaddr = static_cast<char *>(shmat(s->shm.shmid, nullptr, 0));
    // Marked for removal at once: it goes away when both sides detach.
    shmctl(s->shm.shmid, IPC_RMID, nullptr);
    if (s->shm.shmaddr == reinterpret_cast<char *>(-1)) {
        s->shm.shmaddr = nullptr;
        release_shm(s);
        return false;
    }
    s->shm_image->data = s->shm.shmaddr;
    s->shm.readOnly = False;
    XShmAttach(s->dpy, &s->shm);
    if (sync_failed(s->dpy)) {
        release_shm(s);
        return false;
    }
    s->shm_attached = true;
    s->direct = is_bgrx(s->shm_image) && s->shm_image->bytes_per_line == s->width * 4;
    return true;
}

} // namespace

extern "C" plat_screen *plat_screen_open(int x, int y, int width, int height) {
    if (width <= 0 || height <= 0) return nullptr;
    plat_screen *s = new (std::nothrow) plat_screen;
    if (!s) return nullptr;
    s->dpy = open_display();
    if (!s->dpy) {
        delete s;
        return nullptr;
    }
    s->root = DefaultRootWindow(s->dpy);
    s->x = x;
    s->y = y;
    s->width = width;
    s->height = height;
    int ev, err;
    s->has_xfixes = XFixesQueryExtension(s->dpy, &ev, &err);
    setup_shm(s);
    if (s->shm_attached && s->direct) {
        s->bits = reinterpret_cast<uint8_t *>(s->shm.shmaddr);
    } else {
        s->bits = static_cast<uint8_t *>(calloc(static_cast<size_t>(width) * height, 4));
        s->bits_owned = true;
        if (!s->bits) {
            plat_screen_close(s);
            return nullptr;
        }
    }
    return s;
}

extern "C" void plat_screen_close(plat_screen *s) {
    if (!s) return;
    if (s->dpy) release_shm(s);
    if (s->bits_owned) free(s->bits);
    close_display(s->dpy);
    delete s;
}

extern "C" uint8_t *plat_screen_bits(plat_screen *s) { return s->bits; }

extern "C" int plat_screen_read_area(plat_screen *s, int left, int top, int right, int bottom) {
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, s->width);
    bottom = std::min(bottom, s->height);
    if (left >= right || top >= bottom) return 0;
    int w = right - left, h = bottom - top;
    if (s->shm_attached && s->direct) {
        // Straight into the shared picture, at the area's own place.
        XImage *im = XGetSubImage(s->dpy, s->root, s->x + left, s->y + top, w, h, AllPlanes, ZPixmap,
                                  s->shm_image, left, top);
        if (sync_failed(s->dpy) || !im) return -1;
        return 0;
    }
    XImage *im = XGetImage(s->dpy, s->root, s->x + left, s->y + top, w, h, AllPlanes, ZPixmap);
    if (sync_failed(s->dpy) || !im) {
        if (im) XDestroyImage(im);
        return -1;
    }
    copy_image(s, im, left, top, w, h);
    XDestroyImage(im);
    return 0;
}

extern "C" int plat_screen_read(plat_screen *s) {
    if (s->shm_attached && !s->shm_broken) {
        if (XShmGetImage(s->dpy, s->root, s->shm_image, s->x, s->y, AllPlanes) && !sync_failed(s->dpy)) {
            if (!s->direct) copy_image(s, s->shm_image, 0, 0, s->width, s->height);
            return 0;
        }
        // The server could not use the segment after all: plain image requests
        // from now on, into the same memory.
        s->shm_broken = true;
    }
    return plat_screen_read_area(s, 0, 0, s->width, s->height);
}

extern "C" int plat_cursor_query(plat_screen *s, plat_cursor_info *out) {
    s->cursor_w = s->cursor_h = 0;
    if (!s->has_xfixes) return 0;
    XFixesCursorImage *ci = XFixesGetCursorImage(s->dpy);
    if (!ci) return 0;
    if (ci->width == 0 || ci->height == 0) {
        XFree(ci);
        return 0;
    }
    s->cursor_w = ci->width;
    s->cursor_h = ci->height;
    s->cursor.resize(static_cast<size_t>(ci->width) * ci->height);
    for (size_t i = 0; i < s->cursor.size(); i++) s->cursor[i] = static_cast<uint32_t>(ci->pixels[i]);
    out->x = ci->x;
    out->y = ci->y;
    out->hot_x = ci->xhot;
    out->hot_y = ci->yhot;
    out->width = ci->width;
    out->height = ci->height;
    XFree(ci);
    return 1;
}

extern "C" int plat_cursor_draw(plat_screen *s, int left, int top) {
    if (s->cursor_w <= 0 || s->cursor_h <= 0) return 0;
    for (int r = 0; r < s->cursor_h; r++) {
        int y = top + r;
        if (y < 0 || y >= s->height) continue;
        for (int c = 0; c < s->cursor_w; c++) {
            int x = left + c;
            if (x < 0 || x >= s->width) continue;
            uint32_t p = s->cursor[static_cast<size_t>(r) * s->cursor_w + c];
            unsigned a = p >> 24;
            if (a == 0) continue;
            uint8_t *d = s->bits + (static_cast<size_t>(y) * s->width + x) * 4;
            // Premultiplied: out = src + dst * (1 - alpha).
            unsigned sr = (p >> 16) & 0xFF, sg = (p >> 8) & 0xFF, sb = p & 0xFF;
            d[0] = static_cast<uint8_t>(std::min(255u, sb + d[0] * (255 - a) / 255));
            d[1] = static_cast<uint8_t>(std::min(255u, sg + d[1] * (255 - a) / 255));
            d[2] = static_cast<uint8_t>(std::min(255u, sr + d[2] * (255 - a) / 255));
        }
    }
    return 1;
}
