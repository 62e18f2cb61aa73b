// Clipboard exchange: the host clipboard listener, text from the viewer onto
// the host clipboard, and host text to the viewer as ServerCutText, plain
// (ISO 8859-1) or through the Extended Clipboard (UTF-8, zlib).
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
    // Session thread: the last host text announced to an Extended Clipboard
    // viewer, kept for its requests, and the viewer texts put on the host
    // clipboard before it was read there.
    char *host_text;
    size_t host_len;
    uint64_t host_viewer_sets;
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
    // Viewer texts put on the host clipboard so far (changed under turn).
    std::atomic<uint64_t> viewer_sets{0};
    // The last read, guarded by turn: its number, result and text, and
    // viewer_sets when it was made.
    unsigned long last = 0;
    int result = 0;
    char *text = nullptr;
    size_t len = 0;
    uint64_t sets = 0;
    int listeners = 0;                    // sessions listening, guarded by turn
};

SharedClipboard g_shared;

// The host text as read at some moment after reads had reached woken: 1 with
// a new copy in *text, 0 no text, -1 not readable (held open elsewhere).
// *sets: the viewer texts put on the host clipboard before that read.
int host_text_since(unsigned long woken, char **text, size_t *len, uint64_t *sets) {
    std::lock_guard<std::mutex> lock(g_shared.turn);
    if (g_shared.last <= woken) {
        free(g_shared.text);
        g_shared.text = nullptr;
        g_shared.len = 0;
        g_shared.sets = g_shared.viewer_sets.load();
        g_shared.last = ++g_shared.reads;
        g_shared.result = -1;
        for (int attempt = 0; attempt < kOpenAttempts && g_shared.result < 0; attempt++) {
            if (attempt > 0) plat_sleep_ms(kOpenRetryMs);
            g_shared.result = plat_clipboard_get_text(&g_shared.text, &g_shared.len, VNC_CLIPBOARD_MAX);
        }
    }
    *sets = g_shared.sets;
    if (g_shared.result != 1) return g_shared.result;
    *text = static_cast<char *>(malloc(g_shared.len + 1));
    if (!*text) return -1;
    memcpy(*text, g_shared.text, g_shared.len + 1);
    *len = g_shared.len;
    return 1;
}

// Puts a viewer's text on the host clipboard, after it has become the
// session's last viewer text (copy, owned, may be null), both in one turn:
// a listener's read and its comparison with the last viewer text then never
// fall between the two. 0, or -1 when every attempt found the clipboard
// held open elsewhere.
int host_text_set(vnc_session *s, const char *utf8, size_t len, char *copy) {
    std::lock_guard<std::mutex> lock(g_shared.turn);
    plat_mutex_lock(s->lock);
    free(s->last_viewer_text);
    s->last_viewer_text = copy;
    plat_mutex_unlock(s->lock);
    for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
        if (attempt > 0) plat_sleep_ms(kOpenRetryMs);
        if (plat_clipboard_set_text(utf8, len) == 0) {
            g_shared.viewer_sets++;
            return 0;
        }
    }
    return -1;
}

// Whether text is the session's last viewer text. Compared in a turn of its
// own: a viewer text that becomes the last one after the read then has
// also been put on the host clipboard (replaced_since tells), never only
// the one or the other.
bool is_echo(vnc_session *s, const char *text, size_t len) {
    std::lock_guard<std::mutex> lock(g_shared.turn);
    plat_mutex_lock(s->lock);
    bool echo =
        s->last_viewer_text && strlen(s->last_viewer_text) == len && memcmp(s->last_viewer_text, text, len) == 0;
    plat_mutex_unlock(s->lock);
    return echo;
}

// Whether a viewer text was put on the host clipboard after a read that
// found sets of them there: what that read found is no longer on it.
bool replaced_since(uint64_t sets) { return g_shared.viewer_sets.load() != sets; }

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

// Reader thread: text (as the host clipboard is to hold it, owned) becomes
// the viewer's last text and goes onto the host clipboard; viewer_bytes is
// the text's length as the viewer sent it, for the log line.
void put_on_host(vnc_session *s, char *text, size_t len, size_t viewer_bytes) {
    if (len == 0) {
        free(text);
        return;
    }
    // The listener compares against this when our own write comes back, so
    // it is the text as the host clipboard holds it, not the bytes received.
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy) memcpy(copy, text, len + 1);
    if (host_text_set(s, text, len, copy) == 0)
        vnc_log(s->cfg, "Portapapeles: el viewer envio %u bytes.", static_cast<unsigned>(viewer_bytes));
    free(text);
}

// ---------------------------------------------------------------- Extended Clipboard

// What a viewer that has not sent its capabilities takes: text, rich text
// and HTML, requests, notifications and provided data, and texts of up to
// 20 MiB without asking for them.
constexpr uint32_t kViewerDefaultFlags =
    VNC_CLIP_TEXT | VNC_CLIP_RTF | VNC_CLIP_HTML | VNC_CLIP_REQUEST | VNC_CLIP_NOTIFY | VNC_CLIP_PROVIDE;
constexpr uint32_t kViewerDefaultTextMax = 20u * 1024 * 1024;

constexpr size_t kReadChunk = 8192;

uint32_t viewer_flags(const vnc_session *s) {
    return s->viewer_clip_flags ? s->viewer_clip_flags : kViewerDefaultFlags;
}

uint32_t viewer_text_max(const vnc_session *s) {
    return s->viewer_clip_flags ? s->viewer_clip_text_max : kViewerDefaultTextMax;
}

// Session thread: a ServerCutText, head and then body. The bytes of an
// update still in the output buffer go first, so that it never lands
// inside one.
int send_cut(vnc_session *s, const uint8_t *head, size_t head_len, const void *body, size_t body_len) {
    if (s->out_fill > 0 && vnc_flush(s) != 0) return -1;
    if (vxl_send_all(s->socket, head, head_len) != 0) return -1;
    if (body_len > 0 && vxl_send_all(s->socket, body, body_len) != 0) return -1;
    return 0;
}

// An Extended Clipboard ServerCutText: its length is the negative size of
// the flags and the data that follow.
int send_extended(vnc_session *s, uint32_t flags, const void *data, size_t len) {
    uint8_t head[12] = {3, 0, 0, 0};
    put32(head + 4, 0u - static_cast<uint32_t>(4 + len));
    put32(head + 8, flags);
    return send_cut(s, head, sizeof head, data, len);
}

int send_plain(vnc_session *s, const char *text, size_t len) {
    size_t n = 0;
    char *latin1 = vnc_clipboard_latin1(text, len, &n);
    if (!latin1) return 0;  // out of memory: the text is not sent
    uint8_t head[8] = {3, 0, 0, 0};
    put32(head + 4, static_cast<uint32_t>(n));
    int rc = send_cut(s, head, sizeof head, latin1, n);
    free(latin1);
    if (rc == 0) vnc_log(s->cfg, "Portapapeles enviado al viewer (%u bytes).", static_cast<unsigned>(n));
    return rc;
}

// Provides text in its wire form (CR LF line ends, n bytes and the
// terminator after them): its size and the text with the terminator, in a
// zlib stream of its own.
int send_provide(vnc_session *s, const char *crlf, size_t n) {
    const size_t raw_len = 4 + n + 1;
    uint8_t *raw = static_cast<uint8_t *>(malloc(raw_len));
    uLongf z_len = compressBound(static_cast<uLong>(raw_len));
    uint8_t *z = static_cast<uint8_t *>(malloc(z_len));
    int rc = 0;
    if (raw && z) {
        put32(raw, static_cast<uint32_t>(n + 1));
        memcpy(raw + 4, crlf, n + 1);
        if (compress2(z, &z_len, raw, static_cast<uLong>(raw_len), Z_DEFAULT_COMPRESSION) == Z_OK) {
            rc = send_extended(s, VNC_CLIP_PROVIDE | VNC_CLIP_TEXT, z, z_len);
            if (rc == 0) vnc_log(s->cfg, "Portapapeles enviado al viewer (%u bytes).", static_cast<unsigned>(n));
        }
    }
    free(raw);
    free(z);
    return rc;
}

// The host text kept for the viewer's requests, while the host clipboard
// still holds it as far as this session knows: null once a viewer's text
// was put there after it had been read.
const char *kept_text(vnc_session *s, size_t *len) {
    ClipboardState *st = static_cast<ClipboardState *>(s->clipboard_ctx);
    if (!st || !st->host_text || replaced_since(st->host_viewer_sets)) return nullptr;
    *len = st->host_len;
    return st->host_text;
}

int provide_host_text(vnc_session *s, const char *text, size_t len) {
    size_t n = 0;
    char *crlf = vnc_clipboard_line_ends(text, len, 1, &n);
    if (!crlf) return 0;
    int rc = send_provide(s, crlf, n);
    free(crlf);
    return rc;
}

// Reader thread: reads and drops len bytes, so that the stream stays in
// step. 0, or -1 when the connection failed.
int drop_bytes(vnc_session *s, uint64_t len) {
    uint8_t scratch[kReadChunk];
    while (len > 0) {
        size_t part = len < sizeof scratch ? static_cast<size_t>(len) : sizeof scratch;
        if (vxl_recv_all(s->socket, scratch, part) != 0) return -1;
        len -= part;
    }
    return 0;
}

// Reader thread: the len bytes of a provide after its flags, a zlib stream
// of a size and the data for each format flagged. Only the text matters,
// which is the first: it is inflated into a buffer of its size (the limit
// and the terminator at most) and the rest of the stream is read without
// being inflated, so whatever the stream would inflate to costs no more
// than that. A stream that is not zlib or ends early gives no text. *data
// gets the text with its size in *size, or null. 0, or -1 when the
// connection failed.
int read_provide(vnc_session *s, uint32_t flags, uint32_t len, uint8_t **data, uint32_t *size) {
    *data = nullptr;
    *size = 0;
    z_stream z{};
    bool inflating = (flags & VNC_CLIP_TEXT) && !s->cfg->clipboard_disabled && inflateInit(&z) == Z_OK;
    const bool started = inflating;
    uint8_t head[4];
    uint32_t head_got = 0, want = 0, have = 0;
    uint8_t *buf = nullptr;
    bool done = false;
    uint8_t in[kReadChunk];
    int rc = 0;
    while (len > 0) {
        uint32_t part = len < sizeof in ? len : static_cast<uint32_t>(sizeof in);
        if (vxl_recv_all(s->socket, in, part) != 0) {
            rc = -1;
            break;
        }
        len -= part;
        z.next_in = in;
        z.avail_in = part;
        while (inflating && z.avail_in > 0) {
            const bool in_head = head_got < 4;
            const uInt room = in_head ? 4 - head_got : want - have;
            const uInt avail_before = z.avail_in;
            z.next_out = in_head ? head + head_got : buf + have;
            z.avail_out = room;
            int zr = inflate(&z, Z_NO_FLUSH);
            const uInt made = room - z.avail_out;
            if (in_head) {
                head_got += made;
                if (head_got == 4) {
                    want = get32(head);
                    if (want == 0 || want > VNC_CLIPBOARD_MAX + 1) inflating = false;
                    else if (!(buf = static_cast<uint8_t *>(malloc(want)))) inflating = false;
                }
            } else {
                have += made;
            }
            if (buf && have == want) {
                done = true;
                inflating = false;
            } else if (zr != Z_OK || (made == 0 && z.avail_in == avail_before)) {
                inflating = false;  // not zlib, ended before the text did, or no progress
            }
        }
    }
    if (started) inflateEnd(&z);
    if (rc == 0 && done) {
        *data = buf;
        *size = want;
    } else {
        free(buf);
    }
    return rc;
}

// Reader thread: the text a viewer provided (size bytes, its terminator
// among them) onto the host clipboard, with the host's line ends.
void provided_to_host(vnc_session *s, const uint8_t *data, uint32_t size) {
    const void *nul = memchr(data, 0, size);
    const size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    if (end < 1 || end > VNC_CLIPBOARD_MAX) return;
    size_t n = 0, m = 0;
    char *utf8 = vnc_clipboard_utf8(reinterpret_cast<const char *>(data), end, &n);
    if (!utf8) return;
    char *host = vnc_clipboard_line_ends(utf8, n, PLAT_CLIPBOARD_CRLF, &m);
    free(utf8);
    if (host) put_on_host(s, host, m, end);
}

} // namespace

char *vnc_clipboard_sanitize(const char *text, size_t len, size_t *out_len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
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

char *vnc_clipboard_utf8(const char *text, size_t len, size_t *out_len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t end = 0;
    while (end < len && p[end] != 0) end++;
    // A replaced byte grows to the three of U+FFFD.
    char *out = static_cast<char *>(malloc(end * 3 + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < end;) {
        size_t used;
        o += encode_one(decode_one(p + i, end - i, &used), out + o);
        i += used;
    }
    out[o] = 0;
    *out_len = o;
    return out;
}

char *vnc_clipboard_line_ends(const char *text, size_t len, int to_crlf, size_t *out_len) {
    char *out = static_cast<char *>(malloc(to_crlf ? len * 2 + 1 : len + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        const char c = text[i];
        if (to_crlf) {
            if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out[o++] = '\r';
        } else if (c == '\r' && i + 1 < len && text[i + 1] == '\n') {
            continue;
        }
        out[o++] = c;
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
    free(st->host_text);
    free(st);
    s->clipboard_ctx = nullptr;
    forget_listener();
}

void vnc_clipboard_changed(vnc_session *s) {
    if (s->cfg->clipboard_disabled) return;
    unsigned long woken = g_shared.reads.load();
    char *text = nullptr;
    size_t len = 0;
    uint64_t sets = 0;
    // -1: the clipboard stayed held open elsewhere; the change is skipped.
    if (host_text_since(woken, &text, &len, &sets) != 1) return;
    if (len < 1 || len > VNC_CLIPBOARD_MAX) {
        free(text);
        return;
    }
    if (is_echo(s, text, len)) {
        free(text);
        return;
    }
    vnc_event ev;
    memset(&ev, 0, sizeof ev);
    ev.kind = VNC_EV_HOST_CLIPBOARD;
    ev.text = text;
    ev.text_len = len;
    ev.viewer_sets = sets;
    if (vnc_event_push(s, &ev) != 0) free(text);
}

void vnc_clipboard_from_viewer(vnc_session *s, const char *text, size_t len) {
    if (s->cfg->clipboard_disabled || !text || len < 1 || len > VNC_CLIPBOARD_MAX) return;
    size_t n = 0;
    char *utf8 = vnc_clipboard_sanitize(text, len, &n);
    if (utf8) put_on_host(s, utf8, n, len);
}

int vnc_clipboard_read_extended(vnc_session *s, uint32_t len) {
    if (len < 4) return drop_bytes(s, len);
    uint8_t b[4 + 16 * 4];
    if (vxl_recv_all(s->socket, b, 4) != 0) return -1;
    const uint32_t flags = get32(b);
    len -= 4;
    const bool enabled = !s->cfg->clipboard_disabled;
    vnc_event ev{};
    ev.kind = VNC_EV_CLIENT_CUT_TEXT;
    ev.clip_flags = flags;
    if (flags & VNC_CLIP_CAPS) {
        // One size for each format flagged, in the order of the bits: text's first.
        uint32_t sizes = 4u * static_cast<uint32_t>(__builtin_popcount(flags & VNC_CLIP_FORMATS));
        if (sizes > len) sizes = len;
        if (sizes > 0 && vxl_recv_all(s->socket, b + 4, sizes) != 0) return -1;
        len -= sizes;
        ev.clip_size = (flags & VNC_CLIP_TEXT) && sizes >= 4 ? get32(b + 4) : 0;
        if (enabled && vnc_event_push(s, &ev) != 0) return -1;
        return drop_bytes(s, len);
    }
    if (flags & VNC_CLIP_PROVIDE) {
        uint8_t *data = nullptr;
        uint32_t size = 0;
        if (read_provide(s, flags, len, &data, &size) != 0) return -1;
        if (data) provided_to_host(s, data, size);
        free(data);
        return 0;
    }
    if (enabled && (flags & (VNC_CLIP_REQUEST | VNC_CLIP_PEEK | VNC_CLIP_NOTIFY)) && vnc_event_push(s, &ev) != 0)
        return -1;
    return drop_bytes(s, len);
}

int vnc_clipboard_send(vnc_session *s, vnc_event *ev) {
    char *text = ev->text;
    const size_t len = static_cast<size_t>(ev->text_len);
    ev->text = nullptr;
    // A viewer's text put on the host clipboard since this one was read
    // there has replaced it: sent now, it would give a viewer back a text
    // older than the last one it sent (that text's own change follows).
    if (s->cfg->clipboard_disabled || replaced_since(ev->viewer_sets)) {
        free(text);
        return 0;
    }
    const uint32_t viewer = viewer_flags(s);
    if (!s->ext_clipboard || !(viewer & VNC_CLIP_TEXT)) {
        int rc = send_plain(s, text, len);
        free(text);
        return rc;
    }
    // Small enough for the viewer to take unasked: provided at once;
    // otherwise the viewer learns that there is text and asks for it.
    size_t n = 0;
    char *crlf = vnc_clipboard_line_ends(text, len, 1, &n);
    int rc = 0;
    if (crlf && (viewer & VNC_CLIP_PROVIDE) && n + 1 <= viewer_text_max(s)) rc = send_provide(s, crlf, n);
    else if (viewer & VNC_CLIP_NOTIFY) rc = send_extended(s, VNC_CLIP_NOTIFY | VNC_CLIP_TEXT, nullptr, 0);
    else rc = send_plain(s, text, len);
    free(crlf);
    ClipboardState *st = static_cast<ClipboardState *>(s->clipboard_ctx);
    if (st) {
        free(st->host_text);
        st->host_text = text;
        st->host_len = len;
        st->host_viewer_sets = ev->viewer_sets;
    } else {
        free(text);
    }
    return rc;
}

int vnc_clipboard_encodings(vnc_session *s, int offered) {
    s->ext_clipboard = offered && !s->cfg->clipboard_disabled;
    if (!s->ext_clipboard) return 0;
    // Text only, every action, and texts up to the limit without asking.
    uint8_t size[4];
    put32(size, VNC_CLIPBOARD_MAX);
    return send_extended(s,
                         VNC_CLIP_CAPS | VNC_CLIP_REQUEST | VNC_CLIP_PEEK | VNC_CLIP_NOTIFY | VNC_CLIP_PROVIDE |
                             VNC_CLIP_TEXT,
                         size, sizeof size);
}

int vnc_clipboard_viewer_message(vnc_session *s, const vnc_event *ev) {
    if (s->cfg->clipboard_disabled) return 0;
    const uint32_t flags = ev->clip_flags;
    if (flags & VNC_CLIP_CAPS) {
        s->viewer_clip_flags = flags;
        s->viewer_clip_text_max = ev->clip_size;
        return 0;
    }
    if (!s->ext_clipboard) return 0;
    if (flags & VNC_CLIP_NOTIFY) {
        // The viewer's clipboard changed: its text is asked for at once, to
        // go onto the host clipboard.
        if ((flags & VNC_CLIP_TEXT) && (viewer_flags(s) & VNC_CLIP_REQUEST))
            return send_extended(s, VNC_CLIP_REQUEST | VNC_CLIP_TEXT, nullptr, 0);
        return 0;
    }
    size_t len = 0;
    const char *text = kept_text(s, &len);
    if (flags & VNC_CLIP_REQUEST) return (flags & VNC_CLIP_TEXT) && text ? provide_host_text(s, text, len) : 0;
    if ((flags & VNC_CLIP_PEEK) && (viewer_flags(s) & VNC_CLIP_NOTIFY))
        return send_extended(s, VNC_CLIP_NOTIFY | (text ? VNC_CLIP_TEXT : 0u), nullptr, 0);
    return 0;
}
