// A track change as a player makes it when it knows the next track: the
// next track is handed to prepare_next while the playing one plays, and the
// change's open takes what it prepared. What counts is the change itself
// (close to first PCM, which should ask nothing of the network) and what
// the preparing took from the link while the playing track still needed it
// (only the next track's open and first seconds).
#include "net_prepared.h"

#include <android/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net_link.h"
#include "player/next_track.h"
#include "player/player.h"

namespace netbench {

namespace {

// The line an open logs when it takes the prepared track: the proof that
// the change measured is a prepared one, not a plain open that was quick.
constexpr std::string_view kTakenLine = "openInput takes the prepared track";
std::atomic<int> g_taken{0};

void count_taken(int, const char *, const char *text) {
    if (text == nullptr) return;
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line == kTakenLine) g_taken.fetch_add(1);
}

// The sink sees every line whatever the process shows; it is set only for
// the prepared changes, so that the plain ones format no line they would
// not have.
struct TakenCount {
    TakenCount() { android_log_set_sink(count_taken); }
    ~TakenCount() { android_log_set_sink(nullptr); }
    TakenCount(const TakenCount &) = delete;
    TakenCount &operator=(const TakenCount &) = delete;
};

// How often the wait before the change looks whether the playing track's
// download is over: the next track's bytes are counted up to then.
constexpr auto kOverLook = std::chrono::milliseconds(5);

struct Sent {
    double bytes = 0;  // every body byte of PATH's responses
    double front = 0;  // of which from the file's start without a gap
};

// What the server sent of PATH in answer to the requests from FROM on.
Sent sent_for(const tdtest::HttpServer &server, const std::string &path, size_t from) {
    const std::vector<tdtest::Request> all = server.requests();
    std::vector<tdtest::Request> mine;
    for (size_t i = from; i < all.size(); i++)
        if (all[i].path == path) mine.push_back(all[i]);
    Sent s;
    for (const tdtest::Request &r : mine) s.bytes += static_cast<double>(std::max<int64_t>(r.body_bytes, 0));
    s.front = static_cast<double>(frontier_of(mine, 0));
    return s;
}

struct PreparedFigures {
    std::vector<double> total, connections, requests, next_requests, empty_pulls;
    // The next track's bytes sent while the playing track downloaded, and
    // whether that download was over before prepare_next (then none could
    // be), and how long the playing one had downloaded beside it.
    std::vector<double> ahead_bytes, ahead_front, over_at_prepare, ahead_ms;
};

}  // namespace

NetTrack serve_second_name(tdtest::HttpServer &server, const std::string &file, const NetTrack &first,
                           const tdtest::Fault &link) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t slash = first.path.rfind('/');
    NetTrack second;
    second.path = first.path.substr(0, slash + 1) + "next-" + first.path.substr(slash + 1);
    second.url = first.url.substr(0, first.url.rfind(first.path)) + second.path;
    server.serve(second.path, std::move(bytes));
    server.set_fault(second.path, link);
    return second;
}

bool prepared_changes(const std::string &key, const tdtest::HttpServer *server, const tdtest::DelayProxy &proxy,
                      const NetTrack (&tracks)[2], int count, int delay_ms) {
    const TakenCount taken;
    // The first playing track opened right before its prepare, as each
    // later one is by the change before it.
    close_audioplayer();
    if (!open_and_pull(tracks[0].url)) return false;
    const double duration_s = static_cast<double>(get_duration()) / 1e6;
    PreparedFigures f;
    int playing = 0;
    for (int i = 0; i < count; i++) {
        const NetTrack &next = tracks[1 - playing];
        const size_t from = server != nullptr ? server->requests().size() : 0;
        f.over_at_prepare.push_back(is_download_over() == 1 ? 1 : 0);
        const auto prepared_at = Clock::now();
        if (prepare_next(next.url.c_str(), 0, nullptr) != OPEN_OK) {
            std::fprintf(stderr, "prepare_next(%s) refused\n", next.url.c_str());
            return false;
        }
        // The playing track plays as long as before a plain change; the
        // next track's bytes are taken once the playing download is over,
        // or at the change while it still goes on.
        const auto change_at = prepared_at + play_before_change(delay_ms);
        bool counted = false;
        for (;;) {
            const bool over = is_download_over() == 1;
            const auto now = Clock::now();
            if (!counted && (over || now >= change_at)) {
                if (server != nullptr) {
                    const Sent ahead = sent_for(*server, next.path, from);
                    f.ahead_bytes.push_back(ahead.bytes);
                    f.ahead_front.push_back(ahead.front);
                }
                f.ahead_ms.push_back(ms_since(prepared_at));
                counted = true;
            }
            if (now >= change_at) break;
            std::this_thread::sleep_for(std::min<Clock::duration>(kOverLook, change_at - now));
        }
        if (!tonedeck::next_track_prepared()) {
            std::fprintf(stderr, "%s left the slot before the change\n", next.url.c_str());
            return false;
        }

        const int connections_before = proxy.connections();
        const size_t requests_before = server != nullptr ? server->requests().size() : 0;
        const int taken_before = g_taken.load();
        int empty = 0;
        const auto t0 = Clock::now();
        close_audioplayer();
        if (!open_and_pull(next.url, &empty)) return false;
        f.total.push_back(ms_since(t0));
        f.connections.push_back(proxy.connections() - connections_before);
        f.empty_pulls.push_back(empty);
        if (server != nullptr) {
            const std::vector<tdtest::Request> after = server->requests();
            f.requests.push_back(static_cast<double>(after.size() - requests_before));
            f.next_requests.push_back(static_cast<double>(std::count_if(
                after.begin() + static_cast<std::ptrdiff_t>(requests_before), after.end(),
                [&](const tdtest::Request &r) { return r.path == next.path; })));
        }
        if (g_taken.load() - taken_before != 1) {
            std::fprintf(stderr, "the open of %s did not take the prepared track\n", next.url.c_str());
            return false;
        }
        playing = 1 - playing;
    }
    close_audioplayer();

    print_list(key + "prep_ms", f.total);
    print_list(key + "prep_connections", f.connections);
    print_list(key + "prep_empty_pulls", f.empty_pulls);
    print_list(key + "prep_over_at_prepare", f.over_at_prepare);
    print_list(key + "prep_ahead_ms", f.ahead_ms);
    if (server != nullptr) {
        print_list(key + "prep_requests", f.requests);
        print_list(key + "prep_next_requests", f.next_requests);
        print_list(key + "prep_ahead_bytes", f.ahead_bytes);
        print_list(key + "prep_ahead_front", f.ahead_front);
    }
    print_list(key + "prep_duration_s", {duration_s});
    print_list(key + "prep_link_bytes_per_s", {static_cast<double>(kLinkBytesPerSec)});
    print_list(key + "prep_link_burst_ms", {static_cast<double>(kLinkBurstMs)});
    return true;
}

}  // namespace netbench
