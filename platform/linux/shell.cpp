// Opening a web page with xdg-open, started without a shell.
#include "platform/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

extern char **environ;

namespace {

// An opener that is still running after the wait below is the browser itself
// running in the foreground: the page was opened. It is reaped on a later call.
std::mutex g_lingering_lock;
pid_t g_lingering = -1;

void reap_lingering() {
    std::lock_guard<std::mutex> guard(g_lingering_lock);
    if (g_lingering > 0 && waitpid(g_lingering, nullptr, WNOHANG) != 0) g_lingering = -1;
}

const unsigned kWaitMs = 5000;

} // namespace

int plat_open_url(const char *url) {
    if (!url || !url[0]) return -1;
    reap_lingering();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char *argv[] = {const_cast<char *>("xdg-open"), const_cast<char *>(url), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;

    for (unsigned waited = 0; waited < kWaitMs; waited += 20) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
        if (r < 0 && errno != EINTR) return -1;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    std::lock_guard<std::mutex> guard(g_lingering_lock);
    if (g_lingering > 0) waitpid(g_lingering, nullptr, WNOHANG);
    g_lingering = pid;
    return 0;
}
