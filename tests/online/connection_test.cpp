// How the engine's requests use connections: the next track of a host goes
// over the connection the last one left open, an open that jumps to the end
// and back costs no request for the way back, HTTP/2 carries a whole track
// and its moved download on one connection, and servers that close their
// connections (after each response, or when one has been idle a while) lose
// no byte of a track nor of its cache file.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nginx_server.h"
#include "online_support.h"
#include "player/player.h"

using namespace online_test;
using tdtest::HttpServer;

namespace {

constexpr auto kLongWait = std::chrono::seconds(40);

std::set<int> ports_of(const std::vector<tdtest::Request> &requests) {
    std::set<int> ports;
    for (const tdtest::Request &r : requests) ports.insert(r.remote_port);
    return ports;
}

// The requests of one method: a track's GETs, or the HEADs that make a
// connection ahead for the next track's requests (each over a new one).
std::vector<tdtest::Request> with_method(const std::vector<tdtest::Request> &requests, const std::string &method) {
    std::vector<tdtest::Request> out;
    for (const tdtest::Request &r : requests)
        if (r.method == method) out.push_back(r);
    return out;
}

// Plays FIXTURE of SERVER to its end with auto download into a fresh cache
// file named after NAME: PCM exact, the cache file whole.
void play_whole(const HttpServer &server, const std::string &fixture, const std::string &name) {
    const std::string file = tdtest::fixture(fixture);
    const std::string cache = fresh_path(name);
    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(server.url("/" + fixture), 1), 0) << p.log().dump();
    EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
    ASSERT_TRUE(p.wait_download_end()) << p.log().dump();
    EXPECT_EQ(is_download_over(), 1) << p.log().dump();
    EXPECT_TRUE(holds_copy(cache, tdtest::read_file(file)));
    EXPECT_EQ(notices().size(), 1u);
}

// ---------------------------------------------------------------- the next track

struct TrackChangeCase {
    const char *name;
    const char *first;
    const char *second;
};
void PrintTo(const TrackChangeCase &c, std::ostream *os) { *os << c.name; }

class NextTrackOfTheHost : public OverSchemes<TrackChangeCase> {};

// Open, play to the end, close, init, open the next: the second track's
// requests go over the connections the first left, with no new handshake,
// also where its open reads the end of the file (an M4A's index, an MP3's
// tags) while its first request is parked: each track makes one connection
// ahead, after its open, for the next track's.
TEST_P(NextTrackOfTheHost, GoesOverTheKeptConnection) {
    const TrackChangeCase &c = std::get<0>(GetParam());
    HttpServer server(tdtest::fixture_dir(), tls_for(std::get<1>(GetParam())));
    play_whole(server, c.first, std::string("first-") + c.name);
    ASSERT_FALSE(HasFailure());
    const std::vector<tdtest::Request> first = server.requests();
    const std::set<int> first_ports = ports_of(first);
    const int accepted = server.connections_accepted();
    EXPECT_EQ(accepted, static_cast<int>(first_ports.size())) << describe(first);
    server.clear_requests();

    play_whole(server, c.second, std::string("second-") + c.name);
    const std::vector<tdtest::Request> second = server.requests();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first_ports.count(second[0].remote_port), 1u)
        << "the first request of the next track came on a new connection: " << describe(second);
    const std::vector<tdtest::Request> gets = with_method(second, "GET");
    for (size_t i = 0; i < gets.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(first_ports.count(gets[i].remote_port), 1u) << "on a new connection: " << describe(second);
    }
    const size_t heads = with_method(second, "HEAD").size();
    EXPECT_EQ(heads, 1u) << describe(second);
    EXPECT_EQ(server.connections_accepted() - accepted, static_cast<int>(heads)) << describe(second);
    EXPECT_TRUE(carry_service_headers(second));
}

const TrackChangeCase kTrackChanges[] = {
    {"Mp3ThenFlac", "mp3_stereo.mp3", "flac_long.flac"},
    {"FlacThenM4a", "flac_long.flac", "aac_long.m4a"},
    {"M4aThenMp3", "aac_long.m4a", "mp3_long.mp3"},
    {"Mp3ThenM4a", "mp3_long.mp3", "aac_long.m4a"},
};
INSTANTIATE_TEST_SUITE_P(Tracks, NextTrackOfTheHost, ::testing::Combine(::testing::ValuesIn(kTrackChanges), kBothSchemes),
                         CaseOverSchemeName());

// ---------------------------------------------------------------- one open

struct OpenCostCase {
    const char *name;
    const char *fixture;
    // What the whole play costs, at most: the open's reads at the end go on
    // a request (and a connection) of their own, and the way back takes up
    // the first request, parked where it was left. Besides them, the one
    // connection made ahead for the next track (a HEAD).
    size_t max_requests;
    int max_connections;
};
void PrintTo(const OpenCostCase &c, std::ostream *os) { *os << c.name; }

class OpenThatReadsTheEnd : public OverSchemes<OpenCostCase> {};

TEST_P(OpenThatReadsTheEnd, CostsNoRequestForTheWayBack) {
    const OpenCostCase &c = std::get<0>(GetParam());
    HttpServer server(tdtest::fixture_dir(), tls_for(std::get<1>(GetParam())));
    const std::string file = tdtest::fixture(c.fixture);
    const std::string cache = fresh_path(std::string("open-cost-") + c.name);
    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(server.url(std::string("/") + c.fixture), 1), 0) << p.log().dump();
    EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
    ASSERT_TRUE(p.wait_download_end()) << p.log().dump();
    EXPECT_TRUE(holds_copy(cache, tdtest::read_file(file)));

    const std::vector<tdtest::Request> all = server.requests();
    const std::vector<tdtest::Request> requests = with_method(all, "GET");
    const size_t heads = with_method(all, "HEAD").size();
    ASSERT_GE(requests.size(), 2u) << "the open did not read the end: the case tests nothing. " << describe(all);
    EXPECT_EQ(requests[0].range, "bytes=0-");
    EXPECT_LE(requests.size(), c.max_requests) << describe(all);
    EXPECT_EQ(heads, 1u) << describe(all);
    EXPECT_LE(server.connections_accepted(), c.max_connections + static_cast<int>(heads)) << describe(all);
    EXPECT_EQ(server.connections_accepted(), static_cast<int>(ports_of(all).size())) << describe(all);
    // Nothing from the start again: the way back is the parked request.
    for (size_t i = 1; i < requests.size(); i++) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_NE(requests[i].range.rfind("bytes=0-", 0), 0u) << describe(requests);
    }
    EXPECT_TRUE(carry_service_headers(requests));
}

const OpenCostCase kOpenCosts[] = {
    {"M4aWithItsIndexAtTheEnd", "aac_long.m4a", 2, 2},
    // The demuxer looks for an ID3v1 tag in the last 128 bytes.
    {"Mp3", "mp3_long.mp3", 2, 2},
    {"Mp3WithApeAndId3v1AtTheEnd", "tag_apev2.mp3", 2, 2},
};
INSTANTIATE_TEST_SUITE_P(Tracks, OpenThatReadsTheEnd, ::testing::Combine(::testing::ValuesIn(kOpenCosts), kBothSchemes),
                         CaseOverSchemeName());

// ---------------------------------------------------------------- the end, asked for at once

struct EndAheadCase {
    const char *name;
    const char *fixture;
    tdtest::Fault::Validators validators;
    // Whether the second open asks for the end beside its first request:
    // a server that names no version of its file gets no request whose
    // reply nothing could check.
    bool asked_ahead;
};
void PrintTo(const EndAheadCase &c, std::ostream *os) { *os << c.name; }

class NextOpenOfItsKind : public OverSchemes<EndAheadCase> {};

// The open of a kind of file that reads the file's end (an MP3's tags, an
// M4A's index after its samples) teaches how much: the next track of the
// kind asks for that much of its end beside its first request, and its
// look at the end costs no request (and no round trip) of its own. Both
// plays exact, their cache files whole.
TEST_P(NextOpenOfItsKind, AsksForTheEndBesideItsFirstRequest) {
    const EndAheadCase &c = std::get<0>(GetParam());
    HttpServer server(tdtest::fixture_dir(), tls_for(std::get<1>(GetParam())));
    tdtest::Fault versions;
    versions.validators = c.validators;
    server.set_fault(std::string("/") + c.fixture, versions);
    const int64_t size = static_cast<int64_t>(tdtest::read_file(tdtest::fixture(c.fixture)).size());
    play_whole(server, c.fixture, std::string("end-first-") + c.name);
    ASSERT_FALSE(HasFailure());
    const std::vector<tdtest::Request> first = with_method(server.requests(), "GET");
    ASSERT_EQ(first.size(), 2u) << "the open did not read the end: the case tests nothing. " << describe(first);
    const int64_t first_end_read = std::atoll(first[1].range.substr(std::strlen("bytes=")).c_str());
    server.clear_requests();

    play_whole(server, c.fixture, std::string("end-second-") + c.name);
    std::vector<tdtest::Request> second = with_method(server.requests(), "GET");
    ASSERT_EQ(second.size(), 2u) << describe(second);
    // Over two connections, either may reach the server first.
    if (second[1].range == "bytes=0-") std::swap(second[0], second[1]);
    EXPECT_EQ(second[0].range, "bytes=0-") << describe(second);
    if (!c.asked_ahead) {
        EXPECT_EQ(second[1].range, first[1].range) << describe(second);
        return;
    }
    ASSERT_EQ(second[1].range.rfind("bytes=-", 0), 0u) << describe(second);
    const int64_t asked = std::atoll(second[1].range.substr(std::strlen("bytes=-")).c_str());
    EXPECT_GE(asked, size - first_end_read) << describe(second);
}

const EndAheadCase kEndsAhead[] = {
    {"Mp3", "mp3_long.mp3", tdtest::Fault::Validators::kBoth, true},
    {"Mp3WithApeAndId3v1AtTheEnd", "tag_apev2.mp3", tdtest::Fault::Validators::kEtagOnly, true},
    {"M4aWithItsIndexAtTheEnd", "aac_long.m4a", tdtest::Fault::Validators::kLastModifiedOnly, true},
    {"M4aFromAServerWithoutValidators", "aac_long.m4a", tdtest::Fault::Validators::kNone, false},
};
INSTANTIATE_TEST_SUITE_P(Tracks, NextOpenOfItsKind, ::testing::Combine(::testing::ValuesIn(kEndsAhead), kBothSchemes),
                         CaseOverSchemeName());

// A server slow to answer the request for the end (a cache that has to
// fetch it first): the open does not wait for it longer than a request of
// its own would take, and reads the end with one, a round trip later.
TEST(NextOpenOfItsKind, DoesNotWaitLongForASlowEnd) {
    HttpServer server(tdtest::fixture_dir());
    play_whole(server, "aac_long.m4a", "slow-end-first");
    ASSERT_FALSE(HasFailure());
    server.clear_requests();
    tdtest::Fault slow_end;
    slow_end.suffix_silent_ms = 8000;
    server.set_fault("/aac_long.m4a", slow_end);
    const auto start = std::chrono::steady_clock::now();
    play_whole(server, "aac_long.m4a", "slow-end-second");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const std::vector<tdtest::Request> gets = with_method(server.requests(), "GET");
    const auto asked = [&](const char *prefix) {
        return std::any_of(gets.begin(), gets.end(),
                           [&](const tdtest::Request &r) { return r.range.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(asked("bytes=-")) << describe(gets);
    // The end read by a request of its own.
    EXPECT_TRUE(std::any_of(gets.begin(), gets.end(), [](const tdtest::Request &r) {
        return r.range != "bytes=0-" && r.range.rfind("bytes=-", 0) != 0;
    })) << describe(gets);
}

// ---------------------------------------------------------------- seeks past the frontier

// AAC restarted after a seek decodes its first frames from a state the
// decode from the start does not have.
constexpr int kCloseBound = 256;

// PCM, played from a seek to TARGET_US on to the end of the track, is the
// reference's tail from the target's sample on: byte for byte, or (CLOSE)
// every sample within kCloseBound. A byte lost or doubled anywhere after
// the seek shifts the tail off the reference.
::testing::AssertionResult plays_tail_from(const Reference &ref, const std::vector<uint8_t> &pcm, int64_t target_us,
                                           bool close) {
    const size_t fb = ref.frame_bytes();
    const int64_t from = target_us * ref.rate / 1000000;
    const size_t offset = static_cast<size_t>(from) * fb;
    if (offset > ref.pcm.size() || pcm.size() != ref.pcm.size() - offset)
        return ::testing::AssertionFailure() << pcm.size() << " bytes of PCM after the seek, where the reference has "
                                             << (offset > ref.pcm.size() ? 0 : ref.pcm.size() - offset)
                                             << " from sample " << from;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const int a = static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8);
        const int b = static_cast<int16_t>(ref.pcm[offset + i] | ref.pcm[offset + i + 1] << 8);
        if (close ? std::abs(a - b) > kCloseBound : a != b)
            return ::testing::AssertionFailure() << "the PCM after the seek differs from the reference at byte " << i
                                                 << " (" << a << " against " << b << ")";
    }
    return ::testing::AssertionSuccess();
}

// Seeks the open track to PERCENT of it, a moment after the open: the target
// is past what has come, so the download moves. The target, in us.
int64_t seek_past_the_frontier(Player &p, int percent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t target_us = get_duration() * percent / 100;
    seek_to_us(target_us);
    EXPECT_EQ(is_download_over(), 0) << "the track came whole before the seek: the case tests nothing";
    EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_INFO, "seek to " + std::to_string(target_us) +
                                                              ": not downloaded yet, the download moves"))
        << p.log().dump();
    return target_us;
}

// About this long for the whole file, so that a seek soon after the open is
// far past the frontier.
constexpr int kDownloadSeconds = 8;

// nginx offers HTTP/2 by ALPN: the parked first request, the moved download's
// range and the filling of the gap are streams of one connection.
TEST(MovedDownloadOverHttp2, TravelsOnOneConnection) {
    tdtest::NginxServer nginx(tdtest::test_pki().server);
    ASSERT_GT(nginx.port(), 0);
    const std::string file = tdtest::fixture("seek_flac.flac");
    const std::vector<uint8_t> bytes = tdtest::read_file(file);
    tdtest::write_file((nginx.docs() / "seek_flac.flac").string(), bytes);
    const Reference ref = reference_of(file);
    const std::string url = nginx.url("/seek_flac.flac?rate=" + std::to_string(bytes.size() / kDownloadSeconds));
    const std::string cache = fresh_path("http2-moved.flac");

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0) << p.log().dump();
    const int64_t target_us = seek_past_the_frontier(p, 75);
    EXPECT_TRUE(plays_tail_from(ref, p.pull_to_end(kLongWait), target_us, false));
    ASSERT_TRUE(p.wait_download_end(kLongWait)) << p.log().dump();
    EXPECT_EQ(is_download_over(), 1) << p.log().dump();
    EXPECT_TRUE(holds_copy(cache, bytes));
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_FALSE(p.log().contains_prefix(ANDROID_LOG_WARN, "input failed at byte")) << p.log().dump();
    p.close();

    // The access log has a line once nginx has finished a request.
    tdtest::wait_until([&] { return nginx.requests().size() >= 2; }, std::chrono::milliseconds(3000));
    const std::vector<tdtest::NginxRequest> seen = nginx.requests();
    ASSERT_GE(seen.size(), 2u) << "the seek made no request";
    for (const tdtest::NginxRequest &r : seen) {
        SCOPED_TRACE(r.uri);
        EXPECT_EQ(r.protocol, "HTTP/2.0");
        EXPECT_EQ(r.connection, seen[0].connection);
    }
}

// ---------------------------------------------------------------- servers that close

struct ClosingCase {
    const char *name;
    const char *fixture;
};
void PrintTo(const ClosingCase &c, std::ostream *os) { *os << c.name; }

class ServerClosingEachConnection : public OverSchemes<ClosingCase> {};

// Connection: close on every response, so that each request of the open and
// of the download is a connection of its own, the parked one included.
TEST_P(ServerClosingEachConnection, PlaysAndSavesWhole) {
    const ClosingCase &c = std::get<0>(GetParam());
    HttpServer server(tdtest::fixture_dir(), tls_for(std::get<1>(GetParam())));
    server.set_close_after_each_response(true);
    play_whole(server, c.fixture, std::string("closing-") + c.name);
    // A second track too, which finds nothing kept.
    play_whole(server, c.fixture, std::string("closing-again-") + c.name);
    const std::vector<tdtest::Request> requests = server.requests();
    EXPECT_EQ(server.connections_accepted(), static_cast<int>(requests.size())) << describe(requests);
    EXPECT_EQ(ports_of(requests).size(), requests.size()) << describe(requests);
    // Nothing is made ahead where no connection is kept.
    EXPECT_TRUE(with_method(requests, "HEAD").empty()) << describe(requests);
    EXPECT_TRUE(carry_service_headers(requests));
}

INSTANTIATE_TEST_SUITE_P(Tracks, ServerClosingEachConnection,
                         ::testing::Combine(::testing::Values(ClosingCase{"Mp3", "mp3_long.mp3"},
                                                              ClosingCase{"Mp3WithATagAtTheEnd", "tag_id3v1.mp3"},
                                                              ClosingCase{"Flac", "flac_long.flac"},
                                                              ClosingCase{"M4a", "aac_long.m4a"}),
                                            kBothSchemes),
                         CaseOverSchemeName());

struct DropCase {
    const char *name;
    HttpServer::IdleDrop how;
};
void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

const DropCase kDrops[] = {
    {"ClosedAtOnce", HttpServer::IdleDrop::kNow},
    {"ClosedAtTheNextRequest", HttpServer::IdleDrop::kAtNextRequest},
};

class IdleConnectionDropped : public OverSchemes<DropCase> {};

// The server drops the connections the last track left idle: the next
// track goes on over a new one, whole.
TEST_P(IdleConnectionDropped, TheNextTrackGoesOnOverANewOne) {
    const DropCase &c = std::get<0>(GetParam());
    HttpServer server(tdtest::fixture_dir(), tls_for(std::get<1>(GetParam())));
    play_whole(server, "mp3_long.mp3", std::string("before-drop-") + c.name);
    ASSERT_FALSE(HasFailure());
    const std::set<int> kept = ports_of(server.requests());
    const int accepted = server.connections_accepted();
    // All three: the first request's, the one of the open's read at the
    // end, and the one made ahead.
    ASSERT_EQ(kept.size(), 3u) << describe(server.requests());
    ASSERT_EQ(server.drop_idle_connections(c.how), 3) << describe(server.requests());
    server.clear_requests();

    play_whole(server, "flac_long.flac", std::string("after-drop-") + c.name);
    const std::vector<tdtest::Request> after = server.requests();
    ASSERT_FALSE(after.empty());
    for (const tdtest::Request &r : after) EXPECT_EQ(kept.count(r.remote_port), 0u) << describe(after);
    // The track's request, and the next track's connection made ahead.
    EXPECT_EQ(server.connections_accepted(), accepted + 2) << describe(after);
    EXPECT_EQ(with_method(after, "GET").size(), 1u) << describe(after);
    EXPECT_EQ(with_method(after, "HEAD").size(), 1u) << describe(after);
    // A connection that looks alive is reused, and its request, met by the
    // close, is sent again (on the other kept one, which meets the same,
    // and then on a new one): never a request lost, nor one answered twice.
    if (c.how == HttpServer::IdleDrop::kAtNextRequest) {
        EXPECT_GE(server.dropped_at_request(), 1);
    }
    EXPECT_TRUE(carry_service_headers(after));
}

INSTANTIATE_TEST_SUITE_P(Servers, IdleConnectionDropped, ::testing::Combine(::testing::ValuesIn(kDrops), kBothSchemes),
                         CaseOverSchemeName());

struct DropSeekCase {
    const char *name;
    const char *fixture;
    bool close;  // AAC: the PCM after the seek within kCloseBound of the reference
    HttpServer::IdleDrop how;
};
void PrintTo(const DropSeekCase &c, std::ostream *os) { *os << c.name; }

class IdleConnectionDroppedUnderATrack : public OverSchemes<DropSeekCase> {};

// A track whose open read its end on a second connection, which is idle
// once the way back took up the first request: the server drops it, and a
// seek past the frontier goes on over a new connection; the PCM from the
// target and the cache file are whole.
TEST_P(IdleConnectionDroppedUnderATrack, ASeekPastTheFrontierGoesOnOverANewOne) {
    const DropSeekCase &c = std::get<0>(GetParam());
    HttpServer server(tdtest::fixture_dir(), tls_for(std::get<1>(GetParam())));
    const std::string file = tdtest::fixture(c.fixture);
    const std::vector<uint8_t> bytes = tdtest::read_file(file);
    const Reference ref = reference_of(file);
    const std::string path = std::string("/") + c.fixture;
    tdtest::Fault paced;
    paced.trickle_bytes_per_sec = static_cast<int>(bytes.size() / kDownloadSeconds);
    server.set_fault(path, paced);
    const std::string cache = fresh_path(std::string("drop-seek-") + c.name);

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(server.url(path), 1), 0) << p.log().dump();
    // The connection made ahead, once its HEAD has been answered, is idle
    // with the one of the read at the end.
    ASSERT_TRUE(tdtest::wait_until([&] { return !with_method(server.requests(), "HEAD").empty(); },
                                   std::chrono::milliseconds(3000)))
        << describe(server.requests());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<tdtest::Request> at_open = with_method(server.requests(), "GET");
    ASSERT_EQ(at_open.size(), 2u) << describe(at_open);
    ASSERT_EQ(server.drop_idle_connections(c.how), 2) << describe(server.requests());
    const int accepted = server.connections_accepted();

    const int64_t target_us = seek_past_the_frontier(p, 75);
    EXPECT_TRUE(plays_tail_from(ref, p.pull_to_end(kLongWait), target_us, c.close)) << p.log().dump();
    ASSERT_TRUE(p.wait_download_end(kLongWait)) << p.log().dump();
    EXPECT_EQ(is_download_over(), 1) << p.log().dump();
    EXPECT_TRUE(holds_copy(cache, bytes));
    EXPECT_EQ(notices().size(), 1u);

    const std::vector<tdtest::Request> requests = with_method(server.requests(), "GET");
    ASSERT_GT(requests.size(), at_open.size()) << "the seek made no request: " << describe(requests);
    EXPECT_NE(requests[at_open.size()].remote_port, at_open[1].remote_port) << describe(requests);
    EXPECT_GT(server.connections_accepted(), accepted) << describe(requests);
    // Where both dropped ones look alive, the request may meet each.
    if (c.how == HttpServer::IdleDrop::kAtNextRequest) {
        EXPECT_GE(server.dropped_at_request(), 1);
    }
    EXPECT_TRUE(carry_service_headers(requests));
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, IdleConnectionDroppedUnderATrack,
    ::testing::Combine(
        ::testing::Values(DropSeekCase{"M4aClosedAtOnce", "aac_long.m4a", true, HttpServer::IdleDrop::kNow},
                          DropSeekCase{"M4aClosedAtTheNextRequest", "aac_long.m4a", true,
                                       HttpServer::IdleDrop::kAtNextRequest},
                          DropSeekCase{"Mp3WithATagClosedAtOnce", "tag_id3v1.mp3", false,
                                       HttpServer::IdleDrop::kNow},
                          DropSeekCase{"Mp3WithATagClosedAtTheNextRequest", "tag_id3v1.mp3", false,
                                       HttpServer::IdleDrop::kAtNextRequest}),
        kBothSchemes),
    CaseOverSchemeName());

}  // namespace
