// A private Xvfb server for one test program, so that tests that change the
// screen layout (xrandr --setmonitor) or own selections do not disturb each
// other when ctest runs them in parallel.
#pragma once

#include <string>
#include <sys/types.h>

namespace vexal::test {

class Xvfb {
public:
    // Starts Xvfb with one screen of width x height at 24 bits and waits
    // until it accepts connections. ok() tells whether that worked.
    Xvfb(int width = 1280, int height = 800);
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    // ":N", the value for DISPLAY.
    const std::string &display() const { return display_; }
    // Sets DISPLAY in this process's environment to this server.
    void make_current() const;

private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace vexal::test
