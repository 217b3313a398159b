// The engine with its payloads out of memory: long tracks local and over the
// test server (with and without a cache file) play and seek as the ffmpeg
// command decodes them, with their payloads where they belong and no more of
// them in memory than the window; payloads that are no byte range (Ogg, a
// mixed MP3) still play; a store directory that is missing, read-only or a
// 1 MiB tmpfs costs nothing but memory; a local file cut or rewritten under
// the player ends in a clear error, never in other audio; and no store file
// is ever left in its directory, also after a SIGKILL. A process of its own:
// the test server's host is the online service from the first open on, and
// the children it starts to mount their own file systems are this program
// started afresh.
#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_helpers.h"
#include "http_server.h"
#include "mix/scrambler.h"
#include "player/player_internal.h"
#include "queue/packet_store.h"

using namespace engine_test;
using tonedeck::payload::PayloadWindow;

namespace {

const bool kOnlineHost = tdtest::serve_tests_as_the_service();

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// TONEDECK_STORE_DIR for a scope, set while no engine thread runs.
class StoreDir {
public:
    explicit StoreDir(const std::string &dir) { setenv("TONEDECK_STORE_DIR", dir.c_str(), 1); }
    ~StoreDir() { unsetenv("TONEDECK_STORE_DIR"); }
};

// Pulls to the end, checking after every pull that the window stays within
// its memory and that the store directory shows no file.
std::vector<uint8_t> pull_watching(Session &s, const std::string &store_dir) {
    size_t widest = 0;
    bool named = false;
    std::vector<uint8_t> pcm = s.pull_all(kPullBytes, kPullCapacityBytes, 1 << 20, [&](size_t) {
        widest = std::max(widest, tonedeck::pcm_window_bytes());
        named = named || !entries(store_dir).empty();
    });
    EXPECT_GT(widest, 0u);
    EXPECT_LE(widest, PayloadWindow::kMaxBytes) << "the payloads held in memory exceed the window";
    EXPECT_FALSE(named) << "a store file has a name in " << store_dir;
    return pcm;
}

// Seeks to a few places of the whole downloaded track; each must give the
// reference from the sample of its time (MP3 and FLAC decode exactly after
// their pre-roll).
void expect_exact_seeks(const std::vector<uint8_t> &reference) {
    const int rate = get_samplerate();
    const int frame_bytes = 2 * get_channel();
    ASSERT_GT(rate, 0);
    std::mt19937 rng(17);
    std::uniform_int_distribution<int64_t> at_us(0, get_duration() - 2000000);
    std::vector<uint8_t> buf(kPullCapacityBytes);
    for (int n = 0; n < 12; n++) {
        const int64_t t = n == 0 ? 0 : at_us(rng);
        SCOPED_TRACE("seek to " + std::to_string(t) + " us");
        seek_to_us(t);
        std::vector<uint8_t> got;
        while (got.size() < 3 * kPullBytes) {
            const int r = tonedeck::pull_pcm(kPullBytes, buf.data(), kPullCapacityBytes);
            ASSERT_GT(r, 0);
            got.insert(got.end(), buf.begin(), buf.begin() + r);
        }
        const size_t from = static_cast<size_t>(t * rate / 1000000) * static_cast<size_t>(frame_bytes);
        ASSERT_LE(from + got.size(), reference.size());
        EXPECT_TRUE(tdtest::pcm_equal(got, std::vector<uint8_t>(reference.begin() + static_cast<long>(from),
                                                                reference.begin() + static_cast<long>(from + got.size()))));
    }
}

// ------------------------------------------------ where the payloads are

enum class Where { kLocal, kHttp, kHttpCached };
enum class Expect { kOrigin, kStore };
struct TrackCase {
    const char *name;
    const char *fixture;
    Where where;
    bool mixed;       // played as its mixed copy
    Expect payloads;  // where (nearly) all payloads must be
    bool seeks;       // exact seeks are checked
};
void PrintTo(const TrackCase &c, std::ostream *os) { *os << c.name; }

class Tracks : public ::testing::TestWithParam<TrackCase> {};

TEST_P(Tracks, PlayAsTheReferenceWithThePayloadsWhereTheyBelong) {
    const TrackCase &c = GetParam();
    const std::string original = tdtest::fixture(c.fixture);
    const std::vector<uint8_t> reference = tdtest::reference_pcm(original);
    tdtest::TempDir dir, store_dir;
    StoreDir store(store_dir.path());
    std::string input = original;
    if (c.mixed) {
        input = (dir / "mixed.mp3").string();
        ASSERT_EQ(audio_handle(original.c_str(), input.c_str()), 1);
    }
    tdtest::HttpServer server(tdtest::fixture_dir());
    if (c.where != Where::kLocal) input = server.url(std::string("/") + c.fixture);
    const std::string cache = (dir / "cache.bin").string();
    const std::string cache_path = c.where == Where::kHttpCached ? cache : "";
    set_auto_download_cache_path(cache_path.c_str(), static_cast<int>(cache_path.size()));

    tdtest::LogCapture log;
    Session s;
    ASSERT_EQ(s.open(input, 1), 0);
    const std::vector<uint8_t> pcm = pull_watching(s, store_dir.path());
    EXPECT_TRUE(tdtest::pcm_equal(pcm, reference));
    ASSERT_TRUE(s.wait_download());

    const tonedeck::payload::Payloads::Counts counts = tonedeck::store().payload_counts();
    const uint64_t all = counts.origin_bytes + counts.store_bytes + counts.memory_bytes;
    EXPECT_EQ(all, static_cast<uint64_t>(tonedeck::store().hold().size_bytes()));
    EXPECT_EQ(counts.memory_bytes, 0u) << "payloads in memory";
    EXPECT_EQ(counts.memory_held_bytes, 0u);
    if (c.payloads == Expect::kOrigin) {
        EXPECT_EQ(counts.origin_bytes, all) << "every payload is a byte range of the track's file";
    } else {
        // A mixed MP3's first frame is as the original's.
        EXPECT_GT(counts.store_bytes, all * 99 / 100) << "the payloads are no byte range of any file";
    }
    // The index, not the payloads: 24 bytes a packet and a slab's worth.
    const int packets = tonedeck::store().hold().count();
    EXPECT_LE(tonedeck::store().index_bytes(), static_cast<size_t>(packets + 4096) * 24 + 4096);
    if (c.seeks) expect_exact_seeks(reference);
    EXPECT_FALSE(log.contains_prefix(ANDROID_LOG_WARN, "store")) << log.dump();
    close_audioplayer();
    EXPECT_TRUE(entries(store_dir.path()).empty()) << "a store file was left at close";
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, Tracks,
    ::testing::Values(TrackCase{"FlacLocal", "flac_4min.flac", Where::kLocal, false, Expect::kOrigin, true},
                      TrackCase{"Mp3Local", "mp3_4min.mp3", Where::kLocal, false, Expect::kOrigin, true},
                      TrackCase{"FlacOverHttp", "flac_4min.flac", Where::kHttp, false, Expect::kStore, true},
                      TrackCase{"Mp3OverHttp", "mp3_4min.mp3", Where::kHttp, false, Expect::kStore, true},
                      TrackCase{"FlacOverHttpCached", "flac_4min.flac", Where::kHttpCached, false, Expect::kOrigin, true},
                      TrackCase{"Mp3OverHttpCached", "mp3_4min.mp3", Where::kHttpCached, false, Expect::kOrigin, true},
                      TrackCase{"VorbisLocal", "seek_vorbis.ogg", Where::kLocal, false, Expect::kStore, false},
                      TrackCase{"VorbisOverHttpCached", "seek_vorbis.ogg", Where::kHttpCached, false, Expect::kStore, false},
                      TrackCase{"MixedMp3Local", "mp3_4min.mp3", Where::kLocal, true, Expect::kStore, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------- a file that changes under the player

struct ChangeCase {
    const char *name;
    std::function<void(const std::string &path, const std::vector<uint8_t> &bytes)> change;
    bool plays_on;  // the bytes stay the packets': the track plays to its end
    const char *log_text;
};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class ChangedUnderThePlayer : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedUnderThePlayer, EndsInAClearErrorAndNeverPlaysOtherBytes) {
    const ChangeCase &c = GetParam();
    const std::string original = tdtest::fixture("flac_4min.flac");
    const std::vector<uint8_t> reference = tdtest::reference_pcm(original);
    const std::vector<uint8_t> bytes = tdtest::read_file(original);
    tdtest::TempDir dir;
    const std::string path = (dir / "track.flac").string();
    tdtest::write_file(path, bytes);

    tdtest::LogCapture log;
    Session s;
    ASSERT_EQ(s.open(path), 0);
    ASSERT_TRUE(s.wait_download());
    std::vector<uint8_t> pcm;
    std::vector<uint8_t> buf(kPullCapacityBytes);
    // A tenth of the track, then the change.
    while (pcm.size() < reference.size() / 10) {
        const int n = tonedeck::pull_pcm(kPullBytes, buf.data(), kPullCapacityBytes);
        ASSERT_GT(n, 0);
        pcm.insert(pcm.end(), buf.begin(), buf.begin() + n);
    }
    c.change(path, bytes);
    int result = 0;
    for (int calls = 0; calls < 1 << 20; calls++) {
        result = tonedeck::pull_pcm(kPullBytes, buf.data(), kPullCapacityBytes);
        if (result <= 0) break;
        pcm.insert(pcm.end(), buf.begin(), buf.begin() + result);
    }
    if (c.plays_on) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(tdtest::pcm_equal(pcm, reference));
        return;
    }
    EXPECT_EQ(result, PCM_ERR_PAYLOAD);
    EXPECT_EQ(tonedeck::pull_pcm(kPullBytes, buf.data(), kPullCapacityBytes), PCM_ERR_PAYLOAD)
        << "the next pull says the same";
    EXPECT_LT(pcm.size(), reference.size());
    // What came before the error is the track's own audio.
    EXPECT_TRUE(tdtest::pcm_equal(pcm, std::vector<uint8_t>(reference.begin(), reference.begin() + static_cast<long>(pcm.size()))));
    EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_ERROR, path + c.log_text)) << log.dump();
}

std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(3);
    for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ChangedUnderThePlayer,
    ::testing::Values(
        ChangeCase{"CutInTheMiddle",
                   [](const std::string &p, const std::vector<uint8_t> &b) { ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(b.size() / 2)), 0); },
                   false, " was cut short under the player"},
        ChangeCase{"CutToNothing", [](const std::string &p, const std::vector<uint8_t> &) { ASSERT_EQ(truncate(p.c_str(), 0), 0); },
                   false, " was cut short under the player"},
        ChangeCase{"OverwrittenWithNoise",
                   [](const std::string &p, const std::vector<uint8_t> &b) { tdtest::write_file(p, noise(b.size())); },
                   false, " was changed under the player"},
        ChangeCase{"OverwrittenWithAnotherTrack",
                   [](const std::string &p, const std::vector<uint8_t> &) {
                       tdtest::write_file(p, tdtest::read_file(tdtest::fixture("flac_long.flac")));
                   },
                   false, " was "},
        ChangeCase{"RewrittenWithItsOwnBytes",
                   [](const std::string &p, const std::vector<uint8_t> &b) { tdtest::write_file(p, b); }, true, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------- store directories, in children of their own

constexpr const char *kChildCaseEnv = "TONEDECK_STORE_CHILD_CASE";
constexpr const char *kChildDirEnv = "TONEDECK_STORE_CHILD_DIR";
constexpr const char *kChildReadyEnv = "TONEDECK_STORE_CHILD_READY";


int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child: its store directory as the case says, in a mount namespace of
// its own, then a mixed MP3 (every payload for the store file) to its end.
TEST(StoreDirChild, PlaysWithItsStoreDirectory) {
    const char *kind = std::getenv(kChildCaseEnv);
    const char *dir = std::getenv(kChildDirEnv);
    if (kind == nullptr || dir == nullptr) GTEST_SKIP() << "runs only as the child of StoreDirectories";
    const std::string k = kind;
    std::string store_dir = dir;
    if (k == "missing") {
        store_dir += "/no-such-dir";
    } else {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(mount("tmpfs", dir, "tmpfs", k == "read-only" ? MS_RDONLY : 0, "size=1m"), 0) << std::strerror(errno);
    }
    const std::string original = tdtest::fixture("mp3_4min.mp3");
    const std::vector<uint8_t> reference = tdtest::reference_pcm(original);
    const std::string mixed = tdtest::temp_dir() + "/mixed.mp3";
    ASSERT_EQ(audio_handle(original.c_str(), mixed.c_str()), 1);
    StoreDir store(store_dir);
    tdtest::LogCapture log;
    Session s;
    ASSERT_EQ(s.open(mixed), 0);
    EXPECT_TRUE(tdtest::pcm_equal(s.pull_all(kPullBytes, kPullCapacityBytes), reference));
    const tonedeck::payload::Payloads::Counts counts = tonedeck::store().payload_counts();
    EXPECT_GT(counts.memory_bytes, 0u);
    int warnings = 0;
    for (const tdtest::LogLine &l : log.lines())
        warnings += l.prio == ANDROID_LOG_WARN && l.text.find(store_dir) != std::string::npos;
    EXPECT_EQ(warnings, 1) << "one warning naming the directory\n" << log.dump();
    if (k == "1 MiB") {
        EXPECT_GT(counts.store_bytes, 512u * 1024) << "the store file took what fitted";
        EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_WARN, "store file in " + store_dir + ": a write failed (No space left on device)"))
            << log.dump();
    } else {
        EXPECT_EQ(counts.store_bytes, 0u);
        EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_WARN, "store directory " + store_dir + " cannot take the store file"))
            << log.dump();
    }
}

TEST(StoreDirectories, MissingReadOnlyOrFullTheTrackPlaysFromMemory) {
    for (const char *kind : {"missing", "read-only", "1 MiB"}) {
        SCOPED_TRACE(kind);
        if (std::string(kind) != "missing" && geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        tdtest::TempDir dir;
        const pid_t child = tdtest::spawn_self("StoreDirChild.PlaysWithItsStoreDirectory",
                                       {std::string(kChildCaseEnv) + "=" + kind, std::string(kChildDirEnv) + "=" + dir.path().string()});
        ASSERT_GT(child, 0);
        EXPECT_EQ(wait_exit(child), 0) << "the child's test failed (its output is above)";
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}

// ------------------------------------- payloads in memory within a bound

constexpr const char *kBoundChildEnv = "TONEDECK_BOUND_CHILD_CASE";
constexpr int kBoundMegabytes = 2;

// The payload bytes memory holds now, of both queues.
uint64_t payload_memory_now() {
    uint64_t bytes = tonedeck::store().payload_counts().memory_held_bytes;
    auto held = tonedeck::store().hold();
    if (auto side = queue_payloads_if_any(tonedeck::track().moved_range.queue())) bytes += side->counts().memory_held_bytes;
    return bytes;
}

// The child: its store directory a full 1 MiB tmpfs in a mount namespace of
// its own, so that neither the kept bytes of an online track nor a store
// file can take the payloads; a FLAC over the test server, with ranges (a
// seek into what was dropped moves the download there) or without (it
// lands at the oldest payload held); the payloads in memory bounded at 2 MiB.
TEST(MemoryBoundChild, PlaysAndSeeksBackWithinTheBound) {
    const char *kind = std::getenv(kBoundChildEnv);
    const char *dir = std::getenv(kChildDirEnv);
    if (kind == nullptr || dir == nullptr) GTEST_SKIP() << "runs only as the child of PayloadMemory";
    const bool ranges = std::string(kind) == "ranges";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    setenv("TONEDECK_PAYLOAD_MEMORY_MB", std::to_string(kBoundMegabytes).c_str(), 1);
    const uint64_t bound = uint64_t{kBoundMegabytes} << 20;
    // A packet may begin a chunk just before the bound is reached, and the
    // queue the cursor is not in keeps the chunk it writes in.
    const uint64_t most = bound + 2 * tonedeck::payload::MemoryLog::kChunkBytes;
    const std::string file = tdtest::fixture("flac_4min.flac");
    const std::vector<uint8_t> reference = tdtest::reference_pcm(file);
    tdtest::HttpServer server(tdtest::fixture_dir());
    if (!ranges) {
        tdtest::Fault whole;
        whole.no_ranges = true;
        server.set_fault("/flac_4min.flac", whole);
    }
    StoreDir store(dir);
    tdtest::LogCapture log;
    Session s;
    ASSERT_EQ(s.open(server.url("/flac_4min.flac")), 0) << log.dump();
    // Nothing played: the download stops at the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(is_download_over(), 0) << "the whole track came in: the bound held nothing back";
    EXPECT_LE(payload_memory_now(), most);

    uint64_t highest = 0;
    const auto watch = [&](size_t) { highest = std::max(highest, payload_memory_now()); };
    const int frame_bytes = 2 * get_channel();
    const size_t first_part = reference.size() * 6 / 10 / static_cast<size_t>(frame_bytes) * static_cast<size_t>(frame_bytes);
    std::vector<uint8_t> pcm;
    std::vector<uint8_t> buf(kPullBytes);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (pcm.size() < first_part && std::chrono::steady_clock::now() < deadline) {
        const int n = tonedeck::pull_pcm(kPullBytes, buf.data(), kPullBytes);
        ASSERT_GE(n, 0);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pcm.insert(pcm.end(), buf.begin(), buf.begin() + n);
        watch(pcm.size());
    }
    ASSERT_GE(pcm.size(), first_part);
    EXPECT_TRUE(tdtest::pcm_equal(pcm, std::vector<uint8_t>(reference.begin(), reference.begin() + static_cast<long>(pcm.size()))));

    // Back to 35 %: past what the directory took before it was full, and
    // dropped long ago.
    const int64_t target_us = get_duration() * 35 / 100;
    seek_to_us(target_us);
    if (ranges) {
        EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_INFO, "seek to " + std::to_string(target_us) +
                                                              ": its payloads were dropped to bound memory, the download moves there"))
            << log.dump();
    } else {
        EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_INFO, "seek to " + std::to_string(target_us) +
                                                              ": its payloads were dropped to bound memory and the input cannot be read there again"))
            << log.dump();
    }
    // From where the position says on, to the end, as the ffmpeg command decodes it.
    const auto landed_us = static_cast<int64_t>(std::llround(get_current_position() * 1e6));
    EXPECT_TRUE(ranges ? landed_us == target_us : landed_us > target_us) << landed_us;
    const std::vector<uint8_t> tail = s.pull_all(kPullBytes, kPullBytes, 1 << 20, watch);
    const size_t from = static_cast<size_t>(landed_us * get_samplerate() / 1000000) * static_cast<size_t>(frame_bytes);
    ASSERT_LT(from, reference.size());
    EXPECT_TRUE(tdtest::pcm_equal(tail, std::vector<uint8_t>(reference.begin() + static_cast<long>(from), reference.end())));
    EXPECT_LE(highest, most) << "payloads in memory past their bound";
    EXPECT_GT(highest, bound / 2) << "the payloads never came near the bound: the case tests nothing";
    // A full directory is tried once a track, not at every packet: one
    // warning for the kept bytes' file, one for the store file.
    int warnings = 0;
    for (const tdtest::LogLine &l : log.lines())
        warnings += l.prio == ANDROID_LOG_WARN && l.text.find(dir) != std::string::npos;
    EXPECT_GE(warnings, 1) << log.dump();
    EXPECT_LE(warnings, ranges ? 2 : 1) << log.dump();
    EXPECT_LE(log.count_prefix(ANDROID_LOG_WARN, "kept bytes' file in "), 1) << log.dump();
}

TEST(PayloadMemory, AFullStoreDirectoryKeepsThemWithinTheBound) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    for (const char *kind : {"ranges", "no ranges"}) {
        SCOPED_TRACE(kind);
        tdtest::TempDir dir;
        const pid_t child = tdtest::spawn_self("MemoryBoundChild.PlaysAndSeeksBackWithinTheBound",
                                               {std::string(kBoundChildEnv) + "=" + kind,
                                                std::string(kChildDirEnv) + "=" + dir.path().string()});
        ASSERT_GT(child, 0);
        EXPECT_EQ(wait_exit(child), 0) << "the child's test failed (its output is above)";
    }
}

// The child: plays a mixed MP3 with its store file in the directory, says
// so once the store file holds payloads, and waits to be killed.
TEST(StoreKillChild, PlaysUntilKilled) {
    const char *dir = std::getenv(kChildDirEnv);
    const char *ready = std::getenv(kChildReadyEnv);
    if (dir == nullptr || ready == nullptr) GTEST_SKIP() << "runs only as the child of NoStoreFileIsLeft";
    alarm(60);
    const std::string original = tdtest::fixture("mp3_4min.mp3");
    const std::string mixed = tdtest::temp_dir() + "/mixed.mp3";
    ASSERT_EQ(audio_handle(original.c_str(), mixed.c_str()), 1);
    StoreDir store(dir);
    ASSERT_EQ(init_audioplayer(), 1);
    ASSERT_EQ(open_input(mixed.c_str(), 0), 0);
    std::vector<uint8_t> buf(kPullCapacityBytes);
    ASSERT_GT(tonedeck::pull_pcm(kPullBytes, buf.data(), kPullCapacityBytes), 0);
    ASSERT_TRUE(tdtest::wait_until([] { return tonedeck::store().payload_counts().store_bytes > 1024 * 1024; }, kWait));
    tdtest::write_file(ready, std::string_view("playing"));
    for (;;) pause();
}

TEST(NoStoreFileIsLeft, AfterAKillOfThePlayer) {
    tdtest::TempDir store_dir, marks;
    const std::string ready = (marks / "ready").string();
    const pid_t child = tdtest::spawn_self("StoreKillChild.PlaysUntilKilled",
                                   {std::string(kChildDirEnv) + "=" + store_dir.path().string(),
                                    std::string(kChildReadyEnv) + "=" + ready});
    ASSERT_GT(child, 0);
    const bool playing = tdtest::wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(30));
    kill(child, SIGKILL);
    EXPECT_EQ(wait_exit(child), 128 + SIGKILL);
    ASSERT_TRUE(playing) << "the child never played from its store file";
    EXPECT_TRUE(entries(store_dir.path()).empty()) << "a store file was left by the killed player";
}

}  // namespace
