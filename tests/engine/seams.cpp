// Test build of the engine library: the 13 exports plus a way to move the
// engine's clock forward, so that tests need not wait minutes.
#include "host_internal.h"

extern "C" ZOR_HOST_API void zor_host_test_advance_clock(int64_t ms) {
    host_clock_advance(ms);
}
