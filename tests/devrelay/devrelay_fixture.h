// Starts a private vexal-devrelay for one test: on a free loopback port,
// plain or TLS with a certificate authority made for the test, and waits
// until it listens. Link the CMake target vexal_devrelay_fixture to get the
// include path, the program's location (VEXAL_DEVRELAY_BIN) and the build
// dependency.
//
//   vexal::test::DevRelay relay(/*tls=*/true, {"--taken", "123456"});
//   ASSERT_TRUE(relay.ok()) << relay.log();
//   vxl_client_cfg cfg = relay.client_cfg();     // server, port, tls, CA, psk
//   relay.write_ini(dir + "/vexal.ini");         // the same as an ini file
#pragma once

#include "process.h"
#include "vxl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#ifndef VEXAL_DEVRELAY_BIN
#error "link the target vexal_devrelay_fixture (it defines VEXAL_DEVRELAY_BIN)"
#endif

namespace vexal::test {

// A certificate authority and a server certificate signed by it, made with
// the openssl command (EC P-256 keys, so it takes a fraction of a second).
struct TestPki {
    bool ok = false;
    std::string dir;
    std::string ca_cert, ca_key;          // the root: give ca_cert as tls_ca_file
    std::string server_cert, server_key;  // for --cert / --key
};

// Writes the PKI into dir (which must exist). san lists the server
// certificate's names in openssl's subjectAltName syntax.
inline TestPki make_test_pki(const std::string &dir,
                             const std::string &san = "IP:127.0.0.1,IP:::1,DNS:localhost",
                             const std::string &common_name = "localhost") {
    TestPki p;
    p.dir = dir;
    p.ca_cert = dir + "/ca.pem";
    p.ca_key = dir + "/ca.key";
    p.server_cert = dir + "/server.pem";
    p.server_key = dir + "/server.key";
    {
        std::ofstream f(dir + "/ca.cnf");
        f << "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3_ca\n"
             "[dn]\nCN = vexal devrelay test CA\n"
             "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n";
    }
    {
        std::ofstream f(dir + "/server.cnf");
        f << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " << common_name << "\n";
    }
    {
        std::ofstream f(dir + "/server.ext");
        f << "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage = serverAuth\nsubjectAltName = "
          << san << "\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    }
    const std::string log = dir + "/openssl.log";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-config", dir + "/ca.cnf", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p.ca_key, "-out", p.ca_cert, "-days", "3650"},
        {"openssl", "req", "-new", "-config", dir + "/server.cnf", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p.server_key, "-out", dir + "/server.csr"},
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", p.ca_cert, "-CAkey", p.ca_key,
         "-CAcreateserial", "-days", "825", "-extfile", dir + "/server.ext", "-out", p.server_cert},
    };
    for (const auto &argv : steps)
        if (run(argv, log) != 0) return p;
    p.ok = true;
    return p;
}

struct DevRelayOptions {
    bool tls = false;
    std::string psk = "devrelay-test-key-5c1f";
    // Further command-line options: "--taken", "123456", "--fail", "bind:4", ...
    std::vector<std::string> args;
    // With tls: use these files instead of making a fresh PKI.
    std::string cert, key, ca_file;
};

class DevRelay {
public:
    DevRelay() : DevRelay(DevRelayOptions()) {}
    explicit DevRelay(bool tls, std::vector<std::string> args = {}) : DevRelay(make_options(tls, std::move(args))) {}
    explicit DevRelay(DevRelayOptions opt) : opt_(std::move(opt)) { start(); }
    ~DevRelay() {
        stop();
        remove_tree(dir_);
    }
    DevRelay(const DevRelay &) = delete;
    DevRelay &operator=(const DevRelay &) = delete;

    // True once the relay listens; log() tells why not.
    bool ok() const { return port_ > 0 && pid_ > 0; }
    int port() const { return port_; }
    bool tls() const { return opt_.tls; }
    const std::string &psk() const { return opt_.psk; }
    // The root certificate to trust (tls_ca_file); empty for plain TCP.
    const std::string &ca_file() const { return ca_file_; }
    // A scratch directory that lives as long as the relay.
    const std::string &dir() const { return dir_; }
    const std::string &log_path() const { return log_path_; }

    // Everything the relay has logged so far.
    std::string log() const {
        std::ifstream f(log_path_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Waits until the log contains text; false after timeout_ms.
    bool wait_for_log(const std::string &text, int timeout_ms = 5000) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (log().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A client configuration that reaches this relay: server 127.0.0.1,
    // port, tls and tls_ca_file, psk; the other fields at their defaults.
    vxl_client_cfg client_cfg() const {
        vxl_client_cfg c;
        memset(&c, 0, sizeof c);
        snprintf(c.server, sizeof c.server, "127.0.0.1");
        c.port = port_;
        c.tls = opt_.tls ? 1 : 0;
        c.abuse_report = 1;
        snprintf(c.tls_ca_file, sizeof c.tls_ca_file, "%s", ca_file_.c_str());
        snprintf(c.psk, sizeof c.psk, "%s", opt_.psk.c_str());
        c.vnc_port = 5900;
        snprintf(c.vnc_addr, sizeof c.vnc_addr, "127.0.0.1");
        c.listen_port = 5901;
        snprintf(c.listen_addr, sizeof c.listen_addr, "127.0.0.1");
        c.vnc_embedded = 1;
        c.vnc_monitor = -1;
        return c;
    }

    // Writes an ini file with server, port, tls, tls_ca_file and psk for
    // this relay, followed by the extra lines ("listen_port = 5999\n").
    bool write_ini(const std::string &path, const std::string &extra = "") const {
        std::ofstream f(path);
        f << "server = 127.0.0.1\nport = " << port_ << "\ntls = " << (opt_.tls ? 1 : 0) << "\n";
        if (!ca_file_.empty()) f << "tls_ca_file = " << ca_file_ << "\n";
        f << "psk = " << opt_.psk << "\n" << extra;
        return static_cast<bool>(f);
    }

    // Stops the relay (SIGTERM, then SIGKILL); safe to call twice.
    void stop() {
        if (pid_ > 0) vexal::test::stop(pid_);
        pid_ = -1;
    }

private:
    static DevRelayOptions make_options(bool tls, std::vector<std::string> args) {
        DevRelayOptions o;
        o.tls = tls;
        o.args = std::move(args);
        return o;
    }

    void start() {
        dir_ = make_temp_dir("devrelay");
        if (dir_.empty()) return;
        log_path_ = dir_ + "/devrelay.log";
        const std::string port_file = dir_ + "/port";
        std::vector<std::string> argv = {VEXAL_DEVRELAY_BIN, "--port", "0", "--port-file", port_file,
                                         "--psk", opt_.psk, "--exit-with-parent"};
        if (opt_.tls) {
            std::string cert = opt_.cert, key = opt_.key;
            ca_file_ = opt_.ca_file;
            if (cert.empty()) {
                TestPki pki = make_test_pki(dir_);
                if (!pki.ok) return;
                cert = pki.server_cert;
                key = pki.server_key;
                ca_file_ = pki.ca_cert;
            }
            argv.insert(argv.end(), {"--cert", cert, "--key", key});
        } else {
            argv.push_back("--plain");
        }
        argv.insert(argv.end(), opt_.args.begin(), opt_.args.end());
        pid_ = spawn(argv, log_path_);
        if (pid_ <= 0) return;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream f(port_file);
            int p = 0;
            if (f >> p && p > 0) {
                port_ = p;
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {   // it exited: bad options
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    DevRelayOptions opt_;
    std::string dir_, log_path_, ca_file_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace vexal::test
