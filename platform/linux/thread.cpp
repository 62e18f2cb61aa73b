// Threads on pthreads; recursive mutexes; manual-reset events on condition
// variables, with a waiter list so that one thread can wait for several.
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

// ------------------------------------------------------------------ threads

struct plat_thread {
    pthread_t handle;
    plat_thread_fn fn;
    void *arg;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool detached = false;
};

static void *thread_main(void *p) {
    plat_thread *t = static_cast<plat_thread *>(p);
    t->fn(t->arg);
    bool release;
    {
        std::lock_guard<std::mutex> lock(t->m);
        t->done = true;
        release = t->detached;
        t->cv.notify_all();
    }
    // A detached thread owns its record; nobody else touches it any more.
    if (release) delete t;
    return nullptr;
}

plat_thread *plat_thread_start(plat_thread_fn fn, void *arg) {
    if (!fn) return nullptr;
    plat_thread *t = new (std::nothrow) plat_thread;
    if (!t) return nullptr;
    t->fn = fn;
    t->arg = arg;
    if (pthread_create(&t->handle, nullptr, thread_main, t) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

void plat_thread_join(plat_thread *t) {
    if (!t) return;
    pthread_join(t->handle, nullptr);
    delete t;
}

int plat_thread_join_timeout(plat_thread *t, unsigned timeout_ms) {
    if (!t) return 1;
    {
        std::unique_lock<std::mutex> lock(t->m);
        if (timeout_ms == PLAT_WAIT_FOREVER) {
            t->cv.wait(lock, [t] { return t->done; });
        } else if (!t->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [t] { return t->done; })) {
            return 0;
        }
    }
    // The function has returned; the thread is at most a few instructions
    // from its end, so this join does not wait.
    pthread_join(t->handle, nullptr);
    delete t;
    return 1;
}

void plat_thread_detach(plat_thread *t) {
    if (!t) return;
    bool finished;
    {
        std::lock_guard<std::mutex> lock(t->m);
        finished = t->done;
        if (!finished) {
            t->detached = true;
            pthread_detach(t->handle);
        }
    }
    if (finished) {
        pthread_join(t->handle, nullptr);
        delete t;
    }
}

// ------------------------------------------------------------------ mutexes

struct plat_mutex {
    std::recursive_mutex m;
};

plat_mutex *plat_mutex_new(void) {
    return new (std::nothrow) plat_mutex;
}

void plat_mutex_free(plat_mutex *m) {
    delete m;
}

void plat_mutex_lock(plat_mutex *m) {
    m->m.lock();
}

void plat_mutex_unlock(plat_mutex *m) {
    m->m.unlock();
}

// ------------------------------------------------------------------- events

namespace {
// One thread inside plat_event_wait_any; every event it waits for holds a
// pointer to it while the wait lasts.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
};
} // namespace

struct plat_event {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    std::vector<Waiter *> waiters;
};

plat_event *plat_event_new(int initially_set) {
    plat_event *e = new (std::nothrow) plat_event;
    if (e) e->set = initially_set != 0;
    return e;
}

void plat_event_free(plat_event *e) {
    delete e;
}

void plat_event_set(plat_event *e) {
    std::lock_guard<std::mutex> lock(e->m);
    e->set = true;
    e->cv.notify_all();
    for (Waiter *w : e->waiters) {
        std::lock_guard<std::mutex> wl(w->m);
        w->signalled = true;
        w->cv.notify_all();
    }
}

void plat_event_reset(plat_event *e) {
    std::lock_guard<std::mutex> lock(e->m);
    e->set = false;
}

int plat_event_is_set(plat_event *e) {
    std::lock_guard<std::mutex> lock(e->m);
    return e->set ? 1 : 0;
}

int plat_event_wait(plat_event *e, unsigned timeout_ms) {
    std::unique_lock<std::mutex> lock(e->m);
    if (timeout_ms == PLAT_WAIT_FOREVER) {
        e->cv.wait(lock, [e] { return e->set; });
        return 1;
    }
    return e->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [e] { return e->set; })
               ? 1
               : 0;
}

static int first_set(plat_event *const *events, int count) {
    for (int i = 0; i < count; i++) {
        if (plat_event_is_set(events[i])) return i;
    }
    return -1;
}

int plat_event_wait_any(plat_event *const *events, int count, unsigned timeout_ms) {
    if (!events || count <= 0) return -1;
    Waiter w;
    for (int i = 0; i < count; i++) {
        std::lock_guard<std::mutex> lock(events[i]->m);
        events[i]->waiters.push_back(&w);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int result;
    for (;;) {
        // Registered before looking, so a set() from now on marks the waiter.
        result = first_set(events, count);
        if (result >= 0) break;
        std::unique_lock<std::mutex> lock(w.m);
        if (timeout_ms == PLAT_WAIT_FOREVER) {
            w.cv.wait(lock, [&w] { return w.signalled; });
        } else if (!w.cv.wait_until(lock, deadline, [&w] { return w.signalled; })) {
            lock.unlock();
            result = first_set(events, count);
            break;
        }
        // Signalled, but the event may have been reset again: look once more.
        w.signalled = false;
    }
    for (int i = 0; i < count; i++) {
        std::lock_guard<std::mutex> lock(events[i]->m);
        auto &list = events[i]->waiters;
        list.erase(std::remove(list.begin(), list.end(), &w), list.end());
    }
    return result;
}
