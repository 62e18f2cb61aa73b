// Accepted requests become tunnels: their own relay connection, the data
// channel binding, the VNC server on it, and what the end of a tunnel does.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "platform/clipboard.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <malloc.h>

#include "xvfb.h"
#endif

using namespace engine_test;

namespace {

EventLog &events() {
    return EventLog::instance();
}

// Accepts the tunnel's data connection and answers its BIND; returns the
// connection after BOUND (or after the refusal when bound is false).
std::unique_ptr<RelayConn> accept_data(HostRun &h, const Bytes &request, bool bound = true) {
    std::unique_ptr<RelayConn> data = h.relay.accept();
    if (!data) return nullptr;
    std::string why;
    if (data->accept_greeting(kPsk, &why) != VXL_ROLE_DATA) {
        ADD_FAILURE() << "data channel greeting: " << why;
        return nullptr;
    }
    uint8_t type = 0;
    Bytes p;
    if (data->recv_frame(type, p, 5000) != 0 || type != VXL_MSG_BIND) {
        ADD_FAILURE() << "no BIND";
        return nullptr;
    }
    EXPECT_EQ(p, request) << "BIND carries the request's id and ticket";
    if (bound)
        data->send_frame(VXL_MSG_BOUND, {});
    else
        data->send_frame(VXL_MSG_ERROR, {VXL_ERR_TICKET});
    return data;
}

// Sends a request and accepts it through zor_host_decide, with the clipboard
// exchange blocked unless asked for.
void request_and_accept(HostRun &h, const Bytes &req, const char *password = "", int clipboard = 0) {
    ASSERT_EQ(h.lib->options(1, clipboard, -1, password), 1);
    uint32_t id = (uint32_t)req[0] << 24 | (uint32_t)req[1] << 16 | (uint32_t)req[2] << 8 | req[3];
    ASSERT_TRUE(h.ctl->send_frame(VXL_MSG_TUNNEL_REQUEST, req));
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Conexion " + std::to_string(id) + " pendiente"));
    ASSERT_EQ(h.lib->decide(id, 1), 1);
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Conexion " + std::to_string(id) + " aceptada."));
}

// This process's thread count and memory: the address space from
// /proc/self/status on Linux, the committed private memory on Windows.
struct ProcStatus {
    long threads = 0;
    long vm_kb = 0;
};

ProcStatus proc_status() {
    ProcStatus st;
    st.threads = thread_count();
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&pmc), sizeof pmc))
        st.vm_kb = static_cast<long>(pmc.PrivateUsage / 1024);
#else
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return st;
    char line[256];
    while (fgets(line, sizeof line, f)) sscanf(line, "VmSize: %ld", &st.vm_kb);
    fclose(f);
#endif
    return st;
}

} // namespace

TEST(Tunnel, AcceptedRequestBindsAndServesVnc) {
    HostRun h;
    h.start_registered();
    Bytes req = tunnel_payload(3000, 4);
    request_and_accept(h, req);
    EXPECT_EQ(h.lib->read_state().accepted, 1);
    EXPECT_EQ(h.lib->options(1, 1, -1, ""), 0) << "options are locked after an acceptance";

    std::unique_ptr<RelayConn> data = accept_data(h, req);
    ASSERT_TRUE(data);
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Tunel 3000: sirviendo el VNC embebido de este equipo."));
    EXPECT_TRUE(events().wait_for(HOST_EVENT_STATUS, "Sesion activa"));
    EXPECT_EQ(h.lib->read_state().active_sessions, 1);

    // The RFB server speaks first on the bound data channel.
    char version[13] = {};
    ASSERT_TRUE(data->recv_raw(version, 12, 5000));
    EXPECT_STREQ(version, "RFB 003.008\n");

    // The viewer leaves: the tunnel ends and the status returns.
    events().clear();
    data->close();
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Tunel 3000 cerrado."));
    EXPECT_TRUE(events().wait_for(HOST_EVENT_STATUS, "Listo para recibir asistencia"));
    EXPECT_TRUE(eventually([&] { return h.lib->read_state().active_sessions == 0; }));
    h.finish();
}

TEST(Tunnel, RefusedBindingLogsRejectionThenClosing) {
    HostRun h;
    h.start_registered();
    Bytes req = tunnel_payload(3100, 8);
    request_and_accept(h, req);
    std::unique_ptr<RelayConn> data = accept_data(h, req, false);
    ASSERT_TRUE(data);
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Tunel 3100 cerrado."));
    std::vector<std::string> log = events().texts(HOST_EVENT_LOG);
    auto rejected = std::find(log.begin(), log.end(), "Tunel 3100 rechazado: Ticket de tunel invalido o expirado");
    auto closed = std::find(log.begin(), log.end(), "Tunel 3100 cerrado.");
    ASSERT_NE(rejected, log.end());
    EXPECT_LT(rejected, closed);
    EXPECT_EQ(events().texts(HOST_EVENT_STATUS).back(), "Listo para recibir asistencia");
    h.finish();
}

TEST(Tunnel, AcceptanceFollowedByStopStartsNoDataChannel) {
    HostRun h;
    h.start_registered();
    ASSERT_TRUE(h.ctl->send_frame(VXL_MSG_TUNNEL_REQUEST, tunnel_payload(3200, 1)));
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Conexion 3200 pendiente"));
    ASSERT_EQ(h.lib->decide(3200, 1), 1);
    h.lib->stop();
    ASSERT_TRUE(h.lib->wait_run(3000));
    EXPECT_FALSE(h.relay.accept(300)) << "no data channel after a stop";
    h.finish();
}

TEST(Tunnel, WindowEndKeepsServingAndRefusesNewRequestsUntilTheTunnelEnds) {
    HostRun h;
    h.start_registered();
    Bytes req = tunnel_payload(3300, 2);
    request_and_accept(h, req);
    std::unique_ptr<RelayConn> data = accept_data(h, req);
    ASSERT_TRUE(data);
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Tunel 3300: sirviendo"));

    h.lib->advance_clock(600000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(h.lib->running()) << "the control loop stays while a tunnel runs";
    EXPECT_EQ(h.lib->read_state().availability_seconds, 0);

    Bytes late = tunnel_payload(3301, 6);
    ASSERT_TRUE(h.ctl->send_frame(VXL_MSG_TUNNEL_REQUEST, late));
    Bytes p;
    ASSERT_EQ(h.next(p), VXL_MSG_TUNNEL_REJECT);
    EXPECT_EQ(p, late);

    data->close();
    ASSERT_TRUE(h.lib->wait_run(3000)) << "the run ends with the last tunnel";
    // The last tunnel's end says that the window is over, once, and the run
    // then closes.
    std::vector<std::string> status = events().texts(HOST_EVENT_STATUS);
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(std::count(status.begin(), status.end(), "Disponibilidad finalizada"), 1);
    EXPECT_EQ(status[status.size() - 2], "Disponibilidad finalizada");
    EXPECT_EQ(status.back(), "Desconectado. Cierra y abre la app para volver a conectar.");
    h.finish();
}

TEST(Tunnel, FailedVncAuthenticationIsReportedOnTheControlConnection) {
    HostRun h;
    h.start_registered();
    Bytes req = tunnel_payload(3400, 3);
    request_and_accept(h, req, "secret12");
    std::unique_ptr<RelayConn> data = accept_data(h, req);
    ASSERT_TRUE(data);

    // An RFB 3.8 viewer that answers the challenge wrongly.
    char version[12];
    ASSERT_TRUE(data->recv_raw(version, 12, 5000));
    ASSERT_TRUE(data->send_raw("RFB 003.008\n", 12));
    uint8_t types[2];
    ASSERT_TRUE(data->recv_raw(types, 2, 5000));
    ASSERT_EQ(types[0], 1);
    ASSERT_EQ(types[1], 2);
    uint8_t choice = 2;
    ASSERT_TRUE(data->send_raw(&choice, 1));
    uint8_t challenge[16];
    ASSERT_TRUE(data->recv_raw(challenge, 16, 5000));
    uint8_t wrong[16] = {};
    ASSERT_TRUE(data->send_raw(wrong, 16));

    Bytes p;
    ASSERT_EQ(h.next(p), VXL_MSG_ABUSE_REPORT);
    EXPECT_EQ(p, req);
    EXPECT_TRUE(events().wait_for(HOST_EVENT_LOG, "VncAuth: password incorrecta."));
    for (const std::string &t : events().texts(HOST_EVENT_LOG)) EXPECT_EQ(t.find("secret12"), std::string::npos);
    h.finish();
}

TEST(Tunnel, NoAbuseReportWhenSwitchedOff) {
    HostRun h;
    h.start_registered("123456", "abuse_report = 0\n");
    Bytes req = tunnel_payload(3500, 3);
    request_and_accept(h, req, "pw");
    std::unique_ptr<RelayConn> data = accept_data(h, req);
    ASSERT_TRUE(data);
    char version[12];
    ASSERT_TRUE(data->recv_raw(version, 12, 5000));
    ASSERT_TRUE(data->send_raw("RFB 003.003\n", 12));
    uint8_t type[4];
    ASSERT_TRUE(data->recv_raw(type, 4, 5000));
    uint8_t challenge[16];
    ASSERT_TRUE(data->recv_raw(challenge, 16, 5000));
    uint8_t wrong[16] = {};
    ASSERT_TRUE(data->send_raw(wrong, 16));
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "VncAuth: password incorrecta."));
    Bytes p;
    EXPECT_EQ(h.next(p, 500), 0) << "nothing reaches the relay";
    h.finish();
}

// Tunnels one after another within one window: each finished tunnel thread
// is joined while the control loop runs, so neither the process's threads
// nor its address space (a thread's stack stays mapped until it is joined)
// grow with the number of tunnels.
TEST(Tunnel, FinishedTunnelThreadsAreReapedWhileTheWindowRuns) {
    HostRun h;
    h.start_registered();
    ASSERT_EQ(h.lib->options(1, 0, -1, ""), 1);
#if defined(__GLIBC__)
    // A thread that meets a busy heap under load gets a malloc arena of its
    // own, 64 MB of address space that says nothing about stacks left behind:
    // from here on threads share the arenas there are.
    mallopt(M_ARENA_MAX, 1);
#endif
    const int kTunnels = 30, kWarmUp = 5;
    ProcStatus base;
    for (int i = 0; i < kTunnels; i++) {
        const uint32_t id = 4000 + static_cast<uint32_t>(i);
        const std::string n = std::to_string(id);
        Bytes req = tunnel_payload(id, static_cast<uint8_t>(i));
        ASSERT_TRUE(h.ctl->send_frame(VXL_MSG_TUNNEL_REQUEST, req));
        ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Conexion " + n + " pendiente"));
        ASSERT_EQ(h.lib->decide(id, 1), 1);
        std::unique_ptr<RelayConn> data = accept_data(h, req);
        ASSERT_TRUE(data);
        ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Tunel " + n + ": sirviendo"));
        data->close();
        ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Tunel " + n + " cerrado."));
        ASSERT_TRUE(eventually([&] { return h.lib->read_state().active_sessions == 0; }));
        if (i + 1 == kWarmUp) {
            // Settled once the loop has reaped this tunnel's thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            base = proc_status();
        }
    }
    ProcStatus now;
    // The last thread is reaped within a pass of the loop (100 ms).
    EXPECT_TRUE(eventually([&] {
        now = proc_status();
        return now.threads <= base.threads && now.vm_kb <= base.vm_kb + 16 * 1024;
    }))
        << "threads " << base.threads << " -> " << now.threads << ", address space " << base.vm_kb / 1024
        << " MB -> " << now.vm_kb / 1024 << " MB after " << kTunnels - kWarmUp << " more tunnels";
    EXPECT_TRUE(h.lib->running());
    h.finish();
}

// The clipboard owner thread, started here both by a copy of the ID and by
// the session's clipboard, ends with zor_host_shutdown: the library unloads.
TEST(Tunnel, SessionWithClipboardAndCopiedIdStillUnloads) {
    HostRun h;
    h.start_registered();
    ASSERT_EQ(h.lib->copy("123456"), 1);
    Bytes req = tunnel_payload(3600, 5);
    request_and_accept(h, req, "", 1);
    std::unique_ptr<RelayConn> data = accept_data(h, req);
    ASSERT_TRUE(data);
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Tunel 3600: sirviendo"));
    data->close();
    ASSERT_TRUE(events().wait_for(HOST_EVENT_LOG, "Tunel 3600 cerrado."));
    h.lib->stop();
    ASSERT_TRUE(h.lib->wait_run(3000));
    EXPECT_EQ(h.lib->shutdown(), 0);
    EXPECT_TRUE(h.lib->unload()) << "shutdown ended the clipboard owner thread";
    h.lib.reset();
    char *text = nullptr;
    size_t len = 0;
#ifdef _WIN32
    // The system keeps what was copied: the ID is still there.
    EXPECT_EQ(plat_clipboard_get_text(&text, &len, 64), 1);
    EXPECT_EQ(std::string(text ? text : ""), "123456");
#else
    // Nobody serves the ID any more; an owner thread left running in the
    // unmapped library would crash on this request.
    EXPECT_EQ(plat_clipboard_get_text(&text, &len, 64), 0);
#endif
    free(text);
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
#ifndef _WIN32
    // The VNC server reads the screen: give it a display of its own.
    vexal::test::Xvfb xvfb;
    if (xvfb.ok()) xvfb.make_current();
#endif
    return RUN_ALL_TESTS();
}
