// Relay-client library: sockets and frames, hashes, the relay protocol,
// client configuration and the TLS client. Compiled into the host engine,
// the connector and the development relay.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
typedef uintptr_t vxl_socket;
#else
typedef int vxl_socket;
#endif
#define VXL_INVALID_SOCKET ((vxl_socket)-1)

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- netcompat
#define VXL_FRAME_MAX_PAYLOAD 1024
#define VXL_FRAME_HEADER 3

// System error codes as the Winsock names them; on POSIX vxl_last_error()
// maps errno onto these where the library's callers test for them (EAGAIN,
// EINPROGRESS, ETIMEDOUT) and passes every other errno value through.
// vxl_error_str() accepts both kinds. An expired receive or send time-out
// reads as VXL_WSAETIMEDOUT.
#define VXL_WSAEWOULDBLOCK 10035
#define VXL_WSAEINPROGRESS 10036
#define VXL_WSAETIMEDOUT 10060

int vxl_net_init(void);
int vxl_net_cleanup(void);
int vxl_last_error(void);
const char *vxl_error_str(unsigned int code);
int vxl_err_is_timeout(int code);
int vxl_err_is_wouldblock(int code);
int vxl_set_nonblocking(vxl_socket s, int flag);
int vxl_set_nodelay(vxl_socket s);
int vxl_set_recv_timeout(vxl_socket s, int ms);
int vxl_set_send_timeout(vxl_socket s, int ms);   // SO_SNDTIMEO; 0 means no limit
int vxl_set_keepalive(vxl_socket s);
void vxl_close_socket(vxl_socket s);              // no-op for VXL_INVALID_SOCKET
// Shuts both directions down, so that a call blocked on the socket in
// another thread returns; the owner still closes it.
void vxl_shutdown_socket(vxl_socket s);
vxl_socket vxl_connect(const char *host, unsigned port, int timeout_ms);
vxl_socket vxl_listen(const char *host, unsigned port, int backlog);
int vxl_send_all(vxl_socket s, const void *data, size_t len);
int vxl_recv_all(vxl_socket s, void *buf, size_t len);
int vxl_send_frame(vxl_socket s, int type, const void *payload, size_t len);
int vxl_recv_frame(vxl_socket s, uint8_t *type, void *buf, size_t size, size_t *out_len);
int vxl_random_bytes(void *buf, int n);
int vxl_relay_blocking(vxl_socket a, vxl_socket b);
void vxl_hex(const uint8_t *bytes, size_t n, char *out);
int vxl_unhex(const char *text, uint8_t *out, size_t n);

// ----------------------------------------------------------- sha256, authutil
typedef struct sha256_ctx {
    uint32_t state[8];
    uint64_t bitlen;
    uint8_t block[64];
    uint32_t used;
} sha256_ctx;

void sha256_init(sha256_ctx *ctx);
void sha256_update(sha256_ctx *ctx, const void *data, size_t len);
void sha256_final(sha256_ctx *ctx, uint8_t out[32]);
void sha256(const void *data, size_t len, uint8_t out[32]);
void hmac_sha256(const void *key, size_t key_len, const void *msg, size_t msg_len,
                 uint8_t out[32]);

#define VXL_AUTH_TAG "VEXAL-AUTH-v2"   // 13 ASCII bytes shared with the relay
#define VXL_AUTH_TAG_LEN 13
#define VXL_ID_TAG "VEXAL-ID-v1"       // 11 ASCII bytes
#define VXL_ID_TAG_LEN 11

int vxl_consttime_equal(const void *a, const void *b, size_t n);
void vxl_compute_auth_mac(const char *psk, int role, const uint8_t nonce[32], uint8_t out[32]);
void vxl_code_from_fingerprint(const uint8_t fingerprint[32], uint32_t variant, char out[7]);
int vxl_code_is_valid(const char *text);

// ------------------------------------------------------- relay protocol
#define VXL_PROTOCOL_VERSION 2

enum {
    VXL_ROLE_HOST = 1,
    VXL_ROLE_VIEWER = 2,
    VXL_ROLE_DATA = 3,
};

enum {
    VXL_MSG_HELLO = 1,
    VXL_MSG_CHALLENGE = 2,
    VXL_MSG_AUTH = 3,
    VXL_MSG_AUTH_OK = 4,
    VXL_MSG_ERROR = 5,
    VXL_MSG_REGISTER = 6,
    VXL_MSG_REGISTERED = 7,
    VXL_MSG_ID_IN_USE = 8,
    VXL_MSG_CONNECT = 9,
    VXL_MSG_SESSION = 10,
    VXL_MSG_TUNNEL_OPEN = 11,
    VXL_MSG_TUNNEL_GRANT = 12,
    VXL_MSG_TUNNEL_REQUEST = 13,
    VXL_MSG_BIND = 14,
    VXL_MSG_BOUND = 15,
    VXL_MSG_PING = 16,
    VXL_MSG_PONG = 17,
    VXL_MSG_PEER = 18,
    VXL_MSG_TUNNEL_REJECT = 19,
    VXL_MSG_TUNNEL_CANCEL = 20,
    VXL_MSG_ABUSE_REPORT = 21,
};

enum {
    VXL_ERR_SERVER = 0,
    VXL_ERR_PROTOCOL = 1,
    VXL_ERR_AUTH = 2,
    VXL_ERR_NO_HOST = 3,
    VXL_ERR_TICKET = 4,
    VXL_ERR_PEER_GONE = 5,
    VXL_ERR_BUSY = 6,
    VXL_ERR_REFUSED = 7,
    VXL_ERR_CLIENT_OUTDATED = 8,
    VXL_ERR_HOST_OUTDATED = 9,
    VXL_ERR_SESSION_ACTIVE = 10,
};

// ------------------------------------------------------- configuration
typedef struct vxl_client_cfg {
    char server[256];
    int port;
    int tls;
    int abuse_report;
    char tls_ca_file[512];
    char psk[256];
    int vnc_port;
    char vnc_addr[64];
    int listen_port;
    char listen_addr[64];
    int vnc_embedded;
    char vnc_password[9];
    int vnc_single_monitor;
    int vnc_monitor;
    int vnc_no_dxgi;
    int vnc_debug;
} vxl_client_cfg;

#define VXL_CONFIG_MAX_ENTRIES 32
typedef struct vxl_config_entry {
    char key[64];
    char value[256];
} vxl_config_entry;

typedef struct vxl_config {
    vxl_config_entry entries[VXL_CONFIG_MAX_ENTRIES];
    int count;
} vxl_config;

int vxl_config_load(vxl_config *table, const char *path);
int vxl_config_load_packaged(vxl_config *table);
const char *vxl_config_get(const vxl_config *table, const char *key, const char *def);
int vxl_config_get_int(const vxl_config *table, const char *key, int def);
int vxl_exe_dir(char *buf, size_t size);
int vxl_config_path_next_to_exe(const char *file_name, char *out, size_t size);
int vxl_client_cfg_load(vxl_client_cfg *cfg, const char *path, char *msg, size_t msg_size);
// The load's two steps. Reading fills the whole record (file, defaults and
// environment) and names the file in source, for the messages; -1 with a
// message when it stops early (the packaged app's file, a VNC password too
// long), the record then only partly filled. The check validates a complete
// record, also one whose server and port were changed after reading.
int vxl_client_cfg_read(vxl_client_cfg *cfg, const char *path, char *source, size_t source_size, char *msg,
                        size_t msg_size);
int vxl_client_cfg_check(const vxl_client_cfg *cfg, const char *source, char *msg, size_t msg_size);

// ------------------------------------------------------- clientcommon
const char *vxl_error_text(const uint8_t *payload, size_t len);
int vxl_client_handshake(vxl_socket s, int role, const char *psk, char *msg, size_t msg_size);
int vxl_client_bind_data(vxl_socket s, const vxl_client_cfg *cfg, int tunnel_id,
                         const uint8_t ticket[16], char *msg, size_t msg_size);
vxl_socket vxl_client_open_data(const vxl_client_cfg *cfg, int tunnel_id, const uint8_t ticket[16],
                                char *msg, size_t msg_size);
// How long a data channel waits for BOUND after BIND, in milliseconds:
// 90000. Tests shorten it; nothing else changes it.
extern int vxl_bind_wait_ms;

// ------------------------------------------------------- tls_client
vxl_socket vxl_client_connect(const vxl_client_cfg *cfg, char *msg, size_t msg_size);
void vxl_client_cancel(vxl_socket s);
// Number of TLS pumps still running; the host engine waits for 0 before it
// lets the library be unloaded.
int vxl_client_active_pumps(void);
// Number of pump threads not joined yet, the finished ones included.
int vxl_client_pump_threads(void);
// Waits until every pump thread started so far has ended and left the
// library's code; the host engine calls it before the library may be unloaded.
void vxl_client_join_pumps(void);
// Joins every pump thread, then frees what the TLS connections share for the
// whole process (the registry lock, the TLS layer's state), for a module
// that is about to be unloaded. No other call of this unit may run at the
// same time; a later connection or cancel sets everything up again.
void vxl_client_release(void);

#ifdef __cplusplus
}
#endif
