// The engine against the test server as the online service, without Java:
// a player killed in the middle of a download, the setting that bounds how
// long an outage is waited out, a read that needs ranges the server does not
// give, and cache paths at the file system's limits. A process of its own,
// as the test server's host must be the service's from the first open on.
#include <android/log.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Online inputs are those of the service's domain; the test server is it.
const bool kOnlineHost = [] {
    setenv("TONEDECK_SERVICE_DOMAIN", "127.0.0.1", 0);
    return true;
}();

// Room for the request and the largest frame of the fixtures.
constexpr int kPullBytes = 8192;
constexpr int kPullCapacityBytes = kPullBytes + 65536;

std::optional<std::vector<uint8_t>> bytes_at(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long long size_at(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string temporary_path(const std::string &cache_path) { return cache_path + ".part"; }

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
            const int n = get_audio_buf(nullptr, nullptr, nullptr, kPullBytes, buf.data(), kPullCapacityBytes);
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
    EXPECT_EQ(size_at(temporary_path(cache)), -1) << "the temporary file is left";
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
constexpr const char *kChildUrlEnv = "TONEDECK_KILL_CHILD_URL";
constexpr const char *kChildCacheEnv = "TONEDECK_KILL_CHILD_CACHE";

[[noreturn]] void save_until_killed(const std::string &url, const std::string &cache) {
    alarm(60);
    if (init_audioplayer() != 1) _exit(3);
    set_auto_download_cache_path(cache.c_str(), static_cast<int>(cache.size()));
    if (open_input(url.c_str(), 1) != 0) _exit(4);
    for (;;) pause();
}

TEST(KillChild, SavesUntilKilled) {
    const char *url = std::getenv(kChildUrlEnv);
    const char *cache = std::getenv(kChildCacheEnv);
    if (url == nullptr || cache == nullptr) GTEST_SKIP() << "runs only as the child of KilledMidDownload";
    save_until_killed(url, cache);
}

// Starts this test program as the saving child; its pid, or -1.
pid_t spawn_saver(const std::string &url, const std::string &cache) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) env.emplace_back(*e);
    env.push_back(std::string(kChildUrlEnv) + "=" + url);
    env.push_back(std::string(kChildCacheEnv) + "=" + cache);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = tdtest::self_command();
    words.push_back("--gtest_filter=KillChild.SavesUntilKilled");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

struct KillCase {
    const char *name;
    bool earlier_file;  // the cache path holds a file from before
};
void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

class KilledMidDownload : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledMidDownload, LeavesTheCachePathAsItWasAndTheNextDownloadStartsOver) {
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

    const pid_t child = spawn_saver(url, cache);
    ASSERT_GT(child, 0);
    const long long kill_at_bytes = 256 * 1024;
    const bool under_way =
        tdtest::wait_until([&] { return size_at(temporary_path(cache)) >= kill_at_bytes; }, std::chrono::seconds(20));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(under_way) << "the child's download never got going (exit " << status << ")";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // The kill left its temporary file, and the cache path as it was.
    EXPECT_GE(size_at(temporary_path(cache)), kill_at_bytes);
    EXPECT_LT(size_at(temporary_path(cache)), static_cast<long long>(served.size()));
    if (c.earlier_file) {
        EXPECT_TRUE(bytes_at(cache) == std::vector<uint8_t>(earlier.begin(), earlier.end()));
    } else {
        EXPECT_EQ(size_at(cache), -1);
    }

    // The next download to the path starts the temporary file over.
    server.clear_faults();
    SavingSession next(url, cache);
    ASSERT_EQ(next.open(), 0);
    EXPECT_TRUE(tdtest::pcm_equal(next.pull_to_end(), tdtest::reference_pcm(tdtest::fixture("flac_long.flac"))));
    expect_saved(cache, served, url);
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledMidDownload,
                         ::testing::Values(KillCase{"NothingAtThePath", false},
                                           KillCase{"AnEarlierFileAtThePath", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the limit

// Sets an environment variable for a scope. Only while no engine thread
// runs: the open reads it, and setenv() must not race a getenv().
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
};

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
    ScopedEnv limit("TONEDECK_RESUME_S", c.resume_s);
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
    EXPECT_EQ(is_download_over(), 0);
    EXPECT_LT(pcm.size(), reference.size());
    EXPECT_EQ(size_at(cache), -1);
    EXPECT_EQ(size_at(temporary_path(cache)), -1);
    EXPECT_TRUE(take_notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ResumeLimit,
    ::testing::Values(LimitCase{"GivesUpAfterIt", "1", 20000, false},
                      LimitCase{"WaitsAsLongAsItAllows", "15", 8000, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ranges

TEST(NeedsRanges, AReadThatNeedsThemEndsTheDownloadAtOnce) {
    tdtest::HttpServer server(tdtest::fixture_dir());
    const std::string url = server.url("/flac_long.flac");
    tdtest::TempDir dir;
    const std::string cache = (dir / "track.flac").string();
    tdtest::LogCapture log;
    SavingSession s(url, cache);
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
    EXPECT_EQ(is_download_over(), 0);
    EXPECT_EQ(size_at(cache), -1);
    EXPECT_EQ(size_at(temporary_path(cache)), -1);
    EXPECT_TRUE(take_notices().empty());
}

// ---------------------------------------------------------------- long paths

// A cache path whose temporary name would pass a limit of the file system
// if it were the path plus ".part".
struct PathCase {
    const char *name;
    bool longest_path;  // PATH_MAX - 1 bytes in all; else a name of NAME_MAX bytes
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
    {
        SavingSession s(url, cache);
        ASSERT_EQ(s.open(), 0);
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
                         ::testing::Values(PathCase{"NameOfNameMaxBytes", false},
                                           PathCase{"PathOfPathMaxBytes", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
