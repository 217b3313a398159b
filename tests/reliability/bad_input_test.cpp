// Bad input, one table per kind of entry point: each case must end in a clear
// negative result with an error line, or in a clean end of audio; nothing may
// crash, hang, leak (descriptors here, memory under LeakSanitizer) or write
// outside the case's own directory.
#include <android/log.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "engine/engine_helpers.h"
#include "mix/scrambler.h"
#include "player/player.h"
#include "reliability_helpers.h"
#include "support/http_server.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace reliability;

namespace {

const bool kOnlineHost = tdtest::serve_tests_as_the_service();

// A fresh directory for one case, below the process's temporary directory.
std::string sandbox(const std::string &name) {
    static int counter = 0;
    std::string tag = name;
    for (char &c : tag)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    std::string dir = tdtest::temp_dir() + "/case-" + std::to_string(counter++) + "-" + tag;
    fs::create_directories(dir);
    return dir;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

std::vector<uint8_t> head(const std::vector<uint8_t> &bytes, size_t n) {
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size()))};
}

// FFmpeg's command-line decode of whatever it can make of a damaged file, or
// nothing when it gives up with an error status.
// AMR-NB reaches the caller through the engine's own float conversion, so
// its reference is the tool's float decode put through the same truncation.
std::optional<std::vector<uint8_t>> cli_decode(const std::string &path) {
    const bool amr = path.size() > 4 && path.compare(path.size() - 4, 4, ".amr") == 0;
    std::vector<std::string> argv = tdtest::reference_ffmpeg();
    argv.insert(argv.end(), {"-v", "quiet", "-nostdin", "-i", path, "-f", amr ? "f32le" : "s16le", "-acodec",
                             amr ? "pcm_f32le" : "pcm_s16le", "-"});
    tdtest::CommandResult r = tdtest::run_command(argv);
    if (r.exit_code != 0) return std::nullopt;
    std::vector<uint8_t> out(r.out.begin(), r.out.end());
    if (amr) return engine_test::float_reference_as_short(out);
    // Less the padding the container declares, as the library plays it.
    const size_t frame_bytes = static_cast<size_t>(std::max(1, tdtest::probe(path).channels)) * 2;
    if (const int64_t kept = tdtest::declared_samples(path, static_cast<int64_t>(out.size() / frame_bytes)); kept > 0)
        out.resize(static_cast<size_t>(kept) * frame_bytes);
    return out;
}

// What playing one input came to.
struct Played {
    int open_code = 0;
    std::vector<uint8_t> pcm;  // the first pass, from the start to the end of audio
    bool ended = false;        // two empty pulls in a row once no packet could come any more
    std::vector<std::string> problems;
    std::vector<tdtest::LogLine> lines;

    bool has_error_line() const {
        for (const auto &l : lines)
            if (l.prio == ANDROID_LOG_ERROR && l.tag == LOG_TAG) return true;
        return false;
    }
    bool has_line(int prio, const std::string &text) const {
        for (const auto &l : lines)
            if (l.prio == prio && l.text == text) return true;
        return false;
    }
    std::string dump() const {
        std::string out;
        for (const auto &l : lines) out += std::to_string(l.prio) + "/" + l.tag + ": " + l.text + "\n";
        return out;
    }
};

constexpr const char *kGaveUp = "download error & no retry_time ";

// Init, open, pull to the end with changing request sizes, seek about and
// pull again, close: as the app does with one track.
Played play(const std::string &path, int auto_download = 0, const std::string &cache_path = "") {
    static const int kRequests[] = {4096, 8192, 1, 18432, 3000, 65536, 577};
    Played p;
    tdtest::LogCapture log;
    EXPECT_EQ(init_audioplayer(), 1);
    if (!cache_path.empty()) set_auto_download_cache_path(cache_path.c_str(), static_cast<int>(cache_path.size()));
    p.open_code = open_input(path.c_str(), auto_download);
    if (p.open_code == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int zeros = 0;
        for (int call = 0; zeros < 2; call++) {
            if (std::chrono::steady_clock::now() > deadline) {
                p.problems.push_back("no end of audio within 20 s");
                break;
            }
            const int request = kRequests[call % std::size(kRequests)];
            Pull r = pull_once(request, request + (call % 3 == 0 ? 0 : 20000));
            if (!r.guard_intact) p.problems.push_back("pull " + std::to_string(call) + " wrote past its buffer");
            if (r.result < 0) {
                p.problems.push_back("pull " + std::to_string(call) + " gave " + std::to_string(r.result));
                break;
            }
            p.pcm.insert(p.pcm.end(), r.bytes.begin(), r.bytes.end());
            if (r.result > 0) {
                zeros = 0;
            } else if (is_download_over() == 1 || log.contains(ANDROID_LOG_WARN, kGaveUp)) {
                // The end of the input, or a read failure that the download
                // thread gave up on: either way no packet will come.
                zeros++;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        p.ended = p.problems.empty();
        const int64_t duration = get_duration();
        for (int64_t target : {int64_t{-1}, int64_t{0}, duration / 2, int64_t{INT_MAX}}) {
            seek_to(static_cast<int>(std::clamp<int64_t>(target, INT_MIN, INT_MAX)));
            Pull r = pull_once(8192, 8192 + 20000);
            if (!r.guard_intact) p.problems.push_back("pull after a seek wrote past its buffer");
            if (r.result < 0) p.problems.push_back("pull after a seek gave " + std::to_string(r.result));
        }
    }
    EXPECT_EQ(close_audioplayer(), 1);
    p.lines = log.lines();
    return p;
}

// --- One helper per kind of check -----------------------------------------

// A negative open result of the expected code (0: any) with an error line.
void expect_refused(const Played &p, int code, const char *line) {
    if (code != 0) {
        EXPECT_EQ(p.open_code, code) << p.dump();
    } else {
        EXPECT_LT(p.open_code, 0) << p.dump();
    }
    EXPECT_TRUE(p.has_error_line()) << "a refusal says why at error level\n" << p.dump();
    if (line != nullptr) {
        EXPECT_TRUE(p.has_line(ANDROID_LOG_ERROR, line)) << p.dump();
    }
}

// The input opened and its audio ran to a clean end, equal to `want` when
// given.
void expect_clean_end(const Played &p, const std::optional<std::vector<uint8_t>> &want) {
    EXPECT_EQ(p.open_code, 0) << p.dump();
    EXPECT_TRUE(p.ended) << p.dump();
    for (const auto &problem : p.problems) ADD_FAILURE() << problem;
    if (want) {
        EXPECT_TRUE(tdtest::pcm_equal(p.pcm, *want));
    }
}

// `got` is the start of `want`, but for at most `tail_bytes` at its end.
::testing::AssertionResult starts_like(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                                       size_t tail_bytes) {
    if (got.size() > want.size() + tail_bytes)
        return ::testing::AssertionFailure() << got.size() << " bytes, more than the " << want.size() << " of the whole";
    const size_t n = got.size() > tail_bytes ? got.size() - tail_bytes : 0;
    return tdtest::pcm_equal(head(got, n), head(want, n));
}

// Either of the two, for inputs whose fate is FFmpeg's probe to decide
// (noise may look like a format).
void expect_refused_or_clean_end(const Played &p) {
    if (p.open_code != 0) {
        expect_refused(p, 0, nullptr);
    } else {
        expect_clean_end(p, std::nullopt);
    }
}

// Wraps a case: same descriptors and no leak afterwards, nothing written in
// `root` but `allowed_new`.
template <typename F>
void guarded(const std::string &root, const std::vector<std::string> &allowed_new, F body) {
    const std::vector<std::string> fds = fds_before_online();
    const Tree before = snapshot(root);
    body();
    // A download thread may still be on its way out of close.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(same_fds(fds, fds_after_online(fds)));
    EXPECT_TRUE(tree_changed_only_by(before, snapshot(root), allowed_new));
    EXPECT_TRUE(no_leaks_now());
}

// --- Local files ----------------------------------------------------------

enum class Want { Refused, CleanEnd, Either };

struct LocalCase {
    const char *name;
    // Makes the input in the case's directory; gives its path.
    std::function<std::string(const std::string &dir)> make;
    Want want;
    int code;          // for Refused: the open result (0: any negative)
    const char *line;  // for Refused: an error line that must be among the lines
    bool compare_pcm;  // for CleanEnd: the audio equals FFmpeg's own decode
};

std::string put(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string path = dir + "/" + name;
    tdtest::write_file(path, bytes);
    return path;
}

// A WAV whose RIFF and data sizes claim ten times the samples it holds.
std::vector<uint8_t> wav_promising_more() {
    std::vector<uint8_t> w = tdtest::read_file(tdtest::fixture("wav_s16.wav"));
    auto find = [&](const char *id) {
        for (size_t i = 12; i + 8 <= w.size(); i++)
            if (std::memcmp(&w[i], id, 4) == 0) return i;
        return size_t{0};
    };
    auto set32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) w[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    const size_t data = find("data");
    EXPECT_NE(data, 0u);
    const auto data_bytes = static_cast<uint32_t>(w.size() - data - 8);
    set32(data + 4, data_bytes * 10);
    set32(4, static_cast<uint32_t>(data + data_bytes * 10));
    return w;
}

// A FLAC whose STREAMINFO claims ten times the samples it holds.
std::vector<uint8_t> flac_promising_more() {
    std::vector<uint8_t> f = tdtest::read_file(tdtest::fixture("flac16.flac"));
    // "fLaC", block header (4 bytes), STREAMINFO: the total sample count is
    // the low 36 bits of bytes 13..17 of the block.
    EXPECT_GE(f.size(), 42u);
    EXPECT_EQ(std::memcmp(f.data(), "fLaC", 4), 0);
    uint8_t *si = f.data() + 8;
    uint64_t total = (static_cast<uint64_t>(si[13] & 0x0f) << 32) | (static_cast<uint64_t>(si[14]) << 24) |
                     (static_cast<uint64_t>(si[15]) << 16) | (static_cast<uint64_t>(si[16]) << 8) | si[17];
    EXPECT_GT(total, 0u);
    total *= 10;
    si[13] = static_cast<uint8_t>((si[13] & 0xf0) | ((total >> 32) & 0x0f));
    si[14] = static_cast<uint8_t>(total >> 24);
    si[15] = static_cast<uint8_t>(total >> 16);
    si[16] = static_cast<uint8_t>(total >> 8);
    si[17] = static_cast<uint8_t>(total);
    return f;
}

TEST(BadInput, LocalFiles) {
    const std::vector<uint8_t> mp3 = tdtest::read_file(tdtest::fixture("mp3_stereo.mp3"));
    const LocalCase cases[] = {
        {"empty file", [](const std::string &d) { return put(d, "empty.mp3", {}); }, Want::Refused, OPEN_ERR_INPUT,
         "open file failed or force exit", false},
        {"random bytes", [](const std::string &d) { return put(d, "noise.mp3", noise(64 * 1024, 7)); },
         Want::Either, 0, nullptr, false},
        {"random bytes behind an MP3 name and a frame sync",
         [](const std::string &d) {
             std::vector<uint8_t> b = noise(32 * 1024, 11);
             b[0] = 0xFF, b[1] = 0xFB, b[2] = 0x90, b[3] = 0x00;
             return put(d, "sync-noise.mp3", b);
         },
         Want::Either, 0, nullptr, false},
        {"a WAV whose header promises ten times its samples",
         [](const std::string &d) { return put(d, "long-promise.wav", wav_promising_more()); }, Want::CleanEnd, 0,
         nullptr, true},
        {"a FLAC whose header promises ten times its samples",
         [](const std::string &d) { return put(d, "long-promise.flac", flac_promising_more()); }, Want::CleanEnd, 0,
         nullptr, true},
        {"a directory", [](const std::string &d) { return d; }, Want::Refused, OPEN_ERR_INPUT,
         "open file failed or force exit", false},
        {"a directory named like a track",
         [](const std::string &d) {
             fs::create_directory(d + "/album.mp3");
             return d + "/album.mp3";
         },
         Want::Refused, OPEN_ERR_INPUT, "open file failed or force exit", false},
        {"a file that opens but cannot be read", [](const std::string &) { return std::string("/proc/self/mem"); },
         Want::Refused, OPEN_ERR_INPUT, "open file failed or force exit", false},
        {"a missing file", [](const std::string &d) { return d + "/missing.mp3"; }, Want::Refused, OPEN_ERR_INPUT,
         "Could not open pr_mix mp3", false},
        {"a path through a file", [&](const std::string &d) { return put(d, "plain.mp3", mp3) + "/inner.mp3"; },
         Want::Refused, OPEN_ERR_INPUT, "open file failed or force exit", false},
        {"a path longer than the system allows",
         [](const std::string &d) { return d + "/" + std::string(PATH_MAX + 10, 'x') + ".mp3"; }, Want::Refused,
         OPEN_ERR_INPUT, "open file failed or force exit", false},
        {"a symbolic link loop",
         [](const std::string &d) {
             fs::create_symlink(d + "/loop-b.mp3", d + "/loop-a.mp3");
             fs::create_symlink(d + "/loop-a.mp3", d + "/loop-b.mp3");
             return d + "/loop-a.mp3";
         },
         Want::Refused, OPEN_ERR_INPUT, "open file failed or force exit", false},
        {"a path with spaces and non-ASCII characters",
         [&](const std::string &d) {
             fs::create_directory(d + "/Mes chansons préférées");
             return put(d + "/Mes chansons préférées", "Ünïcødé 曲 #1 (live).mp3", mp3);
         },
         Want::CleanEnd, 0, nullptr, true},
        {"an MP3 whose ID3v2 size points past the end",
         [&](const std::string &d) {
             std::vector<uint8_t> b = {'I', 'D', '3', 3, 0, 0, 0x7f, 0x7f, 0x7f, 0x7f};
             b.insert(b.end(), mp3.begin(), mp3.end());
             return put(d, "id3-past-end.mp3", b);
         },
         Want::Either, 0, nullptr, false},
        {"a video without sound", [](const std::string &) { return tdtest::fixture("video_only.mkv"); },
         Want::Refused, OPEN_ERR_NO_AUDIO, "no audio stream", false},
        {"a stream without a decoder", [](const std::string &) { return tdtest::fixture("no_decoder.wav"); },
         Want::Refused, OPEN_ERR_NO_DECODER, nullptr, false},
        {"an endless device of zeros", [](const std::string &) { return std::string("/dev/zero"); },
         Want::Refused, 0, nullptr, false},
    };
    for (const LocalCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = sandbox(c.name);
        const std::string path = c.make(dir);
        std::optional<std::vector<uint8_t>> want;
        if (c.compare_pcm) want = cli_decode(path);
        guarded(dir, {}, [&] {
            const Played p = play(path);
            switch (c.want) {
            case Want::Refused: expect_refused(p, c.code, c.line); break;
            case Want::CleanEnd: expect_clean_end(p, want); break;
            case Want::Either: expect_refused_or_clean_end(p); break;
            }
        });
    }
}

// Nothing stops root from reading a file of mode 000, so the case runs in a
// child that gives up root first.
TEST(BadInput, UnreadableFile) {
    const std::string dir = tdtest::temp_dir() + "/unreadable";
    fs::create_directories(dir);
    chmod(tdtest::temp_dir().c_str(), 0755);
    chmod(dir.c_str(), 0755);
    const std::string path = put(dir, "locked.mp3", tdtest::read_file(tdtest::fixture("mp3_stereo.mp3")));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const Tree before = snapshot(dir);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        if (geteuid() == 0) {
            const gid_t nogroup = 65534;
            if (setgroups(1, &nogroup) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        }
        tdtest::LogCapture log;
        init_audioplayer();
        int code = open_input(path.c_str(), 0);
        close_audioplayer();
        std::string report = std::to_string(code) + "\n";
        for (const auto &l : log.lines())
            if (l.prio == ANDROID_LOG_ERROR) report += l.text + "\n";
        if (write(pipe_fds[1], report.data(), report.size()) < 0) _exit(4);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_EQ(report.substr(0, report.find('\n')), std::to_string(OPEN_ERR_INPUT)) << report;
    EXPECT_NE(report.find("Could not open pr_mix mp3\n"), std::string::npos) << report;
    EXPECT_NE(report.find("open file failed or force exit\n"), std::string::npos) << report;
    EXPECT_TRUE(tree_changed_only_by(before, snapshot(dir)));
    chmod(path.c_str(), 0600);
}

// --- Every generated fixture, cut short -----------------------------------

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tdtest::fixture_dir(), ec)) {
        const std::string n = e.path().filename().string();
        if (e.is_regular_file(ec) && n[0] != '.') names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Truncated : public ::testing::TestWithParam<std::string> {};

// The bytes of a fixture that are audio: the tagged fixtures are
// tag_audio.mp3 followed by a tag, which the engine does not play.
size_t audio_bytes(const std::string &name, size_t whole_bytes) {
    if (name.rfind("tag_", 0) != 0) return whole_bytes;
    return std::min(whole_bytes, tdtest::read_file(tdtest::fixture("tag_audio.mp3")).size());
}

TEST_P(Truncated, RefusedOrEndsCleanly) {
    const std::string name = GetParam();
    const std::vector<uint8_t> whole = tdtest::read_file(tdtest::fixture(name));
    ASSERT_GT(whole.size(), 16u);
    const size_t n = whole.size();
    std::vector<size_t> cuts = {1, 4, 10, 100, 1000, n / 3, n / 2, n - 1};
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [n](size_t c) { return c >= n; }), cuts.end());
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    for (size_t cut : cuts) {
        SCOPED_TRACE(name + " cut at " + std::to_string(cut) + " of " + std::to_string(n) + " bytes");
        const std::string dir = sandbox("cut");
        const std::string path = put(dir, "cut-" + name, head(whole, cut));
        // What the ffmpeg command makes of the audio of the cut file: of all
        // of it, or of the bytes before the tag.
        const size_t audio = std::min(cut, audio_bytes(name, n));
        const std::optional<std::vector<uint8_t>> want =
            cli_decode(audio == cut ? path : put(dir, "audio-" + name, head(whole, audio)));
        guarded(dir, {}, [&] {
            const Played p = play(path);
            if (p.open_code != 0) {
                expect_refused(p, 0, nullptr);
            } else {
                // The same library decodes the same packets: the audio is what
                // FFmpeg's own tool makes of the cut file's audio.
                expect_clean_end(p, want);
            }
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Truncated, ::testing::ValuesIn(fixture_names()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             std::string s = info.param;
                             for (char &ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

TEST(BadInput, EveryFixtureIsCut) { EXPECT_GE(fixture_names().size(), 10u) << tdtest::fixture_dir(); }

// --- HTTP -----------------------------------------------------------------

struct HttpCase {
    const char *name;
    tdtest::Fault fault;
    Want want;
    const char *line;
    bool cache_complete;  // with auto download, the cache file is kept
};

TEST(BadInput, HttpServers) {
    const std::string file = tdtest::fixture("mp3_stereo.mp3");
    const std::vector<uint8_t> body = tdtest::read_file(file);
    const std::vector<uint8_t> want_pcm = tdtest::reference_pcm(file);
    tdtest::HttpServer server;
    auto fault = [](auto set) {
        tdtest::Fault f;
        set(f);
        return f;
    };
    const HttpCase cases[] = {
        {"closes at once", fault([](tdtest::Fault &f) { f.close_immediately = true; }), Want::Refused,
         "open file failed or force exit", false},
        {"sends garbage", fault([](tdtest::Fault &f) { f.garbage = true; }), Want::Either, nullptr, false},
        {"answers 404", fault([](tdtest::Fault &f) { f.status = 404; }), Want::Refused,
         "open file failed or force exit", false},
        {"answers 500", fault([](tdtest::Fault &f) { f.status = 500; }), Want::Refused,
         "open file failed or force exit", false},
        {"cuts the body and has no ranges",
         fault([](tdtest::Fault &f) {
             f.cut_after_bytes = 20000;
             f.no_ranges = true;
         }),
         Want::CleanEnd, nullptr, false},
        {"sends no length", fault([](tdtest::Fault &f) { f.no_content_length = true; }), Want::CleanEnd, nullptr,
         false},
        {"serves it whole (the control)", tdtest::Fault{}, Want::CleanEnd, nullptr, true},
    };
    int i = 0;
    for (const HttpCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url_path = "/track-" + std::to_string(i++) + ".mp3";
        server.serve(url_path, body);
        server.set_fault(url_path, c.fault);
        const std::string dir = sandbox("http");
        const std::string cache = dir + "/cache.mp3";
        guarded(dir, {"cache.mp3"}, [&] {
            const Played p = play(server.url(url_path), 1, cache);
            switch (c.want) {
            case Want::Refused: expect_refused(p, OPEN_ERR_INPUT, c.line); break;
            case Want::CleanEnd:
                // A cut body plays what came; a whole one plays it all.
                expect_clean_end(p, std::nullopt);
                if (c.cache_complete) {
                    EXPECT_TRUE(tdtest::pcm_equal(p.pcm, want_pcm));
                } else {
                    // A frame cut in the middle may decode otherwise; all before it is the track.
                    EXPECT_TRUE(starts_like(p.pcm, want_pcm, 2 * 1152 * 2 * 2));
                }
                break;
            case Want::Either: expect_refused_or_clean_end(p); break;
            }
        });
        // The cache file is there only when it holds the whole resource as sent.
        if (c.cache_complete) {
            EXPECT_TRUE(fs::exists(cache));
            if (fs::exists(cache)) {
                EXPECT_EQ(tdtest::read_file(cache), body);
            }
        } else if (fs::exists(cache)) {
            EXPECT_EQ(fs::file_size(cache), body.size()) << "a partial cache file was kept";
        }
        server.clear_faults();
    }
}

// --- Mixing ----------------------------------------------------------------

struct MixCase {
    const char *name;
    // Makes source and target in the case's directory.
    std::function<std::pair<std::string, std::string>(const std::string &dir)> make;
    int result;
    const char *line;  // error line when the result is -1
    std::vector<std::string> created;  // what the case may create in its directory
};

TEST(BadInput, Mixing) {
    const std::vector<uint8_t> mp3 = tdtest::read_file(tdtest::fixture("mp3_stereo.mp3"));
    const MixCase cases[] = {
        {"target in a directory that does not exist",
         [&](const std::string &d) { return std::pair{put(d, "in.mp3", mp3), d + "/no/such/dir/out.mp3"}; }, -1,
         "Could not open output mp3", {}},
        {"target is a directory",
         [&](const std::string &d) {
             fs::create_directory(d + "/out.mp3");
             return std::pair{put(d, "in.mp3", mp3), d + "/out.mp3"};
         },
         -1, "Could not open output mp3", {}},
        {"target is the source",
         [&](const std::string &d) {
             std::string p = put(d, "in.mp3", mp3);
             return std::pair{p, p};
         },
         -1, "Could not open output mp3", {}},
        {"source is missing", [](const std::string &d) { return std::pair{d + "/missing.mp3", d + "/out.mp3"}; }, -1,
         "Could not open input mp3", {}},
        {"source is a directory", [](const std::string &d) { return std::pair{d, d + "/out.mp3"}; }, -1,
         "Could not open input mp3", {}},
        {"source is empty", [](const std::string &d) { return std::pair{put(d, "in.mp3", {}), d + "/out.mp3"}; }, 0,
         nullptr, {"out.mp3"}},
        {"source is noise",
         [](const std::string &d) { return std::pair{put(d, "in.mp3", noise(20000, 3)), d + "/out.mp3"}; }, 1,
         nullptr, {"out.mp3"}},
        {"an MP3 whose ID3v2 size points past the end",
         [&](const std::string &d) {
             std::vector<uint8_t> b = {'I', 'D', '3', 3, 0, 0, 0x7f, 0x7f, 0x7f, 0x7f};
             b.insert(b.end(), mp3.begin(), mp3.end());
             return std::pair{put(d, "in.mp3", b), d + "/out.mp3"};
         },
         0, nullptr, {"out.mp3"}},
        {"paths with spaces and non-ASCII characters",
         [&](const std::string &d) {
             fs::create_directory(d + "/Été à Paris");
             return std::pair{put(d + "/Été à Paris", "chanson №1.mp3", mp3), d + "/Été à Paris/mélangé 混合.mp3"};
         },
         1, nullptr, {"Été à Paris/mélangé 混合.mp3"}},
    };
    for (const MixCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = sandbox("mix");
        const auto [source, target] = c.make(dir);
        const bool source_is_file = fs::is_regular_file(source);
        const std::vector<uint8_t> original = source_is_file ? tdtest::read_file(source) : std::vector<uint8_t>{};
        guarded(dir, c.created, [&] {
            tdtest::LogCapture log;
            EXPECT_EQ(audio_handle(source.c_str(), target.c_str()), c.result) << log.dump();
            if (c.line != nullptr) {
                EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, c.line)) << log.dump();
            }
        });
        if (source_is_file) {
            EXPECT_EQ(tdtest::read_file(source), original) << "the source is never touched";
        }
        if (c.result >= 0) {
            const std::vector<uint8_t> out = tdtest::read_file(target);
            EXPECT_EQ(out.size(), original.size() + (c.result == 1 ? 4u : 0u));
            if (c.result == 0) {
                EXPECT_EQ(out, original) << "nothing substituted: a plain copy";
            }
        }
        if (c.result == 1 && original == mp3) {
            // The mixed copy plays as its original.
            const Played p = play(target);
            expect_clean_end(p, tdtest::reference_pcm(tdtest::fixture("mp3_stereo.mp3")));
            EXPECT_TRUE(p.has_line(ANDROID_LOG_INFO, "is mix audio")) << p.dump();
        }
    }
}

}  // namespace
