// Machine fingerprint sources on Linux: the machine id, the root file
// system's id and the host name.
#include "platform/fingerprint.h"

#include <stdio.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

int read_first_line(const char *path, char *buf, size_t size) {
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    char *got = fgets(line, sizeof line, f);
    fclose(f);
    if (!got) return -1;
    size_t n = strcspn(line, "\r\n");
    line[n] = 0;
    if (n == 0 || n + 1 > size) return -1;
    memcpy(buf, line, n + 1);
    return 0;
}

} // namespace

int plat_machine_guid(char *buf, size_t size) {
    if (!buf || size == 0) return -1;
    if (read_first_line("/etc/machine-id", buf, size) == 0) return 0;
    if (read_first_line("/var/lib/dbus/machine-id", buf, size) == 0) return 0;
    buf[0] = 0;
    return -1;
}

int plat_system_volume_serial(uint32_t *out) {
    if (!out) return -1;
    struct statvfs st;
    if (statvfs("/", &st) != 0) return -1;
    uint64_t id = static_cast<uint64_t>(st.f_fsid);
    if (id == 0) return -1;
    *out = static_cast<uint32_t>(id ^ (id >> 32));
    return 0;
}

int plat_computer_name(char *buf, size_t size) {
    if (!buf || size == 0) return -1;
    if (gethostname(buf, size) != 0) {
        buf[0] = 0;
        return -1;
    }
    buf[size - 1] = 0;
    return buf[0] ? 0 : -1;
}
