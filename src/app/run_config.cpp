#include "app/run_config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/console.h"
#include "base/exit_code.h"
#include "miner/temperature_guard.h"

namespace orvo::qel {
namespace {

// Base-10 like strtol: leading blanks and a sign accepted, stops at the first non-digit, no
// digits gives 0. Values beyond 32 bits saturate instead of wrapping into a different number.
int32_t read_int32(const char* text) {
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

enum class Field {
    pool,
    address,
    worker,
    threads,
    intensity,
    stats_file,
    engine,
    stores,
    cpus,
    verify,
    bench,
    http,
    http_token,
    tls_fingerprint,
    proxy,
    max_temp
};

struct ValueOption {
    const char* name;
    const char* long_name;  // named in the "missing value" message
    Field field;
};

constexpr ValueOption VALUE_OPTIONS[] = {
    {"-o", "--pool", Field::pool},
    {"--pool", "--pool", Field::pool},
    {"-u", "--user", Field::address},
    {"--user", "--user", Field::address},
    {"--address", "--user", Field::address},
    {"-w", "--worker", Field::worker},
    {"--worker", "--worker", Field::worker},
    {"-t", "--threads", Field::threads},
    {"--threads", "--threads", Field::threads},
    {"--intensity", "--intensity", Field::intensity},
    {"--stats-file", "--stats-file", Field::stats_file},
    {"--engine", "--engine", Field::engine},
    {"--stores", "--stores", Field::stores},
    {"--cpus", "--cpus", Field::cpus},
    {"--verify", "--verify", Field::verify},
    {"--bench", "--bench", Field::bench},
    {"--http", "--http", Field::http},
    {"--http-token", "--http-token", Field::http_token},
    {"--tls-fingerprint", "--tls-fingerprint", Field::tls_fingerprint},
    {"--proxy", "--proxy", Field::proxy},
    {"--max-temp", "--max-temp", Field::max_temp},
};

// Values that are secrets (a proxy URL may hold a password, a token unlocks the API): no
// message repeats them.
bool holds_secret(Field field) {
    return field == Field::proxy || field == Field::http_token;
}

// The argument as an "unknown option" message may show it: a secret option written with '='
// ("--proxy=socks5://user:password@host") keeps its name and loses its value, and a stray URL
// loses the credentials before its '@' ("socks5://(not shown)@host").
std::string shown_unknown_argument(const char* arg) {
    const std::string text = arg;
    if (const size_t equals = text.find('='); arg[0] == '-' && equals != std::string::npos) {
        const std::string name = text.substr(0, equals);
        for (const auto& option : VALUE_OPTIONS) {
            if (name == option.name && holds_secret(option.field)) return name + "=(not shown)";
        }
    }
    const size_t scheme_end = text.find("://");
    const size_t at = text.rfind('@');
    if (scheme_end != std::string::npos && at != std::string::npos && at > scheme_end) {
        return text.substr(0, scheme_end + 3) + "(not shown)" + text.substr(at);
    }
    return text;
}

// Stores the value. When it is not acceptable, returns why (a pool, an intensity, a fingerprint
// or an HTTP address).
std::optional<std::string> apply(RunConfig& config, Field field, const char* value,
                                 bool& pool_given) {
    switch (field) {
        case Field::pool: {
            std::string error;
            std::optional<PoolEndpoint> endpoint = split_pool_endpoint(value, &error);
            if (!endpoint) return error;
            // The first -o replaces the built-in pool; later ones are backups.
            if (!pool_given) config.pools.clear();
            pool_given = true;
            config.pools.push_back(std::move(*endpoint));
            break;
        }
        case Field::address:
            config.address = value;
            break;
        case Field::worker:
            config.worker = value;
            break;
        case Field::threads:
            config.threads = read_int32(value);
            break;
        case Field::intensity: {
            // One digit, 1 to MAX_INTENSITY: a typo must not quietly mean something else.
            const bool digit = value[0] >= '1' && value[0] <= '0' + MAX_INTENSITY && value[1] == 0;
            if (!digit) return "a number from 1 to " + std::to_string(MAX_INTENSITY);
            config.intensity = value[0] - '0';
            break;
        }
        case Field::stats_file:
            config.stats_file = value;
            break;
        case Field::engine:
            config.engine = engine_named(value);
            break;
        case Field::stores:
            config.stores =
                std::strcmp(value, "nt") == 0 ? StoreMode::non_temporal : StoreMode::ordinary;
            break;
        case Field::cpus:
            config.cpus = value;
            break;
        case Field::verify:
            config.verify_file = value;
            break;
        case Field::bench:
            config.bench_seconds = read_int32(value);
            break;
        case Field::http:
            config.http = parse_http_listen(value);
            if (!config.http) return "expected [host:]port, port 0 to 65535";
            break;
        case Field::http_token:
            config.http_token = value;
            break;
        case Field::max_temp: {
            // Whole degrees in a sane range: "9O" or "900" must not quietly mean no guard.
            const int32_t c = read_int32(value);
            if (std::to_string(c) != value || c < MAX_TEMP_LOWEST_C || c > MAX_TEMP_HIGHEST_C) {
                return "a whole number of \u00b0C from " + std::to_string(MAX_TEMP_LOWEST_C) +
                       " to " + std::to_string(MAX_TEMP_HIGHEST_C);
            }
            config.max_temp_c = c;
            break;
        }
        case Field::tls_fingerprint: {
            // It pins the pool of the -o before it, which must be a TLS pool: a pin on a plain
            // pool would promise a protection that the connection does not have.
            if (!pool_given || !config.pools.back().tls) {
                return "it pins the TLS pool (stratum+ssl://) of the -o just before it";
            }
            config.pools.back().pin = parse_fingerprint(value);
            if (!config.pools.back().pin) {
                return "expected the certificate's SHA-256 as 64 hex digits";
            }
            break;
        }
        case Field::proxy: {
            std::string error;
            config.proxy = parse_proxy_url(value, &error);
            if (!config.proxy) return error;
            break;
        }
    }
    return std::nullopt;
}

// Reads a port of 0-65535 written as plain decimal digits.
std::optional<uint16_t> read_port(const std::string& digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

}  // namespace

void print_usage(const char* program) {
    const std::string intensity = std::to_string(MAX_INTENSITY);
    write_console_text(
        std::string("usage: ") + program + " -u <QEL address> [options]\n" +
        "  -o, --pool <host:port>   pool (default: OrvoPool QEL " + DEFAULT_POOL_HOST + ":" +
        std::to_string(DEFAULT_POOL_PORT) + ")\n" +
        "  -u, --user <address>     your QEL payout address (qel1...)\n"
        "  -w, --worker <name>      worker name (default: hostname)\n"
        "  -t, --threads <n>        mining threads (default: one per CPU thread)\n"
        "      --intensity <1-" +
        intensity +
        ">    hashes in flight per thread, each in its own 8 MiB\n"
        "                           (default: measured at start-up)\n"
        "      --stats-file <f>     write JSON stats every 10 s (HiveOS reads this file)\n"
        "      --no-color           uncolored output\n"
        "      --engine <avx512|avx2>  force an engine (default: best for this CPU)\n"
        "      --bench <seconds>    offline benchmark\n"
        "      --tls-fingerprint <sha256>  trust the TLS pool (stratum+ssl://) of the -o before "
        "it by this certificate\n"
        "      --proxy <url>        reach the pools through a SOCKS5 proxy: "
        "socks5://[user:password@]host:port\n"
        "                           (socks5h://... lets the proxy resolve the pool's name)\n"
        "      --max-temp <°C>      pause hashing at this CPU temperature, resume 5 °C below\n");
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine result;
    const char* program = argc > 0 ? argv[0] : "mintrakel";
    bool pool_given = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            print_usage(program);
            result.exit_code = EXIT_OK;
            return result;
        }
        if (std::strcmp(arg, "--no-color") == 0) {
            result.config.color = false;
            continue;
        }
        const ValueOption* option = nullptr;
        for (const auto& candidate : VALUE_OPTIONS) {
            if (std::strcmp(arg, candidate.name) == 0) option = &candidate;
        }
        if (option == nullptr) {
            write_console_error("unknown option " + shown_unknown_argument(arg) +
                                " (see --help)\n");
            result.exit_code = EXIT_USAGE;
            return result;
        }
        if (i + 1 >= argc) {
            write_console_error(std::string("missing value for ") + option->long_name + "\n");
            result.exit_code = EXIT_USAGE;
            return result;
        }
        const char* value = argv[++i];
        if (auto error = apply(result.config, option->field, value, pool_given)) {
            const char* shown = holds_secret(option->field) ? "(not shown)" : value;
            write_console_error(std::string("bad ") + option->long_name + " value " + shown + ": " +
                                *error + "\n");
            result.exit_code = EXIT_USAGE;
            return result;
        }
    }
    // An endpoint reachable from other machines shows the rig's state to anyone who can reach
    // it; it needs a token.
    const auto& http = result.config.http;
    if (http && !is_loopback_host(http->host) && result.config.http_token.empty()) {
        write_console_error("--http on " + http->host +
                            " needs --http-token: the address is not loopback\n");
        result.exit_code = EXIT_USAGE;
    }
    return result;
}

std::optional<HttpListen> parse_http_listen(const std::string& text) {
    HttpListen listen;
    std::string port_text = text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        listen.host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        listen.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    const std::optional<uint16_t> port = read_port(port_text);
    if (!port || listen.host.empty()) return std::nullopt;
    listen.port = *port;
    return listen;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<PoolEndpoint> split_pool_endpoint(const std::string& text, std::string* error) {
    std::string pool = text;
    bool tls = false;
    if (const size_t scheme_end = text.find("://"); scheme_end != std::string::npos) {
        const std::string scheme = text.substr(0, scheme_end);
        if (scheme == "stratum+ssl" || scheme == "stratum+tls") {
            tls = true;
        } else if (scheme != "stratum+tcp") {
            if (error != nullptr) {
                *error = "unknown scheme " + scheme +
                         "://: use stratum+tcp://, stratum+ssl:// or stratum+tls://";
            }
            return std::nullopt;
        }
        pool = text.substr(scheme_end + 3);
    }
    // No host name or address holds these: "stratum+tcp:/h:1" is a scheme gone wrong, not a
    // host to look up.
    if (pool.find_first_of("/+@?# ") != std::string::npos) {
        if (error != nullptr) {
            *error = "not a pool address: write [stratum+tcp:// or stratum+ssl://]host:port";
        }
        return std::nullopt;
    }
    std::string host = pool;
    std::string digits;
    bool has_port = false;
    if (!pool.empty() && pool.front() == '[') {
        // An IPv6 address in brackets, the brackets no part of it.
        const size_t close = pool.find(']');
        const bool tail_ok =
            close != std::string::npos && (close + 1 == pool.size() || pool[close + 1] == ':');
        if (!tail_ok || close == 1) {
            if (error != nullptr) *error = "expected [IPv6 address]:port";
            return std::nullopt;
        }
        host = pool.substr(1, close - 1);
        has_port = close + 1 < pool.size();
        if (has_port) digits = pool.substr(close + 2);
    } else if (const size_t colon = pool.rfind(':'); colon != std::string::npos) {
        host = pool.substr(0, colon);
        digits = pool.substr(colon + 1);
        has_port = true;
    }
    if (error != nullptr) *error = "the port must be a number from 1 to 65535";
    if (!has_port) return PoolEndpoint{host, FALLBACK_POOL_PORT, tls};
    if (digits.empty()) return std::nullopt;
    uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;  // checked per digit: cannot overflow
    }
    if (port == 0) return std::nullopt;
    return PoolEndpoint{host, static_cast<uint16_t>(port), tls};
}

std::string default_worker_name() {
    char buf[64] = {};
    std::memcpy(buf, "rig", 3);
    gethostname(buf, 63);
    return buf;
}

}  // namespace orvo::qel
