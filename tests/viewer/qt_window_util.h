// What the tests of the connector's Qt window share: waiting while the
// window's events run, and a configuration for a plain relay on loopback.
#pragma once

#include "scripted_relay.h"

#include <QApplication>

#include <chrono>
#include <fstream>
#include <string>

namespace vexal::test {

// Runs the event loop until f() holds or the time is up; f()'s last value.
template <typename F> bool wait_events(F f, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (f()) return true;
    }
    return f();
}

// Writes dir/name: the relay on 127.0.0.1 at port_text without TLS, the
// key, and a free local port for the listener; the path.
inline std::string write_window_ini(const std::string &dir, const std::string &name, const std::string &port_text,
                                    const std::string &psk) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "server = 127.0.0.1\nport = " << port_text << "\ntls = 0\npsk = " << psk
                        << "\nlisten_port = " << free_port() << "\n";
    return path;
}

} // namespace vexal::test
