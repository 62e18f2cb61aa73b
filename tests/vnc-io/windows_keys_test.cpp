// Spanish text from a viewer into a Win32 edit control: the Windows engine's
// server (keys_host.exe of the Windows build, under Wine) on an X display of
// its own whose keyboard is Spanish, then US, as Wine reads the layout when
// its X11 driver starts; libvncclient sends the keysyms that real viewers
// send (spanish_typing.h). Run by the Windows half of the test run, which
// names the Windows programs' folder in VEXAL_WIN_BIN_DIR and sets
// WINEPREFIX.
#include <gtest/gtest.h>

#include <rfb/rfbclient.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "process.h"
#include "spanish_typing.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;

std::string win_bin() {
    const char *d = getenv("VEXAL_WIN_BIN_DIR");
    return d ? d : "";
}

// The last line of the file that starts with prefix, without it; "" for none.
std::string last_line(const std::string &path, const std::string &prefix) {
    std::ifstream f(path);
    std::string line, found;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
    }
    return found;
}

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

void quiet_log(const char *, ...) {}

TEST(WindowsKeys, SpanishTextIntoAnEditControlOnSpanishAndUsKeyboards) {
    ASSERT_FALSE(win_bin().empty()) << "VEXAL_WIN_BIN_DIR names no folder of the Windows build";
    ASSERT_TRUE(getenv("WINEPREFIX")) << "run by the Windows half of the test run";
    rfbClientLog = rfbClientErr = quiet_log;
    const std::string dir = vexal::test::make_temp_dir("winkeys");
    for (const char *layout : {"es", "us"}) {
        SCOPED_TRACE(layout);
        vexal::test::Xvfb x(800, 600);
        ASSERT_TRUE(x.ok());
        x.make_current();
        ASSERT_EQ(vexal::test::run({"setxkbmap", layout}), 0);
        const std::string log = dir + "/keys_host-" + layout + ".log";
        pid_t host = vexal::test::spawn({"wine", win_bin() + "/keys_host.exe"}, log);
        ASSERT_GT(host, 0);
        std::string port;
        for (int i = 0; i < 600 && port.empty(); i++) {
            std::this_thread::sleep_for(100ms);
            port = last_line(log, "PORT ");
        }
        ASSERT_FALSE(port.empty()) << "keys_host.exe did not start:\n" << last_line(log, "ERROR ");

        rfbClient *c = rfbGetClient(8, 3, 4);
        free(c->serverHost);
        c->serverHost = strdup("127.0.0.1");
        c->serverPort = std::stoi(port);
        c->appData.encodingsString = "raw";
        int argc = 0;
        ASSERT_TRUE(rfbInitClient(c, &argc, nullptr)) << "no session with keys_host.exe";
        for (const auto &k : vncio::spanish_typing()) SendKeyEvent(c, k.keysym, k.down ? TRUE : FALSE);
        // The viewer keeps reading the pictures while the text arrives.
        std::string text;
        auto end = std::chrono::steady_clock::now() + 20s;
        while (text != vncio::kSpanishText && std::chrono::steady_clock::now() < end) {
            if (WaitForMessage(c, 50000) > 0 && !HandleRFBServerMessage(c)) break;
            text = unhex(last_line(log, "TEXT "));
        }
        close(c->sock);
        c->sock = RFB_INVALID_SOCKET;
        free(c->frameBuffer);
        rfbClientCleanup(c);
        for (int i = 0; i < 100 && last_line(log, "END ").empty(); i++) std::this_thread::sleep_for(100ms);
        // (A viewer that leaves while a picture is on its way ends the
        // session with a failed send: either result will do.)
        EXPECT_FALSE(last_line(log, "END ").empty()) << "the session did not end as the viewer left";
        vexal::test::stop(host, 10000);
        EXPECT_EQ(unhex(last_line(log, "TEXT ")), vncio::kSpanishText);
    }
    vexal::test::remove_tree(dir);
}

} // namespace
