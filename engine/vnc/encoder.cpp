// Update encoding: pixel conversion into the viewer's format, Raw and Tight
// rectangles, the ExtendedDesktopSize rectangle, and the output buffer.
#include "bytes.h"
#include "session.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>

namespace {

const uint32_t kMaxCompressed = 0x3FFFFF;
const size_t kRawThreshold = 12;  // Tight data shorter than this is sent uncompressed

// Appends the Tight data block: uncompressed when short, else compressed on
// the stream with its compact length. 0, or -1 when Raw must be used instead.
int append_data(vnc_session *s, size_t *len, int stream, const uint8_t *data, size_t n) {
    if (n < kRawThreshold) {
        if (*len + n > s->tight_capacity) return -1;
        memcpy(s->tight + *len, data, n);
        *len += n;
        return 0;
    }
    size_t clen = vnc_deflate(&s->z, stream, data, n);
    if (clen == 0 || clen > kMaxCompressed) return -1;
    uint8_t cl[3];
    size_t cn = vnc_compact_length(clen, cl);
    if (*len + cn + clen > s->tight_capacity) return -1;
    memcpy(s->tight + *len, cl, cn);
    memcpy(s->tight + *len + cn, s->z.out, clen);
    *len += cn + clen;
    return 0;
}

inline uint32_t pixel_key(const uint8_t *p, int b) {
    uint32_t k = 0;
    for (int i = 0; i < b; i++) k |= static_cast<uint32_t>(p[i]) << (8 * i);
    return k;
}

// Builds the palette of the pixels and their indices; the number of colours,
// or 257 when there are more than 256.
int build_palette(vnc_session *s, const uint8_t *px, int count, int b) {
    for (int i = 0; i < VNC_HASH_SIZE; i++) s->hash_head[i] = -1;
    int n = 0;
    uint32_t last_key = 0;
    int last_index = -1;
    for (int i = 0; i < count; i++) {
        uint32_t key = pixel_key(px + static_cast<size_t>(i) * b, b);
        if (last_index >= 0 && key == last_key) {  // runs of one colour are common
            s->index[i] = static_cast<uint8_t>(last_index);
            continue;
        }
        unsigned bucket = (key ^ (key >> 10)) & (VNC_HASH_SIZE - 1);
        int e = s->hash_head[bucket];
        while (e >= 0 && s->hash_key[e] != key) e = s->hash_next[e];
        if (e < 0) {
            if (n == VNC_PALETTE_MAX) return VNC_PALETTE_MAX + 1;
            e = n++;
            s->hash_key[e] = key;
            memcpy(s->palette + static_cast<size_t>(e) * 4, px + static_cast<size_t>(i) * b, b);
            s->hash_next[e] = s->hash_head[bucket];
            s->hash_head[bucket] = e;
        }
        s->index[i] = static_cast<uint8_t>(e);
        last_key = key;
        last_index = e;
    }
    s->palette_size = n;
    return n;
}

// The Tight data of one converted rectangle into s->tight; its length, or 0
// when the rectangle must be sent as Raw.
size_t tight_rect(vnc_session *s, int w, int h, int b) {
    const uint8_t *px = s->pixbuf;
    int count = w * h;
    size_t len = 0;
    bool fill = true;
    for (int i = 1; i < count && fill; i++) fill = memcmp(px + static_cast<size_t>(i) * b, px, b) == 0;
    if (fill) {
        s->tight[0] = 0x80;
        memcpy(s->tight + 1, px, b);
        return 1 + static_cast<size_t>(b);
    }
    int n = build_palette(s, px, count, b);
    if (n >= 2 && n <= VNC_PALETTE_MAX) {
        int stream = n == 2 ? 1 : 2;
        s->tight[len++] = static_cast<uint8_t>((stream << 4) | (1 << stream) | 0x40);
        s->tight[len++] = 1;  // palette filter
        s->tight[len++] = static_cast<uint8_t>(n - 1);
        for (int i = 0; i < n; i++) {
            memcpy(s->tight + len, s->palette + static_cast<size_t>(i) * 4, b);
            len += b;
        }
        const uint8_t *data = s->index;
        size_t data_len = static_cast<size_t>(count);
        if (n == 2) {
            size_t row_bytes = (static_cast<size_t>(w) + 7) / 8;
            memset(s->bitmap, 0, row_bytes * h);
            for (int y = 0; y < h; y++) {
                uint8_t *row = s->bitmap + row_bytes * y;
                const uint8_t *idx = s->index + static_cast<size_t>(y) * w;
                for (int x = 0; x < w; x++)
                    if (idx[x]) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
            data = s->bitmap;
            data_len = row_bytes * h;
        }
        if (append_data(s, &len, stream, data, data_len) != 0) return 0;
        return len;
    }
    s->tight[len++] = 0x01;  // reset and use stream 0, no filter
    if (append_data(s, &len, 0, px, static_cast<size_t>(count) * b) != 0) return 0;
    return len;
}

double elapsed_ms(double start) { return vnc_now_ms() - start; }

} // namespace

double vnc_now_ms(void) {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int vnc_tpixel(const vnc_pixel_format *pf) {
    return pf->bits_per_pixel == 32 && pf->depth == 24 && pf->true_colour && pf->red_max == 255 &&
           pf->green_max == 255 && pf->blue_max == 255;
}

void vnc_convert_rect(const uint8_t *pixels, int capture_width, int x, int y, int w, int h,
                      const vnc_pixel_format *pf, int tpixel, uint8_t *out) {
    const size_t stride = static_cast<size_t>(capture_width) * 4;
    if (tpixel) {
        for (int r = 0; r < h; r++) {
            const uint8_t *src = pixels + static_cast<size_t>(y + r) * stride + static_cast<size_t>(x) * 4;
            for (int c = 0; c < w; c++, src += 4, out += 3) {
                out[0] = src[2];
                out[1] = src[1];
                out[2] = src[0];
            }
        }
        return;
    }
    const int bytes = pf->bits_per_pixel / 8;
    const uint32_t rm = pf->red_max, gm = pf->green_max, bm = pf->blue_max;
    for (int r = 0; r < h; r++) {
        const uint8_t *src = pixels + static_cast<size_t>(y + r) * stride + static_cast<size_t>(x) * 4;
        for (int c = 0; c < w; c++, src += 4, out += bytes) {
            uint32_t v = (((src[2] * rm + 127) / 255) << pf->red_shift) |
                         (((src[1] * gm + 127) / 255) << pf->green_shift) |
                         (((src[0] * bm + 127) / 255) << pf->blue_shift);
            if (pf->big_endian) {
                for (int i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
            } else {
                for (int i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
            }
        }
    }
}

size_t vnc_compact_length(size_t len, uint8_t out[3]) {
    if (len < 128) {
        out[0] = static_cast<uint8_t>(len);
        return 1;
    }
    if (len < 16384) {
        out[0] = static_cast<uint8_t>((len & 0x7F) | 0x80);
        out[1] = static_cast<uint8_t>(len >> 7);
        return 2;
    }
    out[0] = static_cast<uint8_t>((len & 0x7F) | 0x80);
    out[1] = static_cast<uint8_t>(((len >> 7) & 0x7F) | 0x80);
    out[2] = static_cast<uint8_t>(len >> 14);
    return 3;
}

size_t vnc_deflate(vnc_zstate *z, int stream, const uint8_t *data, size_t len) {
    z_stream *zs = &z->streams[stream];
    if (!z->started[stream]) {
        memset(zs, 0, sizeof *zs);
        if (deflateInit(zs, 1) != Z_OK) return 0;
        z->started[stream] = 1;
    } else if (deflateReset(zs) != Z_OK) {
        return 0;
    }
    zs->next_in = const_cast<Bytef *>(data);
    zs->avail_in = static_cast<uInt>(len);
    zs->next_out = z->out;
    zs->avail_out = static_cast<uInt>(z->out_capacity);
    int rc = deflate(zs, Z_SYNC_FLUSH);
    if (rc != Z_OK || zs->avail_in != 0 || zs->avail_out == 0) return 0;
    return z->out_capacity - zs->avail_out;
}

int vnc_encode_rect(vnc_session *s, int x, int y, int w, int h) {
    double start = s->cfg->debug ? vnc_now_ms() : 0;
    const uint8_t *data = nullptr;
    size_t len = 0;
    int32_t encoding = 0;
    if (s->tight_in_use) {
        int tp = vnc_tpixel(&s->pf);
        int b = tp ? 3 : s->pf.bits_per_pixel / 8;
        if (b >= 1 && b <= 4 && w > 0 && w <= 512 && h > 0 && h <= 64) {
            vnc_convert_rect(s->capture.bits, s->capture.width, x, y, w, h, &s->pf, tp, s->pixbuf);
            len = tight_rect(s, w, h, b);
            if (len > 0) {
                data = s->tight;
                encoding = 7;
            }
        }
    }
    if (!data) {
        // Raw, in the viewer's own format; the update loop never asks for more than 512 x 64.
        vnc_convert_rect(s->capture.bits, s->capture.width, x, y, w, h, &s->pf, 0, s->pixbuf);
        data = s->pixbuf;
        len = static_cast<size_t>(w) * h * (s->pf.bits_per_pixel / 8);
        encoding = 0;
    }
    if (s->cfg->debug) s->perf_enc_ms += elapsed_ms(start);
    uint8_t hdr[12];
    put16(hdr, static_cast<uint32_t>(x));
    put16(hdr + 2, static_cast<uint32_t>(y));
    put16(hdr + 4, static_cast<uint32_t>(w));
    put16(hdr + 6, static_cast<uint32_t>(h));
    put32(hdr + 8, static_cast<uint32_t>(encoding));
    if (vnc_write(s, hdr, sizeof hdr) != 0) return -1;
    return vnc_write(s, data, len);
}

int vnc_send_desktop_size(vnc_session *s, int reason, int status, const vnc_screen *screens, int count) {
    if (!screens) {
        screens = s->screens;
        count = s->screen_count;
    }
    if (count < 0) count = 0;
    if (count > VNC_MAX_SCREENS) count = VNC_MAX_SCREENS;
    uint8_t b[4 + 16 + 16 * VNC_MAX_SCREENS] = {};
    b[0] = 0;
    b[1] = 0;
    put16(b + 2, 1);
    uint8_t *r = b + 4;
    put16(r, static_cast<uint32_t>(reason));
    put16(r + 2, static_cast<uint32_t>(status));
    put16(r + 4, static_cast<uint32_t>(s->capture.width));
    put16(r + 6, static_cast<uint32_t>(s->capture.height));
    put32(r + 8, static_cast<uint32_t>(-308));
    r[12] = static_cast<uint8_t>(count);
    for (int i = 0; i < count; i++) {
        uint8_t *p = r + 16 + 16 * i;
        put32(p, screens[i].id);
        put16(p + 4, static_cast<uint32_t>(screens[i].x));
        put16(p + 6, static_cast<uint32_t>(screens[i].y));
        put16(p + 8, static_cast<uint32_t>(screens[i].width));
        put16(p + 10, static_cast<uint32_t>(screens[i].height));
        put32(p + 12, screens[i].flags);
    }
    if (vnc_write(s, b, 4 + 16 + 16 * static_cast<size_t>(count)) != 0) return -1;
    s->send_ready = 1;
    return vnc_flush(s);
}

int vnc_write(vnc_session *s, const void *bytes, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    while (len > 0) {
        size_t room = VNC_OUT_SIZE - s->out_fill;
        size_t n = len < room ? len : room;
        memcpy(s->out + s->out_fill, p, n);
        s->out_fill += n;
        p += n;
        len -= n;
        if (s->out_fill == VNC_OUT_SIZE) {
            s->send_ready = 1;
            if (vnc_flush(s) != 0) return -1;
        }
    }
    return 0;
}

int vnc_flush(vnc_session *s) {
    double start = s->cfg->debug ? vnc_now_ms() : 0;
    int rc = 0;
    if (s->out_fill > 0) {
        // The reader shuts the socket down when it ends, which also breaks a
        // send that is blocked on a viewer that stopped reading.
        if (s->stop && plat_event_is_set(s->stop)) rc = -1;
        else if (vxl_send_all(s->socket, s->out, s->out_fill) != 0) rc = -1;
    }
    if (s->cfg->debug) {
        s->perf_bytes += s->out_fill;
        s->perf_batches++;
        s->perf_send_ms += elapsed_ms(start);
    }
    s->out_fill = 0;
    return rc;
}

int vnc_encoder_alloc(vnc_session *s) {
    s->pixbuf = static_cast<uint8_t *>(malloc(VNC_PIXBUF_SIZE));
    s->tight = static_cast<uint8_t *>(malloc(VNC_TIGHT_SIZE));
    s->tight_capacity = VNC_TIGHT_SIZE;
    s->out = static_cast<uint8_t *>(malloc(VNC_OUT_SIZE));
    s->z.out = static_cast<uint8_t *>(malloc(VNC_ZBUF_SIZE));
    s->z.out_capacity = VNC_ZBUF_SIZE;
    s->palette = static_cast<uint8_t *>(calloc(VNC_PALETTE_MAX, 4));
    s->index = static_cast<uint8_t *>(malloc(VNC_INDEX_SIZE));
    s->bitmap = static_cast<uint8_t *>(malloc(VNC_BITMAP_SIZE));
    memset(s->z.streams, 0, sizeof s->z.streams);
    memset(s->z.started, 0, sizeof s->z.started);
    if (!s->pixbuf || !s->tight || !s->out || !s->z.out || !s->palette || !s->index || !s->bitmap) return -1;
    return 0;
}

void vnc_encoder_free(vnc_session *s) {
    free(s->pixbuf);
    free(s->tight);
    free(s->out);
    s->pixbuf = s->tight = s->out = nullptr;
    s->out_fill = 0;
    s->send_ready = 0;
    for (int i = 0; i < 4; i++) {
        if (s->z.started[i]) deflateEnd(&s->z.streams[i]);
        s->z.started[i] = 0;
    }
    free(s->z.out);
    free(s->palette);
    free(s->index);
    free(s->bitmap);
    s->z.out = nullptr;
    s->palette = s->index = s->bitmap = nullptr;
    memset(&s->z, 0, sizeof s->z);
}
