#include "xvfb.h"

#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace vexal::test {

Xvfb::Xvfb(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd lets the server pick a free display number and tell us.
    pid_ = fork();
    if (pid_ < 0) {
        close(fds[0]);
        close(fds[1]);
        pid_ = -1;
        return;
    }
    if (pid_ == 0) {
        close(fds[0]);
        // The server goes when the test program goes, even after a crash,
        // and keeps none of the test's output pipes open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            close(devnull);
        }
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
               "tcp", "-noreset", "+extension", "RANDR", (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Xvfb writes the number followed by a newline once it is ready.
    while (number.find('\n') == std::string::npos) {
        int r = poll(&p, 1, 15000);
        if (r <= 0) break;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    auto nl = number.find('\n');
    if (nl == std::string::npos || nl == 0) {
        stop(pid_);
        pid_ = -1;
        return;
    }
    display_ = ":" + number.substr(0, nl);
}

Xvfb::~Xvfb() {
    if (pid_ > 0) stop(pid_);
}

void Xvfb::make_current() const {
    if (ok()) setenv("DISPLAY", display_.c_str(), 1);
}

} // namespace vexal::test
