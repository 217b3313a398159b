// Connections cut in the middle of the resource, as on a mobile network: a
// server with byte ranges is resumed where the cut fell, and the packets, the
// PCM and the cache file come out as on an uncut connection; a server without
// ranges cannot be resumed, and the download ends there, neither starting the
// track over nor reporting it saved. Over http and https alike: a cut TLS
// connection ends without its close_notify, as a dropped one does.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "online_support.h"
#include "player/player.h"

using namespace online_test;

namespace {

struct CutCase {
    const char *name;
    const char *fixture;
    int64_t cut_bytes;  // 0 or more: after so many body bytes; negative: so many bytes before the end
    bool every_response;
};
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class CutWithRanges : public OverSchemes<CutCase> {};

TEST_P(CutWithRanges, ResumesAndGivesWhatAnUncutDownloadGives) {
    const auto &[c, scheme] = GetParam();
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(scheme));
    const ServedTrack track = play_uncut(server, c.fixture, std::string("cut-") + c.name + scheme_name(scheme));
    ASSERT_FALSE(HasFailure());
    const int64_t size = static_cast<int64_t>(track.bytes.size());
    const int64_t cut = c.cut_bytes >= 0 ? c.cut_bytes : size + c.cut_bytes;

    server.clear_requests();
    tdtest::Fault fault;
    fault.cut_after_bytes = cut;
    fault.cut_every = c.every_response;
    server.set_fault(track.path, fault);
    const std::string cache = fresh_path(std::string("cut-") + c.name + scheme_name(scheme));
    const Played resumed = play_saving(track.url, cache);

    const std::vector<tdtest::Request> requests = server.requests();
    if (c.every_response) {
        EXPECT_TRUE(resumed_after(requests, cut));
    } else {
        EXPECT_TRUE(has_range_from(requests, cut));
    }
    EXPECT_TRUE(carry_service_headers(requests));
    expect_as_uncut(track, resumed, cache);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutWithRanges,
    ::testing::Combine(::testing::Values(
        // FLAC reads straight on from the start, so a single cut of the
        // first response falls where it says: in the probe, in the download
        // thread's reads, one byte before the end.
        CutCase{"FlacAfterTheFirstByte", "flac_long.flac", 1, false},
        CutCase{"FlacInTheProbe", "flac_long.flac", 20000, false},
        CutCase{"FlacMidway", "flac_long.flac", 433027, false},
        CutCase{"FlacBeforeTheLastByte", "flac_long.flac", -1, false},
        // MP3 and M4A jump during the open, so their first response is left
        // early; every response is cut instead.
        CutCase{"Mp3EveryTenKilobytes", "mp3_long.mp3", 10007, true},
        CutCase{"Mp3EveryHundredKilobytes", "mp3_long.mp3", 100000, true},
        CutCase{"M4aEveryTenKilobytes", "aac.m4a", 10007, true}),
                       kBothSchemes),
    CaseOverSchemeName());

class CutWithoutRanges : public OverSchemes<CutCase> {};

TEST_P(CutWithoutRanges, EndsTheDownloadWithoutLoopingOrReportingIt) {
    const auto &[c, scheme] = GetParam();
    const std::string path = std::string("/") + c.fixture;
    const std::string file = tdtest::fixture(c.fixture);
    const std::vector<uint8_t> reference = tdtest::reference_pcm(file);
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(scheme));
    tdtest::Fault fault;
    fault.no_ranges = true;
    fault.cut_after_bytes = c.cut_bytes;
    fault.cut_every = c.every_response;
    server.set_fault(path, fault);
    const std::string url = server.url(path);
    const std::string cache = fresh_path(std::string("cut-no-ranges-") + c.name + scheme_name(scheme));

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0);
    const std::vector<uint8_t> pcm = p.pull_to_end(std::chrono::seconds(30));
    ASSERT_TRUE(p.download_ended());
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_WARN, "download error & no retry_time ")) << p.log().dump();
    // Over, and short: nothing more will come.
    EXPECT_EQ(Java::get().is_download_over(), 1);
    EXPECT_LT(Java::get().get_cache_percent(), 100);

    // What came before the cut plays as it is, and nothing comes after it: a
    // track started over from its first byte would be longer or differ.
    EXPECT_LT(pcm.size(), reference.size());
    EXPECT_GT(pcm.size(), reference.size() / 8);
    // The last packet before the cut may be incomplete.
    const size_t sound = pcm.size() > 32768 ? pcm.size() - 32768 : 0;
    EXPECT_TRUE(tdtest::pcm_equal(std::vector<uint8_t>(pcm.begin(), pcm.begin() + static_cast<long>(sound)),
                                  std::vector<uint8_t>(reference.begin(), reference.begin() + static_cast<long>(sound))));
    const std::vector<tdtest::Request> requests = server.requests();
    EXPECT_EQ(requests.size(), 1u) << "the resource was asked for again:" << describe(requests);
    EXPECT_TRUE(carry_service_headers(requests));

    // The download has ended short: the partial file is gone at once.
    EXPECT_TRUE(nothing_saved_at(cache));
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutWithoutRanges,
    ::testing::Combine(::testing::Values(CutCase{"Mp3Midway", "mp3_long.mp3", 200000, false},
                                         CutCase{"FlacMidway", "flac_long.flac", 433027, false},
                                         CutCase{"Mp3EveryResponse", "mp3_long.mp3", 150000, true}),
                       kBothSchemes),
    CaseOverSchemeName());

}  // namespace
