// What TLS adds to an online track, through Java: a certificate that does not
// verify, or a bundle of authorities that cannot be used, fails the open
// before any request goes out (neither the headers nor the cache path meet an
// unchecked peer); a plain URL that a redirect takes to https is held to the
// same check; and the service is told by the URL's host alone.
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "online_support.h"
#include "player/player.h"

using namespace online_test;

using tdtest::ScopedEnv;

namespace {

// The open's failure lines: the engine's, then FFmpeg's text for the error.
::testing::AssertionResult failed_with_error_text(const tdtest::LogCapture &log, const std::string &url,
                                                  const std::string &error_text) {
    const std::vector<tdtest::LogLine> lines = log.lines();
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        if (lines[i].prio == ANDROID_LOG_ERROR && lines[i].text == "open file failed or force exit" &&
            lines[i + 1].prio == ANDROID_LOG_ERROR && lines[i + 1].text == "open " + url + ": " + error_text)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no failure line followed by \"open " << url << ": " << error_text
                                         << "\" in:\n" << log.dump();
}

// The HTTP client's line for a refused connection to URL: the URL, then
// TLS's reason, which holds REASON.
::testing::AssertionResult refused_because(const tdtest::LogCapture &log, const std::string &url,
                                           const std::string &reason) {
    for (const tdtest::LogLine &l : log.lines()) {
        if (l.prio == ANDROID_LOG_ERROR && l.text.rfind(url + ": ", 0) == 0 && l.text.find(reason) != std::string::npos)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no error line \"" << url << ": ..." << reason << "...\" in:\n"
                                         << log.dump();
}

// What the open of an https track says when TLS refuses the server.
const char *const kRefusedText = "Operation not permitted";

// ---------------------------------------------------------------- certificates

struct RefusedCase {
    const char *name;
    enum Identity { kServer, kUnknownAuthority, kOtherHost, kExpired } identity;
    enum Bundle { kTestAuthority, kUnrelatedAuthority, kSystemDefault } bundle;
    const char *reason;  // in the HTTP client's line, TLS's reason
};
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

tdtest::TlsIdentity identity_of(RefusedCase::Identity identity) {
    const tdtest::TestPki &pki = tdtest::test_pki();
    switch (identity) {
    case RefusedCase::kServer: return pki.server;
    case RefusedCase::kUnknownAuthority: return pki.unknown_authority;
    case RefusedCase::kOtherHost: return pki.other_host;
    case RefusedCase::kExpired: return pki.expired;
    }
    return pki.server;
}

const char *bundle_of(RefusedCase::Bundle bundle) {
    const tdtest::TestPki &pki = tdtest::test_pki();
    switch (bundle) {
    case RefusedCase::kTestAuthority: return pki.authority_file.c_str();
    case RefusedCase::kUnrelatedAuthority: return pki.unrelated_authority_file.c_str();
    case RefusedCase::kSystemDefault: return nullptr;
    }
    return nullptr;
}

class CertificateRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CertificateRefused, OpenFailsBeforeAnyRequestAndSavesNothing) {
    const RefusedCase &c = GetParam();
    tdtest::HttpServer server(tdtest::fixture_dir(), identity_of(c.identity));
    ASSERT_TRUE(server.tls());
    ScopedEnv bundle("TONEDECK_CA_FILE", bundle_of(c.bundle));
    const std::string url = server.url("/mp3_stereo.mp3");
    const std::string cache = fresh_path(std::string("refused-") + c.name);

    Player p;
    p.set_cache_path(cache);
    EXPECT_EQ(p.open(url, 1), -1);
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_INFO, "online audio"));
    EXPECT_TRUE(failed_with_error_text(p.log(), url, kRefusedText));
    EXPECT_TRUE(refused_because(p.log(), url, c.reason));
    EXPECT_FALSE(p.log().contains(ANDROID_LOG_DEBUG, "auto download online file"));
    // The check comes before the request: the peer saw no header.
    EXPECT_TRUE(server.requests().empty()) << describe(server.requests());
    EXPECT_TRUE(no_file_at(cache));
    p.close();
    EXPECT_TRUE(no_file_at(cache));
    EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CertificateRefused,
    ::testing::Values(
        RefusedCase{"UnknownAuthority", RefusedCase::kUnknownAuthority, RefusedCase::kTestAuthority,
                    "server certificate verification failed"},
        RefusedCase{"WrongHostName", RefusedCase::kOtherHost, RefusedCase::kTestAuthority,
                    "does not match target host name '127.0.0.1'"},
        RefusedCase{"Expired", RefusedCase::kExpired, RefusedCase::kTestAuthority,
                    "server certificate verification failed"},
        RefusedCase{"BundleOfAnotherAuthority", RefusedCase::kServer, RefusedCase::kUnrelatedAuthority,
                    "server certificate verification failed"},
        // Unset, the setting is the system's bundle, which knows nothing of
        // the test authority: the default verifies too.
        RefusedCase{"SystemBundleByDefault", RefusedCase::kServer, RefusedCase::kSystemDefault,
                    "server certificate verification failed"}),
    [](const auto &info) { return std::string(info.param.name); });

// The resume after a cut is a connection of its own, and the server it meets
// is checked again: one that now shows a certificate for another host gets
// no range request, however often the download tries, and nothing is saved.
TEST(ResumeAfterACut, IsVerifiedAgain) {
    const tdtest::TestPki &pki = tdtest::test_pki();
    tdtest::HttpServer server(tdtest::fixture_dir(), pki.server);
    tdtest::Fault fault;
    fault.cut_after_bytes = 433027;
    fault.trickle_bytes_per_sec = 400 * 1024;  // the cut comes about a second after the open
    server.set_fault("/flac_long.flac", fault);
    const std::string url = server.url("/flac_long.flac");
    const std::string cache = fresh_path("resume-verified.flac");

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0) << p.log().dump();
    server.set_tls_identity(pki.other_host);
    ASSERT_TRUE(p.log().wait_for(url + ": SSL: certificate subject name (media.lurok.test) does not match target host "
                                       "name '127.0.0.1'",
                                 std::chrono::seconds(10)))
        << p.log().dump();
    // A few more attempts of the download thread and of the protocol.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(p.download_ended());
    EXPECT_EQ(is_download_over(), 0);
    const std::vector<tdtest::Request> requests = server.requests();
    EXPECT_EQ(requests.size(), 1u) << describe(requests);
    EXPECT_TRUE(carry_service_headers(requests));

    Java::get().stop_immediately();
    p.close();
    EXPECT_EQ(is_download_over(), 0);
    EXPECT_TRUE(no_file_at(cache));
    EXPECT_TRUE(notices().empty());
}

// ---------------------------------------------------------------- the bundle

struct BundleCase {
    const char *name;
    enum Kind { kMissing, kDirectory, kEmpty, kNoCertificate } kind;
    const char *line;  // after "CA bundle PATH"
    const char *error_text;
};
void PrintTo(const BundleCase &c, std::ostream *os) { *os << c.name; }

class UnusableBundle : public ::testing::TestWithParam<BundleCase> {};

// Never a quiet fall-back to no verification: the https open fails naming
// the path, while a plain http track, which has no certificate to check,
// plays as before.
TEST_P(UnusableBundle, FailsTheHttpsOpenNamingThePathAndLeavesHttpAlone) {
    const BundleCase &c = GetParam();
    tdtest::TempDir dir;
    const std::string path = (dir / "bundle.pem").string();
    switch (c.kind) {
    case BundleCase::kMissing: break;
    case BundleCase::kDirectory: std::filesystem::create_directory(path); break;
    case BundleCase::kEmpty: tdtest::write_file(path, std::string_view()); break;
    case BundleCase::kNoCertificate:
        // A key is PEM too, but trusts nobody.
        tdtest::write_file(path, tdtest::read_file(tdtest::test_pki().server.key_file));
        break;
    }
    ScopedEnv bundle("TONEDECK_CA_FILE", path.c_str());
    tdtest::HttpServer tls_server(tdtest::fixture_dir(), tdtest::test_pki().server);
    const std::string url = tls_server.url("/mp3_stereo.mp3");
    const std::string cache = fresh_path(std::string("bundle-") + c.name);
    {
        Player p;
        p.set_cache_path(cache);
        EXPECT_EQ(p.open(url, 1), -1);
        EXPECT_TRUE(p.log().contains(ANDROID_LOG_ERROR, std::string("CA bundle ") + path + c.line)) << p.log().dump();
        EXPECT_TRUE(failed_with_error_text(p.log(), url, c.error_text));
        EXPECT_TRUE(tls_server.requests().empty()) << describe(tls_server.requests());
        p.close();
        EXPECT_TRUE(no_file_at(cache));
        EXPECT_TRUE(notices().empty());
    }

    const std::string file = tdtest::fixture("mp3_stereo.mp3");
    tdtest::HttpServer plain(tdtest::fixture_dir());
    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(plain.url("/mp3_stereo.mp3"), 1), 0) << p.log().dump();
    EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
    ASSERT_TRUE(p.wait_download_end());
    EXPECT_TRUE(holds_copy(cache, tdtest::read_file(file)));
    EXPECT_FALSE(p.log().contains_prefix(ANDROID_LOG_ERROR, "CA bundle "));
    EXPECT_EQ(notices().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, UnusableBundle,
    ::testing::Values(BundleCase{"Missing", BundleCase::kMissing, " cannot be read: No such file or directory",
                                 "No such file or directory"},
                      BundleCase{"Directory", BundleCase::kDirectory, " is not a file", "Invalid argument"},
                      BundleCase{"Empty", BundleCase::kEmpty, " holds no PEM certificate",
                                 "Invalid data found when processing input"},
                      BundleCase{"KeyInsteadOfCertificates", BundleCase::kNoCertificate, " holds no PEM certificate",
                                 "Invalid data found when processing input"}),
    [](const auto &info) { return std::string(info.param.name); });

// Reads of a file, as inotify reports them: a watch from construction on.
class ReadWatch {
public:
    explicit ReadWatch(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_ACCESS), 0) << path;
    }
    ~ReadWatch() { close(fd_); }
    ReadWatch(const ReadWatch &) = delete;
    ReadWatch &operator=(const ReadWatch &) = delete;
    // Reads reported since the last call.
    int take() {
        int reads = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
            for (char *p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
                if (reinterpret_cast<inotify_event *>(p)->mask & IN_ACCESS) reads++;
        }
        return reads;
    }

private:
    int fd_;
};

// A bundle grown by repetition (an update step that appends instead of
// replacing) holds the same certificates many times over; TLS parses all of
// it for every new connection. An open over kept connections reads none of
// it (its check reads the file only once it has changed), it verifies as the
// bundle does, and is read again once it has changed.
TEST(RepeatedBundle, IsReadOncePerChangeAndVerifiesAsItself) {
    tdtest::TempDir dir;
    const std::string path = (dir / "grown.pem").string();
    const std::vector<uint8_t> authority = tdtest::read_file(tdtest::test_pki().authority_file);
    const std::vector<uint8_t> system_bundle = tdtest::read_file("/etc/ssl/certs/ca-certificates.crt");
    std::vector<uint8_t> grown;
    for (int i = 0; i < 40; i++) {
        grown.insert(grown.end(), system_bundle.begin(), system_bundle.end());
        grown.insert(grown.end(), authority.begin(), authority.end());
    }
    tdtest::write_file(path, grown);
    ScopedEnv bundle("TONEDECK_CA_FILE", path.c_str());
    tdtest::HttpServer server(tdtest::fixture_dir(), tdtest::test_pki().server);
    // A track whose open makes a range request: two connections an open.
    const std::string file = tdtest::fixture("aac_long.m4a");
    const std::string url = server.url("/aac_long.m4a");
    ReadWatch watch(path);

    struct Step {
        const char *what;
        bool change_first;  // rewrite the bundle (same bytes, a new time) before the open
        bool read;          // the open reads the bundle
    } steps[] = {{"first open", false, true},
                 {"second open", false, false},
                 {"third open", false, false},
                 {"after the bundle changed", true, true},
                 {"and once more", false, false}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.change_first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            tdtest::write_file(path, grown);
            watch.take();
        }
        const int connections_before = server.connections_accepted();
        Player p;
        ASSERT_EQ(p.open(url, 0), 0) << p.log().dump();
        EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
        p.close();
        const int reads = watch.take();
        // TLS reads the bundle for each new connection; a kept one that the
        // server closed meanwhile (it keeps an idle one 2 s) is made again.
        const bool new_connection = server.connections_accepted() > connections_before;
        if (step.read) {
            EXPECT_GT(reads, 0);
        } else if (!new_connection) {
            EXPECT_EQ(reads, 0);
        }
    }
    EXPECT_GE(server.requests().size(), 10u) << describe(server.requests());
}

// ---------------------------------------------------------------- redirects

struct RedirectCase {
    const char *name;
    bool trusted_target;  // the https server has the certificate for 127.0.0.1, else one for another host
    bool bundle_missing;  // TONEDECK_CA_FILE names nothing: a plain URL opens without it
    const char *reason;   // in the HTTP client's line when the open fails
};
void PrintTo(const RedirectCase &c, std::ostream *os) { *os << c.name; }

class RedirectToHttps : public ::testing::TestWithParam<RedirectCase> {};

// The options of the input reach the connection a redirect makes: the target
// is checked like an https URL opened directly (a plain URL needs no bundle,
// but its https target finds none to trust), and the track as opened is what
// the notice names.
TEST_P(RedirectToHttps, IsVerifiedLikeADirectHttpsOpen) {
    const RedirectCase &c = GetParam();
    const tdtest::TestPki &pki = tdtest::test_pki();
    tdtest::TempDir dir;
    const std::string missing = (dir / "no-bundle.pem").string();
    ScopedEnv bundle("TONEDECK_CA_FILE", c.bundle_missing ? missing.c_str() : pki.authority_file.c_str());
    tdtest::HttpServer target(tdtest::fixture_dir(), c.trusted_target ? pki.server : pki.other_host);
    tdtest::HttpServer plain(tdtest::fixture_dir());
    tdtest::Fault redirect;
    redirect.redirect_to = target.url("/mp3_stereo.mp3");
    plain.set_fault("/moved.mp3", redirect);
    const std::string url = plain.url("/moved.mp3");
    const std::string cache = fresh_path(std::string("redirected-") + c.name);
    const std::string file = tdtest::fixture("mp3_stereo.mp3");

    Player p;
    p.set_cache_path(cache);
    const int result = p.open(url, 1);
    EXPECT_TRUE(carry_service_headers(plain.requests()));
    if (c.reason == nullptr) {
        ASSERT_EQ(result, 0) << p.log().dump();
        EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
        ASSERT_TRUE(p.wait_download_end());
        EXPECT_TRUE(holds_copy(cache, tdtest::read_file(file)));
        EXPECT_TRUE(carry_service_headers(target.requests()));
        const std::vector<Notice> got = notices();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].url, url);
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(failed_with_error_text(p.log(), url, kRefusedText));
        EXPECT_TRUE(refused_because(p.log(), url, c.reason));
        EXPECT_TRUE(target.requests().empty()) << describe(target.requests());
        p.close();
        EXPECT_TRUE(no_file_at(cache));
        EXPECT_TRUE(notices().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, RedirectToHttps,
                         ::testing::Values(RedirectCase{"ToTheTrustedServer", true, false, nullptr},
                                           RedirectCase{"ToAServerForAnotherHost", false, false,
                                                        "does not match target host name '127.0.0.1'"},
                                           // The bundle is checked for an https URL only.
                                           RedirectCase{"WithoutABundle", true, true, "Problem with the SSL CA cert"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the service

// With the domain an address, 127.0.0.1, as these tests set it: the host
// decides, over either scheme, and an address has no names below it.
TEST(ServiceHost, DecidesWhatIsOnline) {
    struct Case {
        const char *url;
        int type;
    } cases[] = {
        {"https://127.0.0.1:18443/a.mp3?from=http://127.0.0.1", 1},
        {"http://127.0.0.1/a.mp3", 1},
        {"https://listener:pass@127.0.0.1:1/a.mp3", 1},
        {"https://localhost:18443/a.mp3?from=http://127.0.0.1", 2},
        {"http://localhost/127.0.0.1/a.mp3", 2},
        {"https://127.0.0.1@localhost/a.mp3", 2},
        {"https://1.127.0.0.1/a.mp3", 2},
        {"https://127.0.0.1.example/a.mp3", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        tdtest::LogCapture log;
        EXPECT_EQ(get_audio_type(c.url), c.type);
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, c.type == 1 ? "online audio" : "offline audio"));
    }
}

}  // namespace
