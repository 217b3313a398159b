// Helpers every test shares: the generated media files, FFmpeg's own decode
// as the reference PCM, subprocesses, temporary directories, the capture of
// the library's Android log lines and a polling wait.
//
// Ownership and threads: all functions are safe to call from any thread. The
// reference caches and the log storage are process-wide and live until exit
// (never destroyed, so a detached thread that logs during exit finds them).
// No caller needs to hold a lock; the helpers take their own internal ones
// and never call back into the library while holding them.
//
// Failures (a missing fixture, ffmpeg failing) are reported with ADD_FAILURE
// in the current test and the function returns a best-effort value (the path
// anyway, an empty vector), so one broken fixture does not abort the run.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tdtest {

// The directory holding the generated media: env TONEDECK_FIXTURES if set,
// else the build's fixtures/ directory. Always absolute.
std::string fixture_dir();

// Absolute path of a generated media file, e.g. fixture("mp3_stereo.mp3").
// Fails the current test if the file is missing, and returns the path anyway.
std::string fixture(const std::string &name);

// A directory private to this process, created on first use and removed with
// its contents when the process exits (not by forked children).
std::string temp_dir();

// A fresh directory below temp_dir(), removed with its contents when the
// object is destroyed (by the process that made it only, as temp_dir()). If
// it cannot be made the current test fails and path() is empty.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    pid_t owner_ = 0;
};

// Sets (or, with a null value, removes) an environment variable for a scope
// and puts back what was there. Only while no engine thread runs: an open
// reads the settings, and setenv() must not race a getenv().
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

// Whole-file read and write. A failure fails the current test; read_file then
// returns an empty vector.
std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
void write_file(const std::string &path, std::string_view bytes);

// The file that process PID (0: this one) writes a download to CACHE_PATH
// into until it is whole: its size, or -1 when the process has no file open
// for writing in the path's directory other than CACHE_PATH (an unnamed file
// counts, as does a temporary name; a descriptor open only for reading does
// not).
long long download_file_bytes(const std::string &cache_path, pid_t pid = 0);
// Names in CACHE_PATH's directory that are temporary files of a download to
// it ("NAME.<token>.part").
std::vector<std::string> temporaries_beside(const std::string &cache_path);

// The engine takes only the service's inputs for online tracks (a cache file,
// resumes, the buffering notices): the tests' HTTP server on 127.0.0.1 is
// made the service, unless the run names another domain. For a namespace-scope
// constant, so that it holds before any test opens a URL.
bool serve_tests_as_the_service();

// The ffmpeg command whose decode is the reference, as the words that stand
// before its options: env TONEDECK_REFERENCE_FFMPEG if set, else what the
// build chose ("ffmpeg"; in a cross build, the emulator and the target's own
// ffmpeg, since FFmpeg's SIMD code rounds differently on each processor).
// The words are separated by blanks; none may contain one.
std::vector<std::string> reference_ffmpeg();

// The words that start this test program afresh: its own path, behind the
// emulator that a cross build runs it under (qemu-user, called by name, as
// the kernel may not know the target's binaries).
std::vector<std::string> self_command();
// Starts this test program afresh (self_command) as a child that runs the
// tests GTEST_FILTER names, with ADDED_ENV ("NAME=value") beside this
// process's environment. Its pid, or -1.
pid_t spawn_self(const std::string &gtest_filter, const std::vector<std::string> &added_env);

// What FFmpeg's command-line tool decodes from PATH, interleaved 16-bit
// little-endian PCM at the stream's own rate and channel count:
//   ffmpeg -v error -nostdin -i PATH -f s16le -acodec pcm_s16le -
// with reference_ffmpeg() as the command, less the padding an MP4 declares
// after the track's own samples (its edit list or media duration, iTunes'
// iTunSMPB), which FFmpeg keeps and the library leaves out. Results are
// cached per path for the life of the process.
std::vector<uint8_t> reference_pcm(const std::string &path);
// The samples of PATH's decode (DECODED_SAMPLES long) that its container
// declares the track's own, as reference_pcm() keeps them; -1 for all.
int64_t declared_samples(const std::string &path, int64_t decoded_samples);
// The same decode as 32-bit float little-endian PCM (-f f32le -acodec pcm_f32le).
std::vector<uint8_t> reference_f32(const std::string &path);

// ffprobe's view of the first audio stream. Fields with no value (no audio
// stream, no known duration) stay at their defaults: 0 for the stream fields,
// -1 for duration_us.
struct ProbeInfo {
    int sample_rate = 0;
    int channels = 0;
    int64_t duration_us = -1;  // the container's duration in AV_TIME_BASE units
    int audio_packets = 0;     // packets of the first audio stream, counted by reading
};
ProbeInfo probe(const std::string &path);

// Runs ARGV[0] (looked up in PATH) with the given arguments, no shell. STDIN
// is fed to the child and then closed. exit_code is the child's exit status,
// 128 + N if it died of signal N, or 127 if it could not be started (err then
// says why).
struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
CommandResult run_command(const std::vector<std::string> &argv, const std::string &stdin_data = "");

// One line as handed to the Android log. text is as formatted by the caller,
// with any trailing newline kept.
struct LogLine {
    int prio = 0;
    std::string tag;
    std::string text;
};

// Captures every Android log line (whatever TONEDECK_LOG filters for stderr)
// for its lifetime. Only one may exist at a time; a second one fails the test
// and captures nothing. Lines may arrive from any thread (the download thread
// logs too); all methods are thread-safe.
//
// Matching is on the whole text of a line, ignoring the trailing newline that
// FFmpeg's messages carry; any tag matches unless a method takes one.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    // A line with exactly this priority and text.
    bool contains(int prio, std::string_view text) const;
    bool contains(int prio, std::string_view tag, std::string_view text) const;
    // A line with this priority whose text starts with PREFIX.
    bool contains_prefix(int prio, std::string_view prefix) const;
    // Lines with exactly this text, at any priority.
    int count(std::string_view text) const;
    // Lines with this priority whose text starts with PREFIX.
    int count_prefix(int prio, std::string_view prefix) const;
    // Waits until a line with exactly this text (any priority) has been
    // captured, including one captured before the call.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout) const;
    void clear();
    // All captured lines as "D/Tag: text" lines, for failure messages.
    std::string dump() const;

private:
    bool active_ = false;
};

// Polls DONE every millisecond until it returns true (then true) or TIMEOUT
// has passed (then false). DONE runs on the calling thread.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Compares two PCM byte strings; on a mismatch the message gives both sizes,
// the first differing byte offset with its 16-bit sample index and the two
// values there, and how many bytes differ, instead of the data.
::testing::AssertionResult pcm_equal(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want);

}  // namespace tdtest
