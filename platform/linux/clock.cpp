// Tick counts from CLOCK_MONOTONIC, wall time from time().
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

uint64_t plat_tick_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int64_t plat_time_s(void) {
    return (int64_t)time(nullptr);
}

void plat_sleep_ms(unsigned ms) {
    struct timespec left;
    left.tv_sec = ms / 1000u;
    left.tv_nsec = (long)(ms % 1000u) * 1000000L;
    // A signal must not cut the sleep short: go on with what is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
