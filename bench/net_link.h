// What the runs over a phone's link (net_change.cpp, net_prepared.cpp) share:
// the link's pace, how long a track plays before a change, and the player's
// side of an open (defined in net_change.cpp).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "http_server.h"

namespace netbench {

using Clock = std::chrono::steady_clock;

// The relay takes bytes as fast as they come: the server is paced as a
// phone's link of 16 Mbit/s would carry them, in bursts of 20 ms (each
// response's first at once, as a link's window lets it go), so that a
// response the library leaves sends what such a link would have had in
// flight, not the rest of the file, and a download soon after an open is
// far behind the middle of a track.
constexpr int kLinkBytesPerSec = 2000000;
constexpr int kLinkBurstMs = 20;
// What a player's pull asks for.
constexpr int kPullBytes = 8192;
// A player retries a pull that found nothing after this long.
constexpr useconds_t kStarvedSleepUs = 10000;

// How long each track plays before the change: a player changes tracks
// once one has played, by when the connection made ahead for the next
// track's requests is there (a skip through the list sooner than that finds
// it on its way): half a second, and the round trips of the connection's
// TCP and TLS handshakes and its HEAD.
std::chrono::milliseconds play_before_change(int delay_ms);

// Pulls until the first PCM, retrying after SLEEP_US; false on an error or
// after a timeout, or once the download is over without any when OVER_ENDS
// (after an open; after a seek the queue may hold the whole track and still
// need a moment for the target). EMPTY, when given, counts the pulls that
// found nothing.
bool pull_first_pcm(const std::string &what, useconds_t sleep_us, bool over_ends, int *empty = nullptr);
// init_audioplayer, open_input(URL, 0) and the pulls until the first PCM.
bool open_and_pull(const std::string &url, int *empty = nullptr);

double ms_since(Clock::time_point t0);
// KEY=V1,V2,... on stdout, as the report reads it.
void print_list(const std::string &key, const std::vector<double> &v);
std::string name_of(const std::string &path);
// How far the download had come: the end of the bytes from the start of the
// resource that requests [FROM, end) of ALL were sent without a gap.
int64_t frontier_of(const std::vector<tdtest::Request> &all, size_t from);

}  // namespace netbench
