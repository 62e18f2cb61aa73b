// Save-file dialog run as a separate program (zenity, else kdialog), and
// private files written with mode 0600.
#include "platform/save_dialog.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

enum { kNotFound = -2 };

// Runs argv with stdout captured; the exit status, kNotFound when the program
// does not exist, or -1 for other failures.
int run_capture(const std::vector<std::string> &args, std::string &output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc == ENOENT ? kNotFound : -1;
    }
    char buf[1024];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            if (output.size() < 65536) output.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> zenity_args(const char *program, const char *name, const char *filter_name,
                                     const char *pattern) {
    return {program,
            "--file-selection",
            "--save",
            "--confirm-overwrite",
            "--title=Guardar diagnostico",
            std::string("--filename=") + name,
            std::string("--file-filter=") + filter_name + " | " + pattern};
}

std::vector<std::string> kdialog_args(const char *name, const char *filter_name, const char *pattern) {
    char cwd[4096];
    std::string start = name;
    if (getcwd(cwd, sizeof cwd)) start = std::string(cwd) + "/" + name;
    return {"kdialog", "--title", "Guardar diagnostico", "--getsavefilename", start,
            std::string(pattern) + "|" + filter_name};
}

} // namespace

int plat_save_dialog(const char *default_name, const char *filter_name, const char *pattern,
                     const char *default_ext, char *out, size_t size) {
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!default_name) default_name = "";
    if (!filter_name) filter_name = "";
    if (!pattern) pattern = "*";

    std::string output;
    int status = kNotFound;
    const char *custom = getenv("VEXAL_SAVE_DIALOG_CMD");
    if (custom && custom[0]) {
        status = run_capture(zenity_args(custom, default_name, filter_name, pattern), output);
    } else {
        status = run_capture(zenity_args("zenity", default_name, filter_name, pattern), output);
        if (status == kNotFound) {
            output.clear();
            status = run_capture(kdialog_args(default_name, filter_name, pattern), output);
        }
    }
    if (status == 1) return 0;
    if (status != 0) return -1;

    std::string path = output.substr(0, output.find('\n'));
    if (!path.empty() && path.back() == '\r') path.pop_back();
    if (path.empty()) return 0;
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return -1;
    if (default_ext && default_ext[0] && base.find('.') == std::string::npos) {
        path += ".";
        path += default_ext;
    }
    if (path.size() + 1 > size) return -1;
    memcpy(out, path.c_str(), path.size() + 1);
    return 1;
}

int plat_write_private_file(const char *path, const void *data, size_t len) {
    if (!path || !path[0] || (!data && len > 0)) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // A report replacing an older, more open file must not stay readable
    // by others.
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    size_t left = len;
    int ok = 1;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = 0;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0) ok = 0;
    return ok ? 0 : -1;
}
