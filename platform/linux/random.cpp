// Cryptographic random bytes from the kernel's generator.
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

int plat_random_bytes(void *buf, size_t n) {
    unsigned char *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        // getrandom returns at most 32 MiB per call and may be interrupted;
        // it blocks only until the pool is first initialised.
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += got;
        n -= (size_t)got;
    }
    return 0;
}
