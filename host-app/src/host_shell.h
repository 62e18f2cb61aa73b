// Start-up, event loop and exit of the host application.
#pragma once

#include "handlers.h"
#include "host_ui_state.h"

#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <memory>

inline constexpr const char *kHostVersion = "1.2.0";

// The configuration path that follows the first "-c" of the arguments (the
// program's own name included), or the empty text.
QString config_path_from_args(const QStringList &args);

class HostShell {
public:
    // Steps up to the start of the poll timer: window, version, event channel,
    // engine binding, monitor choices, state, handlers, timer. Null with the
    // error text on failure.
    static std::unique_ptr<HostShell> start(const QString &config_path, const QString &engine_library,
                                            QString *error);
    ~HostShell();

    // Shows the window and runs the event loop until it is quit; its code.
    int run();
    // The wind-down after the loop: timer, end of session, join, shutdown,
    // release (the library is unloaded with its last holder).
    void finish();

    MainWindow &window() { return *window_; }
    StateRef state() const { return state_; }
    QTimer &timer() { return *timer_; }
    // One poll tick, as the timer runs it.
    void poll_tick();

private:
    HostShell() = default;
    std::unique_ptr<MainWindow> window_;
    StateRef state_;
    std::unique_ptr<QTimer> timer_;
    QThread *ui_thread_ = nullptr;
    bool finished_ = false;
};

// The whole program: command line, start-up, loop, exit; the fatal path
// shows its box and exits the process with code 1.
int host_main(int argc, char **argv);

// The fatal error box (or standard error without a display).
[[noreturn]] void fatal_exit(const QString &error);
