// The host engine's binary interface as the shell binds it: the state record,
// the event callback and one function-pointer type per export, all from the
// engine's own header so that both sides agree. The shell never links the
// engine: it resolves these names at run time (engine_binding.cpp).
#pragma once

#include "zor_host.h"

static_assert(sizeof(HostState) == 40, "HostState is ten 32-bit fields");

enum : int32_t {
    HOST_EVENT_KIND_STATUS = HOST_EVENT_STATUS,
    HOST_EVENT_KIND_ID = HOST_EVENT_ID,
    HOST_EVENT_KIND_LOG = HOST_EVENT_LOG,
};
