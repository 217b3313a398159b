// A track that is another file by the time the download takes it up again,
// and an https track that a redirect would take to plain http: through
// Java, over the test server. Nothing of a second file is spliced onto the
// first, and nothing of an https track travels in the clear.
#include <android/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "online_support.h"
#include "player/player.h"

using namespace online_test;
using tdtest::Fault;

namespace {

// The served track: flac_long, in pieces slow enough that the outage at its
// byte comes after the open.
constexpr int kServedBytesPerSec = 512 * 1024;
constexpr int64_t kCutAtBytes = 433027;
constexpr int kOutageMs = 1500;

// PCM holds the start of REFERENCE and no more than it: the track as far as
// it came, with nothing of another track after it.
::testing::AssertionResult is_cut_short_of(const std::vector<uint8_t> &pcm, const std::vector<uint8_t> &reference) {
    if (pcm.empty() || pcm.size() >= reference.size())
        return ::testing::AssertionFailure() << pcm.size() << " bytes of PCM, the whole track has " << reference.size();
    const std::vector<uint8_t> start(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(pcm.size()));
    return tdtest::pcm_equal(pcm, start);
}

// The requests after the first (the resumes) carried this If-Range.
::testing::AssertionResult resumes_asked_for(const std::vector<tdtest::Request> &requests, const std::string &if_range) {
    bool any = false;
    for (size_t i = 1; i < requests.size(); i++) {
        if (requests[i].range.empty()) continue;
        any = true;
        if (requests[i].header("If-Range") != if_range)
            return ::testing::AssertionFailure() << "a range request without If-Range " << if_range << ":"
                                                 << describe(requests);
    }
    if (!any) return ::testing::AssertionFailure() << "no range request after the first:" << describe(requests);
    return ::testing::AssertionSuccess();
}

struct ChangedCase {
    const char *name;
    Fault::Validators validators;
    bool ignore_if_range;   // the server sends the range of the new file all the same
    bool same_size;         // the new file is as long as the first
    enum IfRange { kEtag, kDate, kNothing } if_range;  // what the resumes carry
    const char *line;       // the start of the warning that tells why the download ends
};
void PrintTo(const ChangedCase &c, std::ostream *os) { *os << c.name; }

class ChangedOnTheServer : public OverSchemes<ChangedCase> {};

// The server's file is replaced by another while the network is away; the
// download takes it up as the file it began with, or not at all.
TEST_P(ChangedOnTheServer, EndsTheDownloadShortWithNothingSpliced) {
    const auto &[c, scheme] = GetParam();
    const std::string file = tdtest::fixture("flac_long.flac");
    const std::vector<uint8_t> first = tdtest::read_file(file);
    std::vector<uint8_t> second = tdtest::read_file(tdtest::fixture("seek_flac_cover.flac"));
    second.resize(c.same_size ? first.size() : first.size() + 4096);
    tdtest::HttpServer server("", tls_for(scheme));
    server.serve("/track.flac", first);
    Fault fault;
    fault.validators = c.validators;
    fault.ignore_if_range = c.ignore_if_range;
    fault.trickle_bytes_per_sec = kServedBytesPerSec;
    fault.outage_at_bytes = kCutAtBytes;
    fault.outage_ms = kOutageMs;
    server.set_fault("/track.flac", fault);
    const std::string url = server.url("/track.flac");
    const std::string cache = fresh_path(std::string("changed-") + c.name + scheme_name(scheme));

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0) << p.log().dump();
    ASSERT_TRUE(tdtest::wait_until([&] { return server.down(); }, std::chrono::seconds(10))) << "no outage";
    server.serve("/track.flac", std::vector<uint8_t>(second));

    const std::vector<uint8_t> pcm = p.pull_to_end(std::chrono::seconds(30));
    ASSERT_TRUE(p.wait_download_end());
    // A download that ended short is over all the same: the app plays what
    // there is and stops; the percentage tells it the track is short.
    EXPECT_TRUE(p.log().wait_for("download_thread_process end", std::chrono::seconds(1)));
    EXPECT_EQ(is_download_over(), 1);
    EXPECT_LT(get_cache_percent(), 100);
    EXPECT_TRUE(is_cut_short_of(pcm, tdtest::reference_pcm(file)));
    EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_WARN, url + c.line)) << p.log().dump();
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_WARN, "download ends: the track has changed on the server"));
    // Ended at once: not waited out, not retried.
    EXPECT_FALSE(p.log().contains_prefix(ANDROID_LOG_WARN, "input given up at byte"));
    EXPECT_EQ(p.log().count("download error & no retry_time "), 0);
    const std::string_view first_bytes(reinterpret_cast<const char *>(first.data()), first.size());
    const std::string if_range = c.if_range == ChangedCase::kEtag   ? tdtest::HttpServer::etag_of(first_bytes)
                                 : c.if_range == ChangedCase::kDate ? tdtest::HttpServer::last_modified_of(first_bytes)
                                                                    : std::string();
    EXPECT_TRUE(resumes_asked_for(server.requests(), if_range));
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ChangedOnTheServer,
    ::testing::Combine(
        ::testing::Values(
            ChangedCase{"IfRangeByEtag", Fault::Validators::kBoth, false, true, ChangedCase::kEtag,
                        " answered the resume at byte 433027 with status 200 instead of that range"},
            ChangedCase{"IfRangeByDate", Fault::Validators::kLastModifiedOnly, false, true, ChangedCase::kDate,
                        " answered the resume at byte 433027 with status 200 instead of that range"},
            ChangedCase{"AnotherEtagInTheRange", Fault::Validators::kBoth, true, true, ChangedCase::kEtag,
                        " has changed since the download began: ETag "},
            ChangedCase{"AnotherDateInTheRange", Fault::Validators::kLastModifiedOnly, true, true, ChangedCase::kDate,
                        " has changed since the download began: Last-Modified "},
            ChangedCase{"AnotherLengthWithoutValidators", Fault::Validators::kNone, true, false, ChangedCase::kNothing,
                        " has changed since the download began: its length 866054 is now "}),
        kBothSchemes),
    CaseOverSchemeName());

// ---------------------------------------------------------------- https to http

// What a refused redirect leaves: -1 or a download that ends, the line that
// names both URLs, no request at the plain server, nothing saved or told.
void expect_refused(Player &p, const tdtest::HttpServer &plain, const std::string &from, const std::string &to,
                    const std::string &cache) {
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_ERROR, from + " redirects to " + to +
                                                        ": refused, an https track is not fetched over http"))
        << p.log().dump();
    EXPECT_TRUE(plain.requests().empty()) << describe(plain.requests());
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

struct DowngradeCase {
    const char *name;
    const char *location_path;  // on the plain server
    bool relative_hop_first;    // the https server redirects within itself first
};
void PrintTo(const DowngradeCase &c, std::ostream *os) { *os << c.name; }

class RedirectToHttp : public ::testing::TestWithParam<DowngradeCase> {};

TEST_P(RedirectToHttp, IsRefusedBeforeAnyRequestGoesThere) {
    const DowngradeCase &c = GetParam();
    tdtest::HttpServer secure(tdtest::fixture_dir(), tdtest::test_pki().server);
    tdtest::HttpServer plain(tdtest::fixture_dir());
    const std::string target = plain.url(c.location_path);
    Fault to_plain;
    to_plain.redirect_to = target;
    secure.set_fault("/moved.mp3", to_plain);
    std::string url = secure.url("/moved.mp3");
    if (c.relative_hop_first) {
        Fault within;
        within.redirect_to = "/moved.mp3";
        secure.set_fault("/old/track.mp3", within);
        url = secure.url("/old/track.mp3");
    }
    const std::string cache = fresh_path(std::string("downgrade-") + c.name);

    Player p;
    p.set_cache_path(cache);
    EXPECT_EQ(p.open(url, 1), -1);
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_ERROR, "open file failed or force exit"));
    EXPECT_TRUE(carry_service_headers(secure.requests()));
    expect_refused(p, plain, secure.url("/moved.mp3"), target, cache);
}

INSTANTIATE_TEST_SUITE_P(Redirects, RedirectToHttp,
                         ::testing::Values(DowngradeCase{"Direct", "/mp3_stereo.mp3", false},
                                           DowngradeCase{"AfterARelativeHop", "/mp3_stereo.mp3", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The resume after an outage is redirected to plain http: refused as at the
// open, and the download ends there.
TEST(RedirectToHttpOnResume, EndsTheDownloadWithNothingSentThere) {
    tdtest::HttpServer secure(tdtest::fixture_dir(), tdtest::test_pki().server);
    tdtest::HttpServer plain(tdtest::fixture_dir());
    Fault outage;
    outage.trickle_bytes_per_sec = kServedBytesPerSec;
    outage.outage_at_bytes = kCutAtBytes;
    outage.outage_ms = kOutageMs;
    secure.set_fault("/flac_long.flac", outage);
    const std::string url = secure.url("/flac_long.flac");
    const std::string target = plain.url("/flac_long.flac");
    const std::string cache = fresh_path("downgrade-on-resume.flac");

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0) << p.log().dump();
    ASSERT_TRUE(tdtest::wait_until([&] { return secure.down(); }, std::chrono::seconds(10))) << "no outage";
    Fault moved;
    moved.redirect_to = target;
    secure.set_fault("/flac_long.flac", moved);
    const std::vector<uint8_t> pcm = p.pull_to_end(std::chrono::seconds(30));
    ASSERT_TRUE(p.wait_download_end());
    EXPECT_TRUE(is_cut_short_of(pcm, tdtest::reference_pcm(tdtest::fixture("flac_long.flac"))));
    expect_refused(p, plain, url, target, cache);
}

}  // namespace
