// Clipboard exchange: the host clipboard listener, text from the viewer onto
// the host clipboard, and host text to the viewer as ServerCutText (in
// ISO 8859-1, what RFB's cut text is and how viewers read it).
#include "clipboard.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "bytes.h"
#include "platform/clipboard.h"
#include "platform/clock.h"

namespace {

struct ClipboardState {
    plat_clipboard_listener *listener;
};

// The clipboard opens for one user at a time, so attempts that find it
// held elsewhere are repeated, 20 ms apart.
constexpr int kOpenAttempts = 10;
constexpr unsigned kOpenRetryMs = 20;

// The sessions of this process share the host clipboard. One change wakes
// the listeners of all sessions at about the same time, so they take turns
// (with the viewers' writes too) instead of finding it open by one another;
// and a listener that was woken before the read in front of it began takes
// that read's outcome rather than reading again.
struct SharedClipboard {
    std::mutex turn;                      // held for a whole read or write
    std::atomic<unsigned long> reads{0};  // reads begun so far
    // The last read, guarded by turn: its number, result and text.
    unsigned long last = 0;
    int result = 0;
    char *text = nullptr;
    size_t len = 0;
    int listeners = 0;                    // sessions listening, guarded by turn
};

SharedClipboard g_shared;

// The host text as read at some moment after reads had reached woken: 1 with
// a new copy in *text, 0 no text, -1 not readable (held open elsewhere).
int host_text_since(unsigned long woken, char **text, size_t *len) {
    std::lock_guard<std::mutex> lock(g_shared.turn);
    if (g_shared.last <= woken) {
        free(g_shared.text);
        g_shared.text = nullptr;
        g_shared.len = 0;
        g_shared.last = ++g_shared.reads;
        g_shared.result = -1;
        for (int attempt = 0; attempt < kOpenAttempts && g_shared.result < 0; attempt++) {
            if (attempt > 0) plat_sleep_ms(kOpenRetryMs);
            g_shared.result = plat_clipboard_get_text(&g_shared.text, &g_shared.len, VNC_CLIPBOARD_MAX);
        }
    }
    if (g_shared.result != 1) return g_shared.result;
    *text = static_cast<char *>(malloc(g_shared.len + 1));
    if (!*text) return -1;
    memcpy(*text, g_shared.text, g_shared.len + 1);
    *len = g_shared.len;
    return 1;
}

// Puts a viewer's text on the host clipboard; 0, or -1 when every attempt
// found it held open elsewhere.
int host_text_set(const char *utf8, size_t len) {
    std::lock_guard<std::mutex> lock(g_shared.turn);
    for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
        if (attempt > 0) plat_sleep_ms(kOpenRetryMs);
        if (plat_clipboard_set_text(utf8, len) == 0) return 0;
    }
    return -1;
}

uint32_t decode_one(const unsigned char *p, size_t left, size_t *used) {
    unsigned char c = p[0];
    uint32_t cp;
    size_t n;
    uint32_t min;
    if (c < 0x80) { *used = 1; return c; }
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; min = 0x10000; }
    else { *used = 1; return 0xFFFD; }
    if (left < n) { *used = 1; return 0xFFFD; }
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) { *used = 1; return 0xFFFD; }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { *used = 1; return 0xFFFD; }
    *used = n;
    return cp;
}

size_t encode_one(uint32_t cp, char *out) {
    if (cp < 0x80) { out[0] = (char)cp; return 1; }
    if (cp < 0x800) { out[0] = (char)(0xC0 | (cp >> 6)); out[1] = (char)(0x80 | (cp & 0x3F)); return 2; }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// With the last listener gone, the text kept for the others goes too.
void forget_listener() {
    std::lock_guard<std::mutex> lock(g_shared.turn);
    if (--g_shared.listeners > 0) return;
    free(g_shared.text);
    g_shared.text = nullptr;
    g_shared.len = 0;
    g_shared.result = 0;
}

void vnc_clipboard_thread(void *arg) {
    vnc_session *s = static_cast<vnc_session *>(arg);
    ClipboardState *st = static_cast<ClipboardState *>(s->clipboard_ctx);
    while (plat_clipboard_listener_wait(st->listener) == 1) vnc_clipboard_changed(s);
}

} // namespace

char *vnc_clipboard_sanitize(const char *utf8, size_t len, size_t *out_len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8);
    size_t end = 0;
    while (end < len && p[end] != 0) end++;
    bool valid = true;
    for (size_t i = 0; i < end && valid;) {
        size_t used;
        // A real U+FFFD is three bytes; a replaced byte is one.
        valid = !(decode_one(p + i, end - i, &used) == 0xFFFD && used == 1);
        i += used;
    }
    // Each Latin-1 byte grows to at most two bytes.
    char *out = static_cast<char *>(malloc(valid ? end + 1 : end * 2 + 1));
    if (!out) return nullptr;
    size_t o = 0;
    if (valid) {
        memcpy(out, p, end);
        o = end;
    } else {
        for (size_t i = 0; i < end; i++) o += encode_one(p[i], out + o);
    }
    out[o] = 0;
    *out_len = o;
    return out;
}

char *vnc_clipboard_latin1(const char *utf8, size_t len, size_t *out_len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8);
    // One byte for each character, and a character takes at least one.
    char *out = static_cast<char *>(malloc(len + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        size_t used;
        uint32_t cp = decode_one(p + i, len - i, &used);
        out[o++] = cp < 0x100 ? static_cast<char>(cp) : '?';
        i += used;
    }
    out[o] = 0;
    *out_len = o;
    return out;
}

int vnc_clipboard_start(vnc_session *s) {
    ClipboardState *st = static_cast<ClipboardState *>(calloc(1, sizeof(ClipboardState)));
    if (!st) return -1;
    st->listener = plat_clipboard_listener_new();
    if (!st->listener) {
        free(st);
        return -1;
    }
    s->clipboard_ctx = st;
    {
        std::lock_guard<std::mutex> lock(g_shared.turn);
        g_shared.listeners++;
    }
    s->clipboard_thread = plat_thread_start(vnc_clipboard_thread, s);
    if (!s->clipboard_thread) {
        plat_clipboard_listener_free(st->listener);
        free(st);
        s->clipboard_ctx = nullptr;
        forget_listener();
        return -1;
    }
    return 0;
}

void vnc_clipboard_stop(vnc_session *s) {
    ClipboardState *st = static_cast<ClipboardState *>(s->clipboard_ctx);
    if (!st) return;
    plat_clipboard_listener_stop(st->listener);
    if (s->clipboard_thread) {
        // A thread cannot be killed here; every wait of the listener is
        // bounded, so after the usual 5 s the join simply goes on.
        if (!plat_thread_join_timeout(s->clipboard_thread, 5000)) plat_thread_join(s->clipboard_thread);
        s->clipboard_thread = nullptr;
    }
    plat_clipboard_listener_free(st->listener);
    free(st);
    s->clipboard_ctx = nullptr;
    forget_listener();
}

void vnc_clipboard_changed(vnc_session *s) {
    if (s->cfg->clipboard_disabled) return;
    unsigned long woken = g_shared.reads.load();
    char *text = nullptr;
    size_t len = 0;
    // -1: the clipboard stayed held open elsewhere; the change is skipped.
    if (host_text_since(woken, &text, &len) != 1) return;
    if (len < 1 || len > VNC_CLIPBOARD_MAX) {
        free(text);
        return;
    }
    plat_mutex_lock(s->lock);
    bool echo = s->last_viewer_text && strlen(s->last_viewer_text) == len &&
                memcmp(s->last_viewer_text, text, len) == 0;
    plat_mutex_unlock(s->lock);
    if (echo) {
        free(text);
        return;
    }
    vnc_event ev;
    memset(&ev, 0, sizeof ev);
    ev.kind = VNC_EV_HOST_CLIPBOARD;
    ev.text = text;
    ev.text_len = len;
    if (vnc_event_push(s, &ev) != 0) free(text);
}

void vnc_clipboard_from_viewer(vnc_session *s, const char *utf8, size_t len) {
    if (s->cfg->clipboard_disabled || !utf8 || len < 1 || len > VNC_CLIPBOARD_MAX) return;
    size_t text_len = 0;
    char *text = vnc_clipboard_sanitize(utf8, len, &text_len);
    if (!text) return;
    if (text_len == 0) {
        free(text);
        return;
    }
    // The listener compares against this when our own write comes back, so
    // it is the text as the host clipboard holds it, not the bytes received.
    char *copy = static_cast<char *>(malloc(text_len + 1));
    if (copy) memcpy(copy, text, text_len + 1);
    plat_mutex_lock(s->lock);
    free(s->last_viewer_text);
    s->last_viewer_text = copy;
    plat_mutex_unlock(s->lock);

    if (host_text_set(text, text_len) == 0) vnc_log(s->cfg, "Portapapeles: el viewer envio %u bytes.", (unsigned)len);
    free(text);
}

int vnc_clipboard_send(vnc_session *s, vnc_event *ev) {
    char *text = ev->text;
    const size_t len = static_cast<size_t>(ev->text_len);
    ev->text = nullptr;
    if (s->cfg->clipboard_disabled) {
        free(text);
        return 0;
    }
    size_t n = 0;
    char *latin1 = vnc_clipboard_latin1(text, len, &n);
    free(text);
    if (!latin1) return 0;  // out of memory: the text is not sent
    int rc = s->out_fill > 0 && vnc_flush(s) != 0 ? -1 : 0;
    uint8_t header[8] = {3, 0, 0, 0};
    put32(header + 4, static_cast<uint32_t>(n));
    if (rc == 0) rc = vxl_send_all(s->socket, header, sizeof header);
    if (rc == 0) rc = vxl_send_all(s->socket, latin1, n);
    free(latin1);
    if (rc != 0) return -1;
    vnc_log(s->cfg, "Portapapeles enviado al viewer (%u bytes).", static_cast<unsigned>(n));
    return 0;
}
