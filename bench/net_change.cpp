// A track change as a phone's link makes it cost: every byte between the
// library and the server waits DELAY_MS each way (tdtest::DelayProxy), so
// that each round trip, each TCP and TLS handshake of a new connection,
// shows in the time to the next track's first PCM. The same file over http
// and over https, so that what a TLS handshake per open costs is the
// difference; and what each open asks of the network, as the server and the
// relay count them.
#include "net_change.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "delay_proxy.h"
#include "http_server.h"
#include "player/player.h"
#include "test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPullBytes = 8192;
constexpr useconds_t kStarvedSleepUs = 10000;

bool open_and_pull(const std::string &url) {
    if (init_audioplayer() != 1) return false;
    if (open_input(url.c_str(), 0) != OPEN_OK) {
        std::fprintf(stderr, "open_input(%s) failed\n", url.c_str());
        close_audioplayer();
        return false;
    }
    std::vector<uint8_t> buf(kPullBytes);
    const auto start = Clock::now();
    for (;;) {
        const int n = tonedeck::pull_pcm(kPullBytes, buf.data(), kPullBytes);
        if (n > 0) return true;
        if (n < 0 || is_download_over() == 1 || Clock::now() - start > std::chrono::seconds(30)) {
            std::fprintf(stderr, "no PCM from %s (%d)\n", url.c_str(), n);
            return false;
        }
        usleep(kStarvedSleepUs);
    }
}

void print_list(const std::string &key, const std::vector<double> &v) {
    std::printf("%s=", key.c_str());
    for (size_t i = 0; i < v.size(); i++) std::printf("%s%.3f", i == 0 ? "" : ",", v[i]);
    std::printf("\n");
}

std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool changes_over(const char *scheme, const std::string &file, int count, int delay_ms) {
    const bool tls = std::string(scheme) == "https";
    std::optional<tdtest::TlsIdentity> identity;
    if (tls) identity = tdtest::test_pki().server;
    tdtest::HttpServer server(dir_of(file), identity);
    if (server.port() <= 0) return false;
    tdtest::DelayProxy proxy(server.port(), std::chrono::milliseconds(delay_ms));
    if (proxy.port() <= 0) return false;
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port()) + "/" + name_of(file);

    // The first open of a process touches FFmpeg's code and tables, and
    // finds no connection to keep: a player has made one long before.
    if (!open_and_pull(url)) return false;
    std::vector<double> total, connections, requests;
    for (int i = 0; i < count; i++) {
        const int connections_before = proxy.connections();
        const size_t requests_before = server.requests().size();
        const auto t0 = Clock::now();
        close_audioplayer();
        if (!open_and_pull(url)) return false;
        total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        connections.push_back(proxy.connections() - connections_before);
        requests.push_back(static_cast<double>(server.requests().size() - requests_before));
    }
    close_audioplayer();
    const std::string key = std::string("net_") + scheme + "_";
    print_list(key + "total_ms", total);
    print_list(key + "connections", connections);
    print_list(key + "requests", requests);
    return true;
}

}  // namespace

int net_change(const char *file, int count, int delay_ms) {
    setenv("TONEDECK_CA_FILE", tdtest::test_pki().authority_file.c_str(), 1);
    for (const char *scheme : {"http", "https"})
        if (!changes_over(scheme, file, count, delay_ms)) return 1;
    return 0;
}
