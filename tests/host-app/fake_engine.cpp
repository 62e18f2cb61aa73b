// A stand-in host engine for the shell's tests: a real shared library that
// exports the 13 functions the shell binds, records every call and plays the
// state a test scripts through the fake_* controls. Built in several variants
// (interface version 2, one export left out) by compile definitions.
#include "zor_host.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef FAKE_ABI
#define FAKE_ABI 1
#endif

// The ten fields as an array, for scripting.
union FakeHostState {
    HostState s;
    int32_t f[10];
};
typedef host_event_fn fake_event_fn;

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_calls;
FakeHostState g_state{};
int g_init_result = 0;
std::string g_init_error;
std::vector<std::pair<int32_t, std::string>> g_init_events;
fake_event_fn g_cb = nullptr;
bool g_stop = false;
bool g_run_blocks = true;
bool g_in_run = false;
// The run goes on after a stop until fake_end_run, as the engine's run
// does while it joins its tunnels.
bool g_run_outlives_stop = false;
bool g_run_ended = false;
int g_decide_result = 1;
int g_options_result = 1;
std::string g_password;
std::string g_monitors;
int g_privacy_result = 1;
int g_copy_result = 1;
int g_diag_result = 1;
int g_shutdown_calls = 0;
// While set, the calls that wait on the user or the desktop (the save dialog,
// the browser start) wait for the test instead.
bool g_hold = false;
int g_held = 0;

// Waits while the test holds the call, at most 10 s (a shell that waits for
// the call on its UI thread cannot let it go); g_mu is held by the caller.
void wait_while_held(std::unique_lock<std::mutex> &lock) {
    ++g_held;
    g_cv.notify_all();
    g_cv.wait_for(lock, std::chrono::seconds(10), [] { return !g_hold; });
    --g_held;
}

void record(std::string s) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back(std::move(s));
}

}  // namespace

FAKE_EXPORT int32_t zor_host_abi(void) { return FAKE_ABI; }

FAKE_EXPORT int32_t zor_host_init(const char *path, fake_event_fn cb, char *err, int32_t err_size) {
    record(std::string("init:") + (path ? path : "(null)") + ":" + std::to_string(err_size));
    std::vector<std::pair<int32_t, std::string>> events;
    int rc;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_cb = cb;
        events = g_init_events;
        rc = g_init_result;
        error = g_init_error;
    }
    for (auto &e : events)
        cb(e.first, e.second.c_str());
    if (rc != 0 && err && err_size > 0)
        snprintf(err, static_cast<size_t>(err_size), "%s", error.c_str());
    return rc;
}

FAKE_EXPORT void zor_host_run(void) {
    record("run");
    std::unique_lock<std::mutex> lock(g_mu);
    g_in_run = true;
    if (g_run_blocks)
        g_cv.wait(lock, [] { return g_run_outlives_stop ? g_run_ended : g_stop; });
    g_in_run = false;
    g_state.f[9] = 1;
    g_cv.notify_all();
}

FAKE_EXPORT void zor_host_stop(void) {
    record("stop");
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = true;
    g_cv.notify_all();
}

FAKE_EXPORT int32_t zor_host_shutdown(void) {
    std::lock_guard<std::mutex> lock(g_mu);
    // The shell must have joined the worker first.
    g_calls.push_back(g_in_run ? "shutdown:while-running" : "shutdown");
    ++g_shutdown_calls;
    return 0;
}

FAKE_EXPORT void zor_host_state(HostState *st) {
    std::lock_guard<std::mutex> lock(g_mu);
    *st = g_state.s;
}

FAKE_EXPORT int32_t zor_host_decide(uint32_t id, int32_t accept) {
    record("decide:" + std::to_string(id) + ":" + std::to_string(accept));
    std::lock_guard<std::mutex> lock(g_mu);
    return g_decide_result;
}

FAKE_EXPORT int32_t zor_host_options(int32_t control, int32_t clipboard, int32_t monitor, const char *pw) {
    record("options:" + std::to_string(control) + ":" + std::to_string(clipboard) + ":" + std::to_string(monitor) +
           ":" + (pw ? pw : "(null)"));
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_options_result == 1) {
        g_state.f[4] = control;
        g_state.f[5] = clipboard;
        g_state.f[6] = monitor;
        g_password = pw ? pw : "";
    }
    return g_options_result;
}

FAKE_EXPORT void zor_host_password(char *buf, int32_t size) {
    record("password:" + std::to_string(size));
    std::lock_guard<std::mutex> lock(g_mu);
    if (size > 0)
        snprintf(buf, static_cast<size_t>(size), "%s", g_password.c_str());
}

FAKE_EXPORT int32_t zor_host_privacy(void) {
    record("privacy");
    std::unique_lock<std::mutex> lock(g_mu);
    wait_while_held(lock);
    return g_privacy_result;
}

FAKE_EXPORT int32_t zor_host_copy(const char *id) {
    record(std::string("copy:") + (id ? id : "(null)"));
    std::lock_guard<std::mutex> lock(g_mu);
    return g_copy_result;
}

FAKE_EXPORT int32_t zor_host_monitors(char *buf, int32_t size) {
    record("monitors:" + std::to_string(size));
    std::lock_guard<std::mutex> lock(g_mu);
    return snprintf(buf, static_cast<size_t>(size), "%s", g_monitors.c_str());
}

#ifndef FAKE_NO_DIAGNOSTIC
FAKE_EXPORT int32_t zor_host_diagnostic(const char *state, const char *activity) {
    record(std::string("diagnostic:") + (state ? state : "(null)") + "|" + (activity ? activity : "(null)"));
    std::unique_lock<std::mutex> lock(g_mu);
    wait_while_held(lock);
    return g_diag_result;
}
#endif

// ---- controls for the tests ----------------------------------------------

FAKE_EXPORT void fake_reset(void) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.clear();
    g_state = FakeHostState{};
    g_init_result = 0;
    g_init_error.clear();
    g_init_events.clear();
    g_cb = nullptr;
    g_stop = false;
    g_run_blocks = true;
    g_run_outlives_stop = false;
    g_run_ended = false;
    g_decide_result = 1;
    g_options_result = 1;
    g_password.clear();
    g_monitors.clear();
    g_privacy_result = 1;
    g_copy_result = 1;
    g_diag_result = 1;
    g_shutdown_calls = 0;
    g_hold = false;
    g_cv.notify_all();
}

FAKE_EXPORT void fake_set_state(const int32_t *fields) {
    std::lock_guard<std::mutex> lock(g_mu);
    memcpy(g_state.f, fields, sizeof g_state.f);
}

FAKE_EXPORT void fake_set_init(int result, const char *error) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_init_result = result;
    g_init_error = error ? error : "";
}

FAKE_EXPORT void fake_add_init_event(int32_t kind, const char *text) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_init_events.emplace_back(kind, text);
}

// Sends events from a fresh engine thread, as a tunnel thread would.
FAKE_EXPORT void fake_emit_from_thread(int32_t kind, const char *text, int count) {
    fake_event_fn cb;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        cb = g_cb;
    }
    if (!cb)
        return;
    std::string copy = text;
    std::thread t([cb, kind, copy, count] {
        for (int i = 0; i < count; ++i) {
            std::string line = count > 1 ? copy + " " + std::to_string(i) : copy;
            cb(kind, line.c_str());
        }
    });
    t.join();
}

FAKE_EXPORT void fake_emit_raw(int32_t kind, const char *text) {
    fake_event_fn cb;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        cb = g_cb;
    }
    if (cb)
        cb(kind, text);
}

FAKE_EXPORT void fake_set_results(int decide, int options, int privacy, int copy, int diagnostic) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_decide_result = decide;
    g_options_result = options;
    g_privacy_result = privacy;
    g_copy_result = copy;
    g_diag_result = diagnostic;
}

FAKE_EXPORT void fake_set_texts(const char *password, const char *monitors) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_password = password ? password : "";
    g_monitors = monitors ? monitors : "";
}

// Holds (1) or lets go (0) the privacy and diagnostic calls.
FAKE_EXPORT void fake_hold(int hold) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_hold = hold != 0;
    g_cv.notify_all();
}

// How many calls are being held now.
FAKE_EXPORT int fake_held(void) {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_held;
}

// Makes zor_host_run return on its own, as after the loss of the relay.
FAKE_EXPORT void fake_set_run_outlives_stop(int on) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_run_outlives_stop = on != 0;
}

FAKE_EXPORT void fake_end_run(void) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stop = true;
    g_run_ended = true;
    g_cv.notify_all();
}

// The calls so far, one per line.
FAKE_EXPORT int fake_calls(char *buf, int size) {
    std::lock_guard<std::mutex> lock(g_mu);
    std::string all;
    for (auto &c : g_calls)
        all += c + "\n";
    return snprintf(buf, static_cast<size_t>(size), "%s", all.c_str());
}

FAKE_EXPORT void fake_clear_calls(void) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.clear();
}
