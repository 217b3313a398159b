// A track change and a seek past the download frontier as a phone's link
// makes them cost: every byte between the library and the server waits
// DELAY_MS each way (tdtest::DelayProxy), so that each round trip, each TCP
// and TLS handshake of a new connection, shows in the time to the first PCM.
// The same file over http and over https, so that what a TLS handshake
// costs is the difference; and what each asks of the network, as the server
// and the relay count them.
#include "net_change.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "delay_proxy.h"
#include "http_server.h"
#include "net_link.h"
#include "net_prepared.h"
#ifdef TONEDECK_BENCH_NGINX
#include "nginx_server.h"
#endif
#include "player/player.h"
#include "test_pki.h"

namespace netbench {

namespace {
constexpr auto kFirstPcmTimeout = std::chrono::seconds(30);
}  // namespace

std::chrono::milliseconds play_before_change(int delay_ms) { return std::chrono::milliseconds(500 + 6 * delay_ms); }

bool pull_first_pcm(const std::string &what, useconds_t sleep_us, bool over_ends, int *empty) {
    std::vector<uint8_t> buf(kPullBytes);
    const auto start = Clock::now();
    for (;;) {
        const int n = tonedeck::pull_pcm(kPullBytes, buf.data(), kPullBytes);
        if (n > 0) return true;
        if (n < 0 || (over_ends && is_download_over() == 1) || Clock::now() - start > kFirstPcmTimeout) {
            std::fprintf(stderr, "no PCM from %s (%d)\n", what.c_str(), n);
            return false;
        }
        if (empty != nullptr) ++*empty;
        usleep(sleep_us);
    }
}

bool open_and_pull(const std::string &url, int *empty) {
    if (init_audioplayer() != 1) return false;
    if (open_input(url.c_str(), 0) != OPEN_OK) {
        std::fprintf(stderr, "open_input(%s) failed\n", url.c_str());
        close_audioplayer();
        return false;
    }
    return pull_first_pcm(url, kStarvedSleepUs, true, empty);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void print_list(const std::string &key, const std::vector<double> &v) {
    std::printf("%s=", key.c_str());
    for (size_t i = 0; i < v.size(); i++) std::printf("%s%.3f", i == 0 ? "" : ",", v[i]);
    std::printf("\n");
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A look at the file's end, for a tag or an index, is no download.
int64_t frontier_of(const std::vector<tdtest::Request> &all, size_t from) {
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (size_t i = from; i < all.size(); i++)
        if (all[i].body_offset >= 0) spans.emplace_back(all[i].body_offset, all[i].body_offset + all[i].body_bytes);
    std::sort(spans.begin(), spans.end());
    int64_t end = 0;
    for (const auto &[first, last] : spans) {
        if (first > end) break;
        end = std::max(end, last);
    }
    return end;
}

}  // namespace netbench

namespace {

using namespace netbench;

// After a seek the pulls come closer, so that the time to the target's
// first PCM is not rounded up to a player's retry.
constexpr useconds_t kSeekPollUs = 1000;
// What a seek's open pulls before the seek: a player's first few calls.
constexpr int kLeadPulls = 10;

std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The body bytes that requests [FROM, TO) of ALL were sent more than once:
// all they were sent less the offsets they covered.
double sent_twice(const std::vector<tdtest::Request> &all, size_t from, size_t to) {
    std::vector<std::pair<int64_t, int64_t>> spans;
    int64_t sent = 0;
    for (size_t i = from; i < to && i < all.size(); i++) {
        const tdtest::Request &r = all[i];
        if (r.body_offset < 0 || r.body_bytes <= 0) continue;
        spans.emplace_back(r.body_offset, r.body_offset + r.body_bytes);
        sent += r.body_bytes;
    }
    std::sort(spans.begin(), spans.end());
    int64_t covered = 0, end = INT64_MIN;
    for (const auto &[first, last] : spans) {
        if (last <= end) continue;
        covered += last - std::max(first, end);
        end = last;
    }
    return static_cast<double>(sent - covered);
}

// Waits until the server has sent nothing for a while: the responses the
// library left end once their close has crossed the relay.
void settle(const tdtest::HttpServer &server, int delay_ms) {
    const auto quiet = std::chrono::milliseconds(2 * delay_ms + 100);
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    int64_t sent = server.body_bytes_sent();
    auto since = Clock::now();
    while (Clock::now() < give_up && Clock::now() - since < quiet) {
        usleep(10000);
        const int64_t now_sent = server.body_bytes_sent();
        if (now_sent != sent) {
            sent = now_sent;
            since = Clock::now();
        }
    }
}

struct Figures {
    std::vector<double> total, connections, requests, twice;
    std::vector<double> seek, seek_connections, seek_requests, seek_twice, seek_frontier, seek_moved;
    // Where each change's and each seek's open began among the requests:
    // the bytes sent twice are counted within each, from its open to the
    // next one's.
    std::vector<size_t> change_from, seek_from;
};

// One seek past the frontier on a fresh open of URL, the track before it
// closed as a change closes it.
bool seek_once(tdtest::HttpServer &server, tdtest::DelayProxy &proxy, const std::string &url, int64_t file_bytes,
               double at, Figures &f) {
    const size_t from = server.requests().size();
    f.seek_from.push_back(from);
    close_audioplayer();
    if (!open_and_pull(url)) return false;
    std::vector<uint8_t> buf(kPullBytes);
    for (int i = 0; i < kLeadPulls; i++)
        if (tonedeck::pull_pcm(kPullBytes, buf.data(), kPullBytes) == 0) usleep(kStarvedSleepUs);
    const int64_t frontier = frontier_of(server.requests(), from);
    const int64_t target_us = static_cast<int64_t>(static_cast<double>(get_duration()) * at);
    const int connections_before = proxy.connections();
    const size_t requests_before = server.requests().size();
    const auto t0 = Clock::now();
    seek_to_us(target_us);
    if (!pull_first_pcm(url + " after the seek", kSeekPollUs, false)) return false;
    f.seek.push_back(ms_since(t0));
    const std::vector<tdtest::Request> after = server.requests();
    f.seek_connections.push_back(proxy.connections() - connections_before);
    f.seek_requests.push_back(static_cast<double>(after.size() - requests_before));
    f.seek_frontier.push_back(static_cast<double>(frontier) / static_cast<double>(file_bytes));
    // The seek moved the download: a request of its own began past all
    // that had been sent.
    bool moved = false;
    for (size_t i = requests_before; i < after.size(); i++) moved = moved || after[i].body_offset >= frontier;
    f.seek_moved.push_back(moved ? 1 : 0);
    const double position_s = get_current_position(), target_s = static_cast<double>(target_us) / 1e6;
    if (std::fabs(position_s - target_s) > 10) {
        std::fprintf(stderr, "the seek to %.3f s played from %.3f s\n", target_s, position_s);
        return false;
    }
    return true;
}

bool run_over(const char *scheme, const std::string &file, int count, int delay_ms, int seeks, double at,
              int prepared) {
    const bool tls = std::string(scheme) == "https";
    std::optional<tdtest::TlsIdentity> identity;
    if (tls) identity = tdtest::test_pki().server;
    tdtest::HttpServer server(dir_of(file), identity);
    if (server.port() <= 0) return false;
    server.set_keep_files_read(true);
    tdtest::DelayProxy proxy(server.port(), std::chrono::milliseconds(delay_ms));
    if (proxy.port() <= 0) return false;
    const std::string path = "/" + name_of(file);
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port()) + path;
    tdtest::Fault link;
    link.trickle_bytes_per_sec = kLinkBytesPerSec;
    link.trickle_burst_ms = kLinkBurstMs;
    server.set_fault(path, link);
    const NetTrack tracks[2] = {{url, path}, serve_second_name(server, file, {url, path}, link)};

    // The first open of a process touches FFmpeg's code and tables, and
    // finds no connection to keep: a player has made one long before.
    if (!open_and_pull(url)) return false;
    Figures f;
    for (int i = 0; i < count; i++) {
        std::this_thread::sleep_for(play_before_change(delay_ms));
        const int connections_before = proxy.connections();
        const size_t requests_before = server.requests().size();
        f.change_from.push_back(requests_before);
        const auto t0 = Clock::now();
        close_audioplayer();
        if (!open_and_pull(url)) return false;
        f.total.push_back(ms_since(t0));
        f.connections.push_back(proxy.connections() - connections_before);
        f.requests.push_back(static_cast<double>(server.requests().size() - requests_before));
    }
    // The prepared changes come right beside the plain ones, after the
    // same use of the connections. Their requests are of two names: no
    // window of the bytes sent twice, which go by offsets alone, holds them.
    const size_t prepared_from = server.requests().size();
    const std::string key = std::string("net_") + scheme + "_";
    if (prepared > 0 && !prepared_changes(key, &server, proxy, tracks, prepared, delay_ms)) return false;
    std::error_code error;
    const auto file_bytes = static_cast<int64_t>(std::filesystem::file_size(file, error));
    if (error) return false;
    for (int i = 0; i < seeks; i++)
        if (!seek_once(server, proxy, url, file_bytes, at, f)) return false;
    close_audioplayer();
    settle(server, delay_ms);
    const std::vector<tdtest::Request> all = server.requests();
    std::vector<size_t> starts = f.change_from;
    starts.push_back(prepared_from);
    starts.insert(starts.end(), f.seek_from.begin(), f.seek_from.end());
    starts.push_back(all.size());
    for (size_t i = 0; i + 1 < starts.size(); i++)
        if (i != f.change_from.size())
            (i < f.change_from.size() ? f.twice : f.seek_twice).push_back(sent_twice(all, starts[i], starts[i + 1]));

    print_list(key + "total_ms", f.total);
    print_list(key + "connections", f.connections);
    print_list(key + "requests", f.requests);
    print_list(key + "twice_bytes", f.twice);
    print_list(key + "seek_ms", f.seek);
    print_list(key + "seek_connections", f.seek_connections);
    print_list(key + "seek_requests", f.seek_requests);
    print_list(key + "seek_twice_bytes", f.seek_twice);
    print_list(key + "seek_frontier", f.seek_frontier);
    print_list(key + "seek_moved", f.seek_moved);
    return true;
}

#ifdef TONEDECK_BENCH_NGINX
// The same over HTTP/2: nginx over TLS, which offers it, behind the relay,
// paced as the tests' server is (its own limit_rate, in its own bursts).
// nginx logs a request once it has finished: the requests, the bytes sent
// twice and the frontier are the tests' server's figures alone, and only
// the times and the connections are printed here.
bool run_over_http2(const std::string &file, int count, int delay_ms, int seeks, double at, int prepared) {
    tdtest::NginxServer nginx(tdtest::test_pki().server);
    if (nginx.port() <= 0) return false;
    tdtest::DelayProxy proxy(nginx.port(), std::chrono::milliseconds(delay_ms));
    if (proxy.port() <= 0) return false;
    NetTrack tracks[2];
    for (const std::string &name : {name_of(file), "next-" + name_of(file)}) {
        std::error_code error;
        std::filesystem::create_symlink(std::filesystem::absolute(file), nginx.docs() / name, error);
        if (error) return false;
        tracks[name == name_of(file) ? 0 : 1] = {"https://127.0.0.1:" + std::to_string(proxy.port()) + "/" + name +
                                                     "?rate=" + std::to_string(kLinkBytesPerSec),
                                                 "/" + name};
    }
    const std::string url = tracks[0].url;
    if (!open_and_pull(url)) return false;
    Figures f;
    for (int i = 0; i < count; i++) {
        std::this_thread::sleep_for(play_before_change(delay_ms));
        const int connections_before = proxy.connections();
        const auto t0 = Clock::now();
        close_audioplayer();
        if (!open_and_pull(url)) return false;
        f.total.push_back(ms_since(t0));
        f.connections.push_back(proxy.connections() - connections_before);
    }
    if (prepared > 0 && !prepared_changes("net_h2_", nullptr, proxy, tracks, prepared, delay_ms)) return false;
    std::vector<uint8_t> buf(kPullBytes);
    for (int i = 0; i < seeks; i++) {
        close_audioplayer();
        if (!open_and_pull(url)) return false;
        for (int k = 0; k < kLeadPulls; k++)
            if (tonedeck::pull_pcm(kPullBytes, buf.data(), kPullBytes) == 0) usleep(kStarvedSleepUs);
        const int64_t target_us = static_cast<int64_t>(static_cast<double>(get_duration()) * at);
        const int connections_before = proxy.connections();
        const auto t0 = Clock::now();
        seek_to_us(target_us);
        if (!pull_first_pcm(url + " after the seek", kSeekPollUs, false)) return false;
        f.seek.push_back(ms_since(t0));
        f.seek_connections.push_back(proxy.connections() - connections_before);
    }
    close_audioplayer();
    print_list("net_h2_total_ms", f.total);
    print_list("net_h2_connections", f.connections);
    print_list("net_h2_seek_ms", f.seek);
    print_list("net_h2_seek_connections", f.seek_connections);
    return true;
}
#endif

}  // namespace

int net_change(const char *file, int count, int delay_ms, int seeks, double at, int prepared) {
    setenv("TONEDECK_CA_FILE", tdtest::test_pki().authority_file.c_str(), 1);
    // The service's own tracks, as a player plays them.
    setenv("TONEDECK_SERVICE_DOMAIN", "127.0.0.1", 1);
    for (const char *scheme : {"http", "https"})
        if (!run_over(scheme, file, count, delay_ms, seeks, at, prepared)) return 1;
#ifdef TONEDECK_BENCH_NGINX
    if (!run_over_http2(file, count, delay_ms, seeks, at, prepared)) return 1;
#endif
    return 0;
}
