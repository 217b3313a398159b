// The track change to a track prepared beside the playing one, over the
// same link as the plain change (net_change.cpp): see net_prepared.cpp.
#pragma once

#include <string>

#include "delay_proxy.h"
#include "http_server.h"

namespace netbench {

// One name the file is served under: its URL through the relay and its
// path as the server records it.
struct NetTrack {
    std::string url, path;
};

// The same file under a second name on SERVER, paced as its first (FIRST's
// path, the fault of the link), so that the next track is another input.
NetTrack serve_second_name(tdtest::HttpServer &server, const std::string &file, const NetTrack &first,
                           const tdtest::Fault &link);

// COUNT changes, each from the playing one of TRACKS to the other, which
// prepare_next was given right after the playing one's open. SERVER is
// null where the requests cannot be known before they end (nginx): then
// only times and connections. Prints KEY's prep_* lists; false when a
// change failed or its open did not take the prepared track.
bool prepared_changes(const std::string &key, const tdtest::HttpServer *server, const tdtest::DelayProxy &proxy,
                      const NetTrack (&tracks)[2], int count, int delay_ms);

}  // namespace netbench
