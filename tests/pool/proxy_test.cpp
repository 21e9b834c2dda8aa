// The pool client through a SOCKS5 proxy: the proxy URL, and a loopback peer that plays the
// proxy byte by byte, misbehaving in every way the client must tell apart. A real proxy
// (Dante) carries whole runs in tests/app/proxy_e2e_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pool/pool.h"
#include "pool/proxy.h"
#include "pool/socket_connector.h"
#include "pool_test_util.h"

namespace orvo::qel {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::LoopbackPeer;
using test_support::Recorder;

TEST(Proxy, UrlFormsAndTheirTextWithoutThePassword) {
    const struct {
        const char* url;
        const char* text;  // nullptr: refused
        const char* user = "";
        const char* password = "";
    } cases[] = {
        {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
        {"socks5h://proxy.example", "socks5h://proxy.example:1080"},
        {"socks5://[::1]:9050/", "socks5://[::1]:9050"},
        {"socks5://u:secret@h:1", "socks5://u@h:1", "u", "secret"},
        {"socks5h://us%3Aer:p%40ss%3a%25@h:1", "socks5h://us%3Aer@h:1", "us:er", "p@ss:%"},
        {"socks5://a@b:c@h:1", "socks5://a%40b@h:1", "a@b", "c"},  // the last '@' ends them
        {"socks5://u@h:1", "socks5://u@h:1", "u", ""},
        {"socks4://h:1", nullptr},
        {"http://h:1", nullptr},
        {"h:1080", nullptr},
        {"socks5://", nullptr},
        {"socks5://h:0", nullptr},
        {"socks5://h:65536", nullptr},
        {"socks5://h:", nullptr},
        {"socks5://::1:1080", nullptr},
        {"socks5://[::1", nullptr},
        {"socks5://:pw@h:1", nullptr},
        {"socks5://u:p%4@h:1", nullptr},
        {"socks5://u:p%zz@h:1", nullptr},
    };
    for (const auto& c : cases) {
        std::string error;
        const std::optional<ProxyConfig> proxy = parse_proxy_url(c.url, &error);
        ASSERT_EQ(proxy.has_value(), c.text != nullptr) << c.url;
        if (!proxy) {
            EXPECT_FALSE(error.empty()) << c.url;
            EXPECT_EQ(error.find("p%"), std::string::npos) << c.url;  // the password not repeated
            continue;
        }
        EXPECT_EQ(proxy->text(), c.text) << c.url;
        EXPECT_EQ(proxy->user, c.user) << c.url;
        EXPECT_EQ(proxy->password, c.password) << c.url;
    }
}

// The system's resolver, with one pool name of its own (for the proxy that must be handed an
// address) and one that resolves nowhere.
int pool_example_resolve(const char* host, const char* service, const addrinfo* hints,
                         addrinfo** out) {
    const std::string name = host;
    if (name == "nowhere.invalid") return EAI_NONAME;
    return getaddrinfo(name == "pool.example" ? "192.0.2.7" : host, service, hints, out);
}

const std::string JOB = R"({"id":1,"result":{"job_id":"j1","header_base":")" +
                        std::string(224, 'b') + R"(","target":")" + std::string(64, 'f') +
                        R"(","height":7}})"
                        "\n";
const std::string GREETING(std::string("\x05\x01\x00", 3));
const std::string GREETING_WITH_PASSWORD("\x05\x02\x00\x02", 4);
const std::string NO_AUTH("\x05\x00", 2);
// CONNECT 192.0.2.1:3333 (the pool of most rows) and a reply bound to 0.0.0.0:0.
const std::string REQUEST_V4("\x05\x01\x00\x01\xc0\x00\x02\x01\x0d\x05", 10);
const std::string BOUND_V4("\x00\x00\x00\x00\x00\x00", 6);

std::string reply(unsigned char code) {
    return std::string("\x05", 1) + static_cast<char>(code) + std::string("\x00\x01", 2) + BOUND_V4;
}

// Every way a proxy can fail is one red line naming the proxy, the pool and the cause, and a
// failed attempt of that pool; the ways it succeeds hand the pool's stream over whole, even when
// the pool's first bytes come in the same packet as the proxy's reply.
TEST(Proxy, EachHostileProxyIsOneRedLineAndAFailedAttempt) {
    const struct Case {
        const char* name;
        std::string url;  // "P": the proxy's port
        std::string pool_host;
        std::string greeting;  // what the client must open with; empty: it must not get this far
        std::string method;    // the proxy's choice; empty: it stalls
        std::string auth;      // the RFC 1929 request expected, answered by auth_verdict
        std::string auth_verdict;
        std::string request;  // the CONNECT expected, answered by `answer`
        std::string answer;
        std::string expected;  // the red line, after "red: proxy <url> for pool <host>:3333: "
                               // (or "connected to ...")
        bool ipv6 = false;
    } cases[] = {
        {"stall after the greeting", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, "", "", "", "",
         "", "the proxy did not answer within 1 s"},
        {"garbage", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, "HTTP/1.1 400 Bad Request\r\n",
         "", "", "", "", "the proxy does not answer in SOCKS5"},
        {"no acceptable method", "socks5://127.0.0.1:P", "192.0.2.1", GREETING,
         std::string("\x05\xff", 2), "", "", "", "",
         "the proxy wants an authentication (a user name and password in the --proxy URL?)"},
        {"a method not offered", "socks5://127.0.0.1:P", "192.0.2.1", GREETING,
         std::string("\x05\x02", 2), "", "", "", "",
         "the proxy chose an authentication method that was not offered (2)"},
        {"password refused, sent percent-decoded", "socks5://us%3Aer:p%40ss@127.0.0.1:P",
         "192.0.2.1", GREETING_WITH_PASSWORD, std::string("\x05\x02", 2),
         std::string("\x01\x05us:er\x04p@ss", 12), std::string("\x01\x01", 2), "", "",
         "the proxy refused the user name and password"},
        {"general failure", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "", "",
         REQUEST_V4, reply(1),
         "the proxy could not connect: general SOCKS server failure (reply 1)"},
        {"not allowed", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "", "", REQUEST_V4,
         reply(2),
         "the proxy could not connect: connection not allowed by the proxy's rules (reply 2)"},
        {"network unreachable", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "", "",
         REQUEST_V4, reply(3), "the proxy could not connect: network unreachable (reply 3)"},
        {"host unreachable", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "", "",
         REQUEST_V4, reply(4), "the proxy could not connect: host unreachable (reply 4)"},
        {"connection refused", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "", "",
         REQUEST_V4, reply(5), "the proxy could not connect: connection refused (reply 5)"},
        {"TTL expired", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "", "", REQUEST_V4,
         reply(6), "the proxy could not connect: TTL expired (reply 6)"},
        {"command not supported", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "", "",
         REQUEST_V4, reply(7), "the proxy could not connect: command not supported (reply 7)"},
        {"address type not supported", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "",
         "", REQUEST_V4, reply(8),
         "the proxy could not connect: address type not supported (reply 8)"},
        {"unassigned reply", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "", "",
         REQUEST_V4, reply(42), "the proxy could not connect: unknown reply (reply 42)"},
        {"closes mid-reply", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "", "",
         REQUEST_V4, std::string("\x05\x00\x00\x01\x7f", 5),
         "the proxy closed the connection before its reply was complete"},
        {"unknown bound address type", "socks5://127.0.0.1:P", "192.0.2.1", GREETING, NO_AUTH, "",
         "", REQUEST_V4, std::string("\x05\x00\x00\x07", 4) + BOUND_V4 + JOB,
         "the proxy's reply names an unknown address type (7)"},
        {"pool name that does not resolve here", "socks5://127.0.0.1:P", "nowhere.invalid", "", "",
         "", "", "", "",
         "the pool's name does not resolve here (with socks5h:// the proxy resolves it)"},
        {"socks5: the address resolved here; bound to a domain, job right behind",
         "socks5://127.0.0.1:P", "pool.example", GREETING, NO_AUTH, "", "",
         std::string("\x05\x01\x00\x01\xc0\x00\x02\x07\x0d\x05", 10),
         std::string("\x05\x00\x00\x03\x0dproxy.example\x04\x38", 20) + JOB,
         "connected to pool.example:3333"},
        {"socks5h over IPv6: the name to the proxy; bound to IPv6, job right behind",
         "socks5h://[::1]:P", "pool.example", GREETING, NO_AUTH, "", "",
         std::string("\x05\x01\x00\x03\x0cpool.example\x0d\x05", 19),
         std::string("\x05\x00\x00\x04", 4) + std::string(15, '\0') + "\x01\x04\x38" + JOB,
         "connected to pool.example:3333", true},
    };
    PoolTiming timing;
    timing.delay_unit = 5ms;
    timing.connect_timeout = 1000ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer proxy_peer(c.ipv6 ? LoopbackPeer::Family::ipv6 : LoopbackPeer::Family::ipv4);
        if (proxy_peer.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
        const size_t port_at = c.url.find(":P");
        std::string url = c.url.substr(0, port_at + 1);
        url += std::to_string(proxy_peer.port());
        const std::optional<ProxyConfig> proxy = parse_proxy_url(url);
        ASSERT_TRUE(proxy);
        const bool connects = c.expected.rfind("connected to ", 0) == 0;
        const std::string expected = connects ? c.expected
                                              : "red: proxy " + proxy->text() + " for pool " +
                                                    c.pool_host + ":3333: " + c.expected;

        Recorder rec;
        Pool pool(rec.lines(), rec.verdicts(), timing,
                  std::make_unique<SocketConnector>(timing, pool_example_resolve, "", proxy));
        Pool::Config config = test_support::loopback_config(3333);
        config.host = c.pool_host;
        config.proxy = proxy;
        pool.start(config);
        ASSERT_TRUE(proxy_peer.accept_client());
        std::string got;
        if (!c.greeting.empty()) {
            ASSERT_TRUE(proxy_peer.read_bytes(got, c.greeting.size()));
            EXPECT_EQ(got, c.greeting);
        }
        if (!c.method.empty()) {
            ASSERT_TRUE(proxy_peer.send(c.method));
        }
        if (!c.auth.empty()) {
            ASSERT_TRUE(proxy_peer.read_bytes(got, c.auth.size()));
            EXPECT_EQ(got, c.auth);
            ASSERT_TRUE(proxy_peer.send(c.auth_verdict));
        }
        if (!c.request.empty()) {
            ASSERT_TRUE(proxy_peer.read_bytes(got, c.request.size()));
            EXPECT_EQ(got, c.request);
            ASSERT_TRUE(proxy_peer.send(c.answer));
            if (!connects) proxy_peer.close_client();
        }

        ASSERT_TRUE(eventually([&] { return rec.count_prefix(expected) >= 1; }, 5s))
            << testing::PrintToString(rec.logs());
        if (connects) {
            // The pool's bytes that came with the reply are its answer to the login.
            EXPECT_TRUE(eventually([&] { return rec.count("logged in") == 1; }));
            std::string login;
            EXPECT_TRUE(proxy_peer.read_line(login));
            EXPECT_EQ(login.rfind(R"({"id":1,"method":"login")", 0), 0u) << login;
            EXPECT_EQ(pool.status().proxy, proxy->text());
        } else {
            EXPECT_TRUE(eventually([&] {
                const auto logs = rec.logs();
                const auto red = std::find_if(logs.begin(), logs.end(), [&](const auto& l) {
                    return l.rfind(expected, 0) == 0;
                });
                return red + 1 < logs.end() && (red + 1)->rfind("cannot reach ", 0) == 0;
            })) << testing::PrintToString(rec.logs());
        }
        const auto t0 = std::chrono::steady_clock::now();
        pool.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        if (!proxy->password.empty()) {
            for (const std::string& line : rec.logs()) {
                EXPECT_EQ(line.find(proxy->password), std::string::npos) << line;
            }
        }
    }
}

}  // namespace
}  // namespace orvo::qel
