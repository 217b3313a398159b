// The engine against the test server as the online service, without Java:
// a player killed in the middle of a download, two players saving to one
// cache path, a disk that refuses the writes, the setting that bounds how
// long an outage is waited out, a read that needs ranges the server does not
// give, and cache paths at the file system's limits. A process of its own,
// as the test server's host must be the service's from the first open on.
#include <android/log.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_helpers.h"
#include "http_server.h"
#include "soundmill/soundmill.h"
#include "soundmill/test_hooks.h"

using namespace engine_test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const bool kOnlineHost = tdtest::serve_tests_as_the_service();

std::optional<std::vector<uint8_t>> bytes_at(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long long size_at(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

long ms_since(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The completion notices, with what the cache path held when each came.
struct Notice {
    std::string url;
    std::optional<std::vector<uint8_t>> cache_file;
};
std::mutex g_notices_mutex;
std::vector<Notice> g_notices;  // g_notices_mutex

void record_notice(const char *url) {
    Notice n{url, bytes_at(g_cache_path)};
    std::lock_guard<std::mutex> lock(g_notices_mutex);
    g_notices.push_back(std::move(n));
}

std::vector<Notice> take_notices() {
    std::lock_guard<std::mutex> lock(g_notices_mutex);
    return std::exchange(g_notices, {});
}

// A session of this test that saves URL into CACHE and hears of its end.
class SavingSession : public Session {
public:
    SavingSession(const std::string &url, const std::string &cache) : url_(url) {
        take_notices();
        g_download_complete_hook = record_notice;
        set_auto_download_cache_path(cache.c_str(), static_cast<int>(cache.size()));
    }
    int open() { return Session::open(url_, 1); }
    std::vector<uint8_t> pull_to_end() { return pull_all(kPullBytes, kPullCapacityBytes); }
    // Pulls until the download thread has ended, on whatever path, and
    // nothing more comes.
    std::vector<uint8_t> pull_until_ended(const tdtest::LogCapture &log) {
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(kPullCapacityBytes);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        for (int empty = 0; empty < 2 && Clock::now() < deadline;) {
            const int n = tonedeck::pull_pcm(kPullBytes, buf.data(), kPullCapacityBytes);
            if (n > 0) {
                out.insert(out.end(), buf.begin(), buf.begin() + n);
                empty = 0;
            } else if (log.count("download_thread_process end") > 0) {
                empty++;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return out;
    }

private:
    std::string url_;
};

// The whole track came, and was at the cache path before the notice of it.
void expect_saved(const std::string &cache, const std::vector<uint8_t> &served, const std::string &url) {
    EXPECT_TRUE(bytes_at(cache) == served) << size_at(cache) << " bytes at " << cache << ", " << served.size()
                                           << " served";
    EXPECT_TRUE(tdtest::temporaries_beside(cache).empty()) << "a temporary file is left";
    EXPECT_EQ(tdtest::download_file_bytes(cache), -1) << "the download's file is still open";
    const std::vector<Notice> notices = take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].url, url);
    EXPECT_TRUE(notices[0].cache_file == served) << "the notice came before the file was whole at its path";
}

// ---------------------------------------------------------------- a kill

// The child: a player that saves URL into CACHE until it is killed. The
// parent kills it long before the alarm, which only ends an orphan. It runs
// in a process of its own, started afresh (a fork of this one would inherit
// the locks that the test server's threads hold at that moment).
// The children that save: this test program started afresh (a fork of this
// one would inherit the locks that the test server's threads hold at that
// moment), told what to do by the environment.
constexpr const char *kChildUrlEnv = "TONEDECK_SAVE_CHILD_URL";
constexpr const char *kChildCacheEnv = "TONEDECK_SAVE_CHILD_CACHE";
constexpr const char *kChildNamedEnv = "TONEDECK_SAVE_CHILD_NAMED";    // "1": temporary names, no unnamed file
constexpr const char *kChildServedEnv = "TONEDECK_SAVE_CHILD_SERVED";  // the fixture the server sends

// Why a saving child ended, as its exit code.
enum ChildExit { kSaved = 0, kNoInit = 3, kNoOpen = 4, kNotOver = 5, kNoNotice = 6, kNotWhatItSaved = 7 };

struct ChildSetup {
    const char *url, *cache;
};
std::optional<ChildSetup> child_setup() {
    const char *url = std::getenv(kChildUrlEnv);
    const char *cache = std::getenv(kChildCacheEnv);
    if (url == nullptr || cache == nullptr) return std::nullopt;
    const char *named = std::getenv(kChildNamedEnv);
    sm_test_allow_unnamed_cache_files(named != nullptr && std::strcmp(named, "1") == 0 ? 0 : 1);
    return ChildSetup{url, cache};
}

// The parent kills it long before the alarm, which only ends an orphan.
TEST(SaveChild, SavesUntilKilled) {
    const std::optional<ChildSetup> setup = child_setup();
    if (!setup || std::getenv(kChildServedEnv) != nullptr) GTEST_SKIP() << "runs only as a child of KilledMidDownload";
    alarm(60);
    if (init_audioplayer() != 1) _exit(kNoInit);
    set_auto_download_cache_path(setup->cache, static_cast<int>(std::strlen(setup->cache)));
    if (open_input(setup->url, 1) != 0) _exit(kNoOpen);
    for (;;) pause();
}

// Saves its track to the end; exits kSaved when it was told once that the
// download is whole and the cache path then held exactly its track.
TEST(SaveChild, SavesAndChecksWhatItWasToldOf) {
    const std::optional<ChildSetup> setup = child_setup();
    const char *served = std::getenv(kChildServedEnv);
    if (!setup || served == nullptr) GTEST_SKIP() << "runs only as a child of TwoPlayersOnePath";
    alarm(60);
    const std::vector<uint8_t> track = tdtest::read_file(tdtest::fixture(served));
    SavingSession s(setup->url, setup->cache);
    if (s.open() != 0) _exit(kNoOpen);
    if (!s.wait_download()) _exit(kNotOver);
    const std::vector<Notice> notices = take_notices();
    if (notices.size() != 1) _exit(kNoNotice);
    _exit(notices[0].cache_file == track ? kSaved : kNotWhatItSaved);
}

// Starts this test program as a saving child; its pid, or -1.
pid_t spawn_saver(const std::string &url, const std::string &cache, bool named, const char *served = nullptr) {
    std::vector<std::string> env{std::string(kChildUrlEnv) + "=" + url, std::string(kChildCacheEnv) + "=" + cache,
                                 std::string(kChildNamedEnv) + "=" + (named ? "1" : "0")};
    if (served != nullptr) env.push_back(std::string(kChildServedEnv) + "=" + served);
    return tdtest::spawn_self(std::string("SaveChild.") + (served ? "SavesAndChecksWhatItWasToldOf" : "SavesUntilKilled"),
                              env);
}

// Where the file system has no unnamed files, a download writes under a
// temporary name; the tests make that happen with the media layer's hook.
struct KillCase {
    const char *name;
    bool earlier_file;  // the cache path holds a file from before
    bool named;         // the download's file has a temporary name
};
void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

class KilledMidDownload : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledMidDownload, LeavesTheCachePathAsItWasAndNothingThatPilesUp) {
    const KillCase &c = GetParam();
    const std::vector<uint8_t> served = tdtest::read_file(tdtest::fixture("flac_long.flac"));
    tdtest::HttpServer server(tdtest::fixture_dir());
    tdtest::Fault slow;
    slow.trickle_bytes_per_sec = 200 * 1024;  // about four seconds for the track
    server.set_fault("/flac_long.flac", slow);
    const std::string url = server.url("/flac_long.flac");
    tdtest::TempDir dir;
    const std::string cache = (dir / "track.flac").string();
    const std::string earlier = "an earlier download of this track\n";
    if (c.earlier_file) tdtest::write_file(cache, earlier);

    const pid_t child = spawn_saver(url, cache, c.named);
    ASSERT_GT(child, 0);
    const long long kill_at_bytes = 256 * 1024;
    const bool under_way = tdtest::wait_until([&] { return tdtest::download_file_bytes(cache, child) >= kill_at_bytes; },
                                              std::chrono::seconds(20));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(under_way) << "the child's download never got going (exit " << status << ")";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // The cache path is as it was. An unnamed file went with the process; a
    // named one stays until the next download to the path.
    if (c.earlier_file) {
        EXPECT_TRUE(bytes_at(cache) == std::vector<uint8_t>(earlier.begin(), earlier.end()));
    } else {
        EXPECT_EQ(size_at(cache), -1);
    }
    const std::vector<std::string> left = tdtest::temporaries_beside(cache);
    if (c.named) {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_GE(size_at((dir / left[0]).string()), kill_at_bytes);
    } else {
        EXPECT_TRUE(left.empty()) << left[0];
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              (c.earlier_file ? 1 : 0) + (c.named ? 1 : 0));

    // The next download to the path removes what the kill left and saves.
    server.clear_faults();
    tdtest::LogCapture log;
    SavingSession next(url, cache);
    ASSERT_EQ(next.open(), 0);
    EXPECT_TRUE(tdtest::pcm_equal(next.pull_to_end(), tdtest::reference_pcm(tdtest::fixture("flac_long.flac"))));
    expect_saved(cache, served, url);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    if (c.named) {
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "removed " + left[0] + ", left by a download to " + cache +
                                                       " that did not finish"))
            << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledMidDownload,
                         ::testing::Values(KillCase{"NothingAtThePath", false, false},
                                           KillCase{"AnEarlierFileAtThePath", true, false},
                                           KillCase{"NamedNothingAtThePath", false, true},
                                           KillCase{"NamedAnEarlierFileAtThePath", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- one path, two players

struct SharedPathCase {
    const char *name;
    bool named;
};
void PrintTo(const SharedPathCase &c, std::ostream *os) { *os << c.name; }

class TwoPlayersOnePath : public ::testing::TestWithParam<SharedPathCase> {};

// Two processes save different tracks to one cache path at the same time:
// each is told of a whole copy of its own track, the one to finish last
// stays, and nothing else is left.
TEST_P(TwoPlayersOnePath, EachSavesItsOwnTrackAndTheLastToFinishStays) {
    const SharedPathCase &c = GetParam();
    tdtest::HttpServer server(tdtest::fixture_dir());
    tdtest::Fault slow, fast;
    slow.trickle_bytes_per_sec = 250 * 1024;   // flac_long: about three and a half seconds
    fast.trickle_bytes_per_sec = 1024 * 1024;  // mp3_long: half a second
    server.set_fault("/flac_long.flac", slow);
    server.set_fault("/mp3_long.mp3", fast);
    tdtest::TempDir dir;
    const std::string cache = (dir / "track").string();

    const pid_t first = spawn_saver(server.url("/flac_long.flac"), cache, c.named, "flac_long.flac");
    ASSERT_GT(first, 0);
    // The second starts while the first is writing.
    const bool under_way = tdtest::wait_until([&] { return tdtest::download_file_bytes(cache, first) >= 200 * 1024; },
                                              std::chrono::seconds(20));
    const pid_t second = under_way ? spawn_saver(server.url("/mp3_long.mp3"), cache, c.named, "mp3_long.mp3") : -1;
    int status_first = 0, status_second = 0;
    if (second > 0) {
        ASSERT_EQ(waitpid(second, &status_second, 0), second);
    }
    ASSERT_EQ(waitpid(first, &status_first, 0), first);
    ASSERT_TRUE(under_way) << "the first download never got going";
    EXPECT_TRUE(WIFEXITED(status_second) && WEXITSTATUS(status_second) == kSaved) << "status " << status_second;
    EXPECT_TRUE(WIFEXITED(status_first) && WEXITSTATUS(status_first) == kSaved) << "status " << status_first;

    EXPECT_TRUE(bytes_at(cache) == tdtest::read_file(tdtest::fixture("flac_long.flac")))
        << size_at(cache) << " bytes at the cache path";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Files, TwoPlayersOnePath,
                         ::testing::Values(SharedPathCase{"Unnamed", false}, SharedPathCase{"Named", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a full disk

// Every write past the limit fails, as on a full file system; the track
// plays whole, nothing is kept, and the failure is logged once with the
// count of the writes that failed after it.
TEST(WritesFail, AreLoggedOnceWithTheCountAndNothingIsKept) {
    const std::string file = tdtest::fixture("flac_long.flac");
    tdtest::HttpServer server(tdtest::fixture_dir());
    const std::string url = server.url("/flac_long.flac");
    tdtest::TempDir dir;
    const std::string cache = (dir / "track.flac").string();

    tdtest::LogCapture log;
    std::vector<uint8_t> pcm;
    {
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = 128 * 1024;
        auto *old_action = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        SavingSession s(url, cache);
        const int opened = s.open();
        if (opened == 0) pcm = s.pull_to_end();
        close_audioplayer();
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, old_action);
        ASSERT_EQ(opened, 0) << log.dump();
    }
    EXPECT_TRUE(tdtest::pcm_equal(pcm, tdtest::reference_pcm(file)));
    const std::string failure = std::string("cache file write failed: ") + std::strerror(EFBIG);
    EXPECT_EQ(log.count(failure), 1) << log.dump();
    unsigned long long held_back = 0;
    const std::string count_tail = " more like \"" + failure + "\" not logged";
    for (const tdtest::LogLine &line : log.lines()) {
        if (line.text.size() > count_tail.size() &&
            line.text.compare(line.text.size() - count_tail.size(), count_tail.size(), count_tail) == 0)
            held_back += std::stoull(line.text);
    }
    // The track is several times the limit: many writes failed.
    EXPECT_GE(held_back, 3u) << log.dump();
    EXPECT_EQ(size_at(cache), -1);
    EXPECT_TRUE(tdtest::temporaries_beside(cache).empty());
    EXPECT_TRUE(take_notices().empty());
}

// ---------------------------------------------------------------- the limit

struct LimitCase {
    const char *name;
    const char *resume_s;  // TONEDECK_RESUME_S
    int outage_ms;
    bool whole;  // the outage ends within the limit
};
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class ResumeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ResumeLimit, BoundsTheWaitForTheServer) {
    const LimitCase &c = GetParam();
    const tdtest::ScopedEnv limit("TONEDECK_RESUME_S", c.resume_s);
    const std::string file = tdtest::fixture("flac_long.flac");
    const std::vector<uint8_t> served = tdtest::read_file(file);
    const std::vector<uint8_t> reference = tdtest::reference_pcm(file);
    tdtest::HttpServer server(tdtest::fixture_dir());
    tdtest::Fault outage;
    outage.outage_at_bytes = 433027;
    outage.outage_ms = c.outage_ms;
    outage.trickle_bytes_per_sec = 1024 * 1024;
    server.set_fault("/flac_long.flac", outage);
    const std::string url = server.url("/flac_long.flac");
    tdtest::TempDir dir;
    const std::string cache = (dir / "track.flac").string();

    tdtest::LogCapture log;
    SavingSession s(url, cache);
    const auto start = Clock::now();
    ASSERT_EQ(s.open(), 0);
    const std::vector<uint8_t> pcm = s.pull_until_ended(log);
    ASSERT_TRUE(log.wait_for("download_thread_process end", std::chrono::seconds(1))) << log.dump();
    const long took_ms = ms_since(start);
    if (c.whole) {
        EXPECT_GE(took_ms, c.outage_ms);
        EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_INFO, "input taken up at byte 433027 after ")) << log.dump();
        EXPECT_TRUE(tdtest::pcm_equal(pcm, reference));
        expect_saved(cache, served, url);
        return;
    }
    // Given up after the setting's second, long before the server is back.
    EXPECT_LT(took_ms, c.outage_ms - 5000);
    long waited_ms = -1;
    for (const tdtest::LogLine &line : log.lines())
        if (line.prio == ANDROID_LOG_WARN) std::sscanf(line.text.c_str(), "input given up at byte 433027 after %ld ms", &waited_ms);
    EXPECT_GE(waited_ms, 1000) << log.dump();
    EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "download error & no retry_time ")) << log.dump();
    // Over, and short: nothing more will come.
    EXPECT_EQ(is_download_over(), 1);
    EXPECT_LT(get_cache_percent(), 100);
    EXPECT_LT(pcm.size(), reference.size());
    EXPECT_EQ(size_at(cache), -1);
    EXPECT_TRUE(tdtest::temporaries_beside(cache).empty());
    EXPECT_TRUE(take_notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ResumeLimit,
    ::testing::Values(LimitCase{"GivesUpAfterIt", "1", 20000, false},
                      LimitCase{"WaitsAsLongAsItAllows", "15", 8000, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ranges

// A long FLAC saved while it plays, its first read failing as the test says.
class NeedsRanges : public ::testing::Test {
protected:
    ~NeedsRanges() override { sm_test_inject_read_errors(0, 0); }

    tdtest::HttpServer server{tdtest::fixture_dir()};
    tdtest::TempDir dir;
    const std::string cache = (dir / "track.flac").string();
    tdtest::LogCapture log;
    SavingSession s{server.url("/flac_long.flac"), cache};
};

TEST_F(NeedsRanges, AReadThatNeedsThemEndsTheDownloadAtOnce) {
    sm_test_inject_read_errors(1, SM_ERROR_NEEDS_RANGES);
    const auto start = Clock::now();
    ASSERT_EQ(s.open(), 0);
    ASSERT_TRUE(log.wait_for("download_thread_process end", std::chrono::seconds(10))) << log.dump();
    sm_test_inject_read_errors(0, 0);
    // The budget of failed reads would take seconds of pauses.
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_TRUE(log.contains(ANDROID_LOG_WARN, "download ends: the track needs byte ranges that the server does not give"))
        << log.dump();
    EXPECT_EQ(log.count("download error & no retry_time "), 0);
    EXPECT_EQ(is_download_over(), 1);
    EXPECT_LT(get_cache_percent(), 100);
    EXPECT_EQ(size_at(cache), -1);
    EXPECT_TRUE(tdtest::temporaries_beside(cache).empty());
    EXPECT_TRUE(take_notices().empty());
}

// A read that fails as a resume does when the server answers with another
// resource (AVERROR(ESPIPE)) is a failed read like any other: retried, and
// the download goes on to its end; it is not taken for needing ranges.
TEST_F(NeedsRanges, AFailedResumeIsNotTakenForIt) {
    sm_test_inject_read_errors(1, AVERROR(ESPIPE));
    ASSERT_EQ(s.open(), 0);
    ASSERT_TRUE(s.wait_download()) << log.dump();
    EXPECT_FALSE(log.contains(ANDROID_LOG_WARN, "download ends: the track needs byte ranges that the server does not give"))
        << log.dump();
    EXPECT_TRUE(bytes_at(cache) == tdtest::read_file(tdtest::fixture("flac_long.flac"))) << "the whole track is saved";
}

// ---------------------------------------------------------------- long paths

// A cache path whose temporary name would pass a limit of the file system
// if it were the path with a token and ".part" added.
struct PathCase {
    const char *name;
    bool longest_path;  // PATH_MAX - 1 bytes in all; else a name of NAME_MAX bytes
    bool named;         // the download's file has its temporary name from the start
};
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

std::string cache_path_for(const PathCase &c, const fs::path &dir) {
    if (!c.longest_path) return (dir / std::string(NAME_MAX - 5, 'n')).string() + ".mp3";
    std::string path = dir.string();
    while (path.size() + 1 + 200 + 1 + 16 < PATH_MAX - 1) path += "/" + std::string(200, 'd');
    fs::create_directories(path);
    path += "/";
    return path + std::string(PATH_MAX - 1 - path.size() - 4, 'f') + ".mp3";
}

class CachePathAtTheLimit : public ::testing::TestWithParam<PathCase> {};

TEST_P(CachePathAtTheLimit, IsSavedWholeWithNoTemporaryFileLeft) {
    const PathCase &c = GetParam();
    const std::string file = tdtest::fixture("mp3_stereo.mp3");
    const std::vector<uint8_t> served = tdtest::read_file(file);
    tdtest::HttpServer server(tdtest::fixture_dir());
    const std::string url = server.url("/mp3_stereo.mp3");
    tdtest::TempDir dir;
    const std::string cache = cache_path_for(c, dir.path());
    ASSERT_EQ(cache.size(), c.longest_path ? static_cast<size_t>(PATH_MAX - 1) : dir.path().string().size() + 1 + NAME_MAX - 1);

    tdtest::LogCapture log;
    sm_test_allow_unnamed_cache_files(c.named ? 0 : 1);
    {
        SavingSession s(url, cache);
        const int opened = s.open();
        sm_test_allow_unnamed_cache_files(1);
        ASSERT_EQ(opened, 0);
        EXPECT_TRUE(tdtest::pcm_equal(s.pull_to_end(), tdtest::reference_pcm(file)));
    }
    EXPECT_TRUE(bytes_at(cache) == served) << log.dump();
    // The file is all its directory holds: no temporary file, whatever its name.
    const fs::path parent = fs::path(cache).parent_path();
    EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
    const std::vector<Notice> notices = take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].cache_file == served);
}

INSTANTIATE_TEST_SUITE_P(Paths, CachePathAtTheLimit,
                         ::testing::Values(PathCase{"NameOfNameMaxBytes", false, false},
                                           PathCase{"PathOfPathMaxBytes", true, false},
                                           PathCase{"NamedNameOfNameMaxBytes", false, true},
                                           PathCase{"NamedPathOfPathMaxBytes", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
