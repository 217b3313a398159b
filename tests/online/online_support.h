// What the online tests share: a JVM inside the test process that drives the
// real NativeDecoder class over the real libtonedeck.so, the player session
// built on it, and the checks on cache files, requests and packets.
//
// Ownership and lifetime: the JVM is made on first use and lives until the
// process exits (a JVM cannot be made twice in one process). The library is
// linked into the test and loaded again by the class, which gives the same
// copy, so the engine's C functions and the Java methods act on one player.
// The download notices that reach the test's Java listener are kept in a
// process-wide list until cleared.
//
// Threads: the Java calls may come from any thread; a thread other than
// the one that made the JVM (the test's main thread) is attached on its first
// call and detached when it ends. The engine's C functions may be called from
// any thread, as their own header says; no helper holds a player lock when it
// returns. The notice list has its own internal lock.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http_server.h"
#include "test_pki.h"
#include "test_support.h"
#include "jni/native_decoder.h"

namespace online_test {

// The service's settings as the tests set them up in main(): the test
// server's host counts as the service, and the Referer has its built-in host.
inline constexpr const char *kServiceDomain = "127.0.0.1";
inline constexpr const char *kUserAgent = "lurok mobile";
inline constexpr const char *kReferer = "http://www.lurok.fm/mobile";
// Only the track's own bytes, never a compressed body.
inline constexpr const char *kAcceptEncoding = "identity";

// What an online test runs over: the same test server, plain or with TLS. Over
// TLS it has the certificate for 127.0.0.1 that the test authority signed,
// and the library trusts that authority through TONEDECK_CA_FILE, which the
// tests' environment sets before the first test (and a test that changes it
// puts back).
enum class Scheme { kHttp, kHttps };
inline const auto kBothSchemes = ::testing::Values(Scheme::kHttp, Scheme::kHttps);
const char *scheme_name(Scheme scheme);  // "Http", "Https"
std::string scheme_prefix(Scheme scheme);  // "http://", "https://"
void PrintTo(Scheme scheme, std::ostream *os);
// The server's TLS identity for SCHEME: none for plain HTTP.
std::optional<tdtest::TlsIdentity> tls_for(Scheme scheme);

// A table of cases, each run over both schemes; a test is named after its
// case and scheme ("Mp3OverHttps").
template <class Case>
using OverSchemes = ::testing::TestWithParam<std::tuple<Case, Scheme>>;
struct CaseOverSchemeName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<std::tuple<Case, Scheme>> &info) const {
        return std::string(std::get<0>(info.param).name) + "Over" + scheme_name(std::get<1>(info.param));
    }
};
struct SchemeName {
    std::string operator()(const ::testing::TestParamInfo<Scheme> &info) const {
        return std::string("Over") + scheme_name(info.param);
    }
};

// One onAutoDownloadComplete as the Java listener received it.
struct Notice {
    std::string url;
    bool on_download_thread = false;  // the thread was the engine's download thread
};
std::vector<Notice> notices();
// Each onStreamTitle, in order; cleared with the notices.
std::vector<std::string> stream_titles();
void clear_notices();

// The NativeDecoder object of the test, with the test's listener, bound by
// initNativeContext. Each method is the Java method of that name.
class Java {
public:
    static Java &get();
    int init_audio_player();
    void set_auto_download_cache_path(const std::string &path);
    int open_input(const std::string &path, int auto_download);
    int prepare_next(const std::string &path, int auto_download, const std::string &cache_path);
    void cancel_next();
    // getStationInfo: {name, genre}, empty for null.
    std::vector<std::string> get_station_info();
    // getMetadata (its pairs), getCoverArt (empty for null), getBufferedRanges.
    std::vector<std::pair<std::string, std::string>> get_metadata();
    std::vector<uint8_t> get_cover_art();
    std::vector<std::pair<int64_t, int64_t>> get_buffered_ranges();
    void stop_immediately();
    int get_cache_percent();
    int is_download_over();
    // getAudioBuf into a Java array of BUFFER's size, whose bytes then land
    // in BUFFER.
    int get_audio_buf(std::vector<uint8_t> *buffer);
    void close_audio_player();

private:
    Java();
    jmethodID method(const char *name, const char *signature);
    // The strings of the String[] the method NAME (no arguments) returns;
    // empty for null.
    std::vector<std::string> strings(const char *name);
    // The calling thread's environment.
    JNIEnv *env();
    void check(const char *what);

    JavaVM *vm_ = nullptr;
    JNIEnv *env_ = nullptr;
    jclass class_ = nullptr;
    jobject decoder_ = nullptr;
    pthread_t owner_{};
};

// One track's player session through Java: initAudioPlayer on construction,
// closeAudioPlayer on destruction, with the library's log captured for its
// whole life.
class Player {
public:
    Player();
    ~Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    tdtest::LogCapture &log() { return log_; }

    void set_cache_path(const std::string &path);
    // openInput; forgets the log lines of what came before.
    int open(const std::string &url, int auto_download);
    void close();
    // closeAudioPlayer and initAudioPlayer, as an app between two tracks.
    void renew();

    // The download thread of this open has ended, on any of its paths.
    bool download_ended() const;
    bool wait_download_end(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Pulls PCM as the playback thread does until the download thread has
    // ended and nothing more comes; every call's result is checked.
    std::vector<uint8_t> pull_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    tdtest::LogCapture log_;
    bool open_ = true;
};

// What the download thread put in the queue, condensed: a packet stream that
// differs in any packet's payload, size, timestamps or flags, or in their
// number, gives another value.
// A file's PCM as the ffmpeg command decodes it, with its rate and channels.
struct Reference {
    std::vector<uint8_t> pcm;
    int rate = 0;
    int channels = 0;
    int frame_bytes() const { return 2 * channels; }
    int64_t samples() const { return static_cast<int64_t>(pcm.size()) / frame_bytes(); }
};
Reference reference_of(const std::string &file);

struct PacketDigest {
    int packets = 0;
    int64_t payload_bytes = 0;
    uint64_t hash = 0;
    bool operator==(const PacketDigest &) const = default;
};
std::ostream &operator<<(std::ostream &os, const PacketDigest &d);
// The queue of the open input; call after the download has ended.
PacketDigest queued_packets();

// A track played to its end with auto download, as the app plays it.
struct Played {
    std::vector<uint8_t> pcm;
    PacketDigest packets;
    std::vector<tdtest::LogLine> log;
};
// Plays URL to its end with auto download into CACHE; the open must succeed
// and the download end whole.
Played play_saving(const std::string &url, const std::string &cache,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fixture served at its name, with what an uncut download of it gives: the
// measure of a download of the same URL that meets a fault.
struct ServedTrack {
    std::string file;  // the fixture's path
    std::vector<uint8_t> bytes;
    std::string path;  // on the server, "/NAME"
    std::string url;
    Played uncut;
};
// Plays the fixture uncut with auto download into a cache file named after
// NAME, which must come out whole.
ServedTrack play_uncut(const tdtest::HttpServer &server, const std::string &fixture, const std::string &name);
// PLAYED, saved into CACHE, gave what the uncut download gave: the packets,
// the PCM (FFmpeg's own decode too), the cache file, one notice with the URL.
void expect_as_uncut(const ServedTrack &track, const Played &played, const std::string &cache);

// ---- files

std::optional<std::vector<uint8_t>> file_bytes(const std::string &path);
// A path under the test's temporary directory with nothing at it.
std::string fresh_path(const std::string &name);
// The cache file holds exactly the served bytes, and the file it was written
// into until whole is gone (no temporary name beside it, no file of the
// download still open).
::testing::AssertionResult holds_copy(const std::string &cache_path, const std::vector<uint8_t> &served);
::testing::AssertionResult no_file_at(const std::string &path);
// The cache path has no file, and no download to it left a file of its own.
::testing::AssertionResult nothing_saved_at(const std::string &cache_path);

// ---- requests

// Every request the server received carries the service's User-Agent and
// Referer, and asks for the body as it is (Accept-Encoding: identity).
::testing::AssertionResult carry_service_headers(const std::vector<tdtest::Request> &requests);
// Some request asked for the resource from OFFSET on ("bytes=OFFSET-",
// or bounded, "bytes=OFFSET-LAST").
::testing::AssertionResult has_range_from(const std::vector<tdtest::Request> &requests, int64_t offset);
// Some request took up a response where the server cut it (or fell silent),
// BYTES after that response's start.
::testing::AssertionResult resumed_after(const std::vector<tdtest::Request> &requests, int64_t bytes);
std::string describe(const std::vector<tdtest::Request> &requests);

}  // namespace online_test
