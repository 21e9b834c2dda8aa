// Whole runs through an independent SOCKS5 server, Dante's danted, started on loopback with a
// configuration of its own: without a password to a TLS pool verified by the CA store, and with a
// password (checked by danted against a user database of the test's own) to a plain pool. Every
// share is judged valid by the stand-in pool.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "app/session_run.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/standin_pool.h"
#include "support/test_certificates.h"

namespace orvo::qel {
namespace {

using namespace std::chrono_literals;
using test_support::BackgroundProcess;
using test_support::SessionRun;
using test_support::StandinPool;
using test_support::TempDir;

constexpr char DANTED[] = "/usr/sbin/danted";
constexpr char USER[] = "miner";
constexpr char PASSWORD[] = "p@ss:w%rd";  // every character the URL must escape

// danted on 127.0.0.1, with username/password authentication when `password`. Dante checks
// passwords against the system's user database; the test's own user lives in copies of
// /etc/passwd and /etc/shadow mounted over the real ones in a mount namespace of danted's own.
class Dante {
  public:
    explicit Dante(bool password) {
        const int fd = test_support::bound_loopback_socket(port_);  // a free port, let go
        if (fd >= 0) close(fd);
        test_support::write_file(
            dir_.file("danted.conf"),
            "logoutput: stdout\n"
            "internal: 127.0.0.1 port = " +
                std::to_string(port_) +
                "\n"
                "external: 127.0.0.1\n"
                "clientmethod: none\n"
                "socksmethod: " +
                (password ? "username" : "none") +
                "\n"
                "user.privileged: root\n"
                "user.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
        std::string command = std::string("exec ") + DANTED + " -f " + dir_.file("danted.conf");
        if (password) {
            const auto hash =
                test_support::run_process({"/usr/bin/openssl", "passwd", "-6", PASSWORD});
            std::string line = hash.out.substr(0, hash.out.find('\n'));
            test_support::write_file(dir_.file("passwd"),
                                     test_support::read_file("/etc/passwd") + USER +
                                         ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n");
            test_support::write_file(dir_.file("shadow"), test_support::read_file("/etc/shadow") +
                                                              USER + ":" + line +
                                                              ":19000:0:99999:7:::\n");
            command = "mount --bind " + dir_.file("passwd") + " /etc/passwd && mount --bind " +
                      dir_.file("shadow") + " /etc/shadow && " + command;
            process_.emplace(std::vector<std::string>{"/usr/bin/unshare", "--mount", "--",
                                                      "/bin/sh", "-c", command});
        } else {
            process_.emplace(std::vector<std::string>{"/bin/sh", "-c", command});
        }
        up_ = process_->wait_for_output(" running", 10s);
    }
    ~Dante() {
        process_->send_signal(SIGTERM);
        process_->wait(5s);
    }
    bool up() const { return up_; }
    std::string output() const { return process_->stdout_text() + process_->stderr_text(); }
    uint16_t port() const { return port_; }

  private:
    TempDir dir_;
    uint16_t port_ = 0;
    std::optional<BackgroundProcess> process_;
    bool up_ = false;
};

TEST(ProxyEndToEnd, SharesAreValidThroughDanteWithAndWithoutPassword) {
    if (access(DANTED, X_OK) != 0) GTEST_SKIP() << DANTED << " is not installed (dante-server)";
    test_support::TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.problem();
    for (const bool password : {false, true}) {
        SCOPED_TRACE(password ? "password, plain pool, socks5" : "TLS pool, socks5h");
        if (password && geteuid() != 0) {
            GTEST_SKIP() << "danted's password check needs a mount namespace (root)";
        }
        Dante dante(password);
        ASSERT_TRUE(dante.up()) << dante.output();
        std::vector<std::string> switches{"--difficulty", "40", "--job-interval", "4"};
        if (!password) switches.insert(switches.end(), {"--tls", certs.good(), certs.key()});
        StandinPool pool(switches);
        ASSERT_NE(pool.port(), 0);
        RunConfig config = test_support::mining_config({pool.endpoint()}, 2);
        if (!password) {
            // Verified by the CA store, and by the pool's address, not the proxy's.
            config.pools.front().tls = true;
        }
        const std::string url =
            password ? "socks5://miner:p%40ss%3Aw%25rd@127.0.0.1:" + std::to_string(dante.port())
                     : "socks5h://127.0.0.1:" + std::to_string(dante.port());
        config.proxy = parse_proxy_url(url);
        ASSERT_TRUE(config.proxy);
        // The test CA as the CA store: the chain and the address are checked.
        setenv("SSL_CERT_FILE", certs.ca().c_str(), 1);
        SessionRun run(config, test_support::real_engine());
        const bool accepted = run.wait_for_output(" share accepted (", 30s);
        EXPECT_EQ(run.stop(), 0);
        unsetenv("SSL_CERT_FILE");
        ASSERT_TRUE(accepted) << run.output() << dante.output();
        // The pool was reached through the proxy, not beside it.
        EXPECT_NE(dante.output().find("127.0.0.1." + std::to_string(pool.port())),
                  std::string::npos)
            << dante.output();
        EXPECT_EQ(run.output().find("p@ss"), std::string::npos);
        EXPECT_EQ(run.output().find("p%40ss"), std::string::npos);
        const std::string counts = pool.judgement();
        EXPECT_TRUE(std::regex_match(counts, std::regex("valid [1-9][0-9]* invalid 0 duplicate 0")))
            << counts;
    }
}

}  // namespace
}  // namespace orvo::qel
