// Init, open, properties, full prefetch and close on real generated files.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "common/atomic_word.h"
#include "common/url_text.h"
#include "engine_helpers.h"
#include "http_server.h"
#include "soundmill/soundmill.h"

using namespace engine_test;

namespace {

struct OpenCase {
    const char *file;
};

const OpenCase kFiles[] = {
    {"mp3_stereo.mp3"}, {"mp3_mono.mp3"}, {"mp3_cover.mp3"}, {"aac.m4a"},
    {"flac16.flac"},     {"vorbis.ogg"},    {"wav_s16.wav"},   {"amrnb.amr"},
};

TEST(Session, OpensEveryFormatAndPrefetchesItWhole) {
    for (const OpenCase &c : kFiles) {
        SCOPED_TRACE(c.file);
        const std::string path = tdtest::fixture(c.file);
        const tdtest::ProbeInfo want = tdtest::probe(path);
        Session s;
        ASSERT_EQ(s.open(path), 0);
        EXPECT_EQ(g_open_state, 2);
        EXPECT_EQ(get_samplerate(), want.sample_rate);
        EXPECT_EQ(get_channel(), want.channels);
        EXPECT_EQ(get_audioformat(), 16) << "every stream is delivered as signed 16-bit";
        const int64_t at_open = get_duration();
        EXPECT_EQ(get_cache_percent(), 100) << "local files count as offline";

        ASSERT_TRUE(s.wait_download());
        EXPECT_EQ(queued_packets(), want.audio_packets) << "only the audio stream's packets are queued";
        // Once the whole track is in, the duration is the audio's own: as
        // long as the PCM that ffmpeg decodes (for an M4A longer than its
        // header says, by the padding of its last frame). Before, the
        // container's; a local file may be in before the first look.
        const int64_t whole = get_duration();
        const int64_t pcm_samples = static_cast<int64_t>(tdtest::reference_pcm(path).size()) / (2 * want.channels);
        EXPECT_NEAR(static_cast<double>(whole), static_cast<double>(pcm_samples) * 1e6 / want.sample_rate, 1.0);
        if (at_open != whole) {
            EXPECT_NEAR(static_cast<double>(at_open), static_cast<double>(want.duration_us), 1.0);
        }
        // The bytes the input delivered against its size: the whole file,
        // whatever the container's overhead.
        EXPECT_EQ(g_cache_pct, 100);
    }
}

// A demuxer may look for options on the I/O context it reads (HLS asks its
// pb for the headers to pass on to its segments): the layer's context has
// none, and the search finds nothing rather than reading the layer's own
// state as options.
TEST(Session, TheLayersIoContextOffersNoOptions) {
    tdtest::HttpServer server(tdtest::fixture_dir());
    for (const std::string &input : {tdtest::fixture("mp3_stereo.mp3"), server.url("/mp3_stereo.mp3")}) {
        SCOPED_TRACE(input);
        Session s;
        ASSERT_EQ(s.open(input), 0);
        ASSERT_NE(pFormatCtx, nullptr);
        ASSERT_NE(pFormatCtx->pb, nullptr);
        for (const char *name : {"user_agent", "headers", "cookies", "location"}) {
            uint8_t *value = nullptr;
            EXPECT_LT(av_opt_get(pFormatCtx->pb, name, AV_OPT_SEARCH_CHILDREN, &value), 0) << name;
            av_free(value);
        }
        ASSERT_TRUE(s.wait_download());
    }
}

TEST(Session, CachePercentRisesWhileTheDownloadRuns) {
    // The server sends the track slowly so that the download takes a while
    // (a local file is read in a few milliseconds); the percentage must only
    // ever grow.
    tdtest::HttpServer server;
    server.serve("/long.mp3", tdtest::read_file(tdtest::fixture("mp3_long.mp3")));
    tdtest::Fault slow;
    slow.trickle_bytes_per_sec = 2 * 1024 * 1024;
    server.set_fault("/long.mp3", slow);
    Session s;
    ASSERT_EQ(s.open(server.url("/long.mp3")), 0);
    int last = 0, changes = 0;
    while (is_download_over() == 0) {
        int now = tonedeck::relaxed_load(g_cache_pct);
        EXPECT_GE(now, last);
        if (now != last) changes++;
        last = now;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_GT(changes, 1);
    EXPECT_GT(tonedeck::relaxed_load(g_cache_pct), 90);
}

TEST(Session, AudioFormatMapsWithoutAnInput) {
    EXPECT_EQ(get_audioformat(), -1);
    EXPECT_EQ(get_channel(), -1);
    EXPECT_EQ(get_samplerate(), -1);
}

struct FailCase {
    const char *name;
    std::string path;
    int code;
    const char *message;
};

TEST(Session, OpenFailuresGiveTheirCodes) {
    const FailCase cases[] = {
        {"missing file", tdtest::temp_dir() + "/does-not-exist.mp3", OPEN_ERR_INPUT, "open file failed or force exit"},
        {"no audio stream", tdtest::fixture("video_only.mkv"), OPEN_ERR_NO_AUDIO, "no audio stream"},
        {"no decoder", tdtest::fixture("no_decoder.wav"), OPEN_ERR_NO_DECODER, nullptr},
        {"a directory", tdtest::temp_dir(), OPEN_ERR_INPUT, "open file failed or force exit"},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        tdtest::LogCapture log;
        Session s;
        EXPECT_EQ(s.open(c.path), c.code);
        EXPECT_EQ(g_open_state, 0);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, c.message)) << log.dump();
        }
        if (c.code == OPEN_ERR_NO_DECODER) {
            EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_ERROR, "error , pCodec is null & codec_id is ")) << log.dump();
        }
        // Close right after the failure frees nothing twice.
        EXPECT_EQ(close_audioplayer(), 1);
        EXPECT_EQ(close_audioplayer(), 1);
    }
}

TEST(Session, OpenAfterAFailedOpenStillAnswersStop) {
    Session s;
    EXPECT_EQ(s.open(tdtest::temp_dir() + "/missing.flac"), OPEN_ERR_INPUT);
    // FFmpeg freed the context; the next one must carry the interrupt callback.
    ASSERT_EQ(s.open(tdtest::fixture("flac16.flac")), 0);
    ASSERT_NE(pFormatCtx, nullptr);
    EXPECT_EQ(pFormatCtx->interrupt_callback.callback, mInterruptCB.callback);
    ASSERT_TRUE(s.wait_download());
    EXPECT_EQ(queued_packets(), tdtest::probe(tdtest::fixture("flac16.flac")).audio_packets);
}

TEST(Session, ASecondTrackAfterClose) {
    for (const char *name : {"flac16.flac", "mp3_stereo.mp3"}) {
        SCOPED_TRACE(name);
        Session s;
        ASSERT_EQ(s.open(tdtest::fixture(name)), 0);
        ASSERT_TRUE(s.wait_download());
        EXPECT_EQ(queued_packets(), tdtest::probe(tdtest::fixture(name)).audio_packets);
    }
    EXPECT_EQ(queued_packets(), 0) << "close releases the queue";
}

// With the built-in domain, lurok.fm: online is a URL whose host is the
// domain or a name below it, whatever else the URL says.
TEST(Session, OnlineClassification) {
    struct Case { const char *url; int type; } cases[] = {
        {"http://media.lurok.fm/track.mp3", 1},
        {"https://media.lurok.fm/track.mp3", 1},
        {"http://lurok.fm/track.mp3", 1},
        {"https://lurok.fm:8443/track.mp3", 1},
        {"https://MEDIA.Lurok.FM/track.mp3", 1},
        {"https://user:secret@media.lurok.fm/track.mp3", 1},
        {"https://media.lurok.fm./track.mp3", 1},
        {"https://cdn.eu.media.lurok.fm/a.mp3?token=abc#t=10", 1},
        {"http://media.lurok.fm?id=7", 1},
        // The domain elsewhere in the URL.
        {"http://example.com/track.mp3", 2},
        {"https://example.com/track.mp3?from=http://lurok.fm", 2},
        {"https://127.0.0.1:18443/a.mp3?from=http://lurok.fm", 2},
        {"https://example.com/lurok.fm/track.mp3", 2},
        {"https://example.com/#lurok.fm", 2},
        {"https://example.com?@lurok.fm/track.mp3", 2},
        {"https://lurok.fm@example.com/track.mp3", 2},
        {"https://media.lurok.fm:443@example.com/track.mp3", 2},
        {"https://[::1]:8443/lurok.fm.mp3", 2},
        // Names that only look like it.
        {"https://lurok.fm.example.com/track.mp3", 2},
        {"https://evillurok.fm/track.mp3", 2},
        {"https://.lurok.fm/track.mp3", 2},
        {"https:///lurok.fm/track.mp3", 2},
        // Not a URL FFmpeg opens over http (its protocol names are lower case).
        {"HTTPS://media.lurok.fm/track.mp3", 2},
        {"ftp://media.lurok.fm/track.mp3", 2},
        {"file:///sdcard/lurok.fm/track.mp3", 2},
        {"/sdcard/music/lurok.fm.mp3", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        tdtest::LogCapture log;
        EXPECT_EQ(get_audio_type(c.url), c.type);
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, c.type == 1 ? "online audio" : "offline audio"));
    }
}

// A URL outside the service is offline but still no file: the tag test is
// not tried on it.
TEST(Session, NoMixTestOnAUrl) {
    g_audio_type = 2;
    for (const char *url : {"http://example.com/track.mp3", "https://example.com/track.mp3"}) {
        SCOPED_TRACE(url);
        tdtest::LogCapture log;
        EXPECT_EQ(pr_mix(url), 1);
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "not mix audio")) << log.dump();
        EXPECT_FALSE(log.contains(ANDROID_LOG_ERROR, "Could not open pr_mix mp3")) << log.dump();
    }
}

TEST(Session, MixDetectionByTrailer) {
    const std::string dir = tdtest::temp_dir();
    struct Case { const char *name; std::string bytes; int result; const char *line; } cases[] = {
        {"tagged", std::string("\xff\xfb\x90\x00 payload OOXX", 17), 1, "is mix audio"},
        {"plain", "some bytes", 1, "not mix audio"},
        {"short", "OX", 1, "not mix audio"},
        {"empty", "", 1, "not mix audio"},
    };
    g_audio_type = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/mix-" + c.name;
        tdtest::write_file(path, c.bytes);
        tdtest::LogCapture log;
        EXPECT_EQ(pr_mix(path.c_str()), c.result);
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, c.line)) << log.dump();
    }
    tdtest::LogCapture log;
    EXPECT_EQ(pr_mix((dir + "/no-such-file").c_str()), -3);
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "Could not open pr_mix mp3"));
}

TEST(Session, CachePathStore) {
    const std::string ok = "/data/cache/track.mp3";
    set_auto_download_cache_path(ok.c_str(), static_cast<int>(ok.size()));
    EXPECT_STREQ(g_cache_path, ok.c_str());

    // The longest path the system can name fits; one byte more is refused
    // and never cut into another path.
    std::string longest(PATH_MAX, 'a');
    longest[0] = '/';
    set_auto_download_cache_path(longest.c_str(), static_cast<int>(longest.size()));
    EXPECT_EQ(std::strlen(g_cache_path), longest.size());

    tdtest::LogCapture log;
    std::string too_long = longest + "b";
    set_auto_download_cache_path(too_long.c_str(), static_cast<int>(too_long.size()));
    EXPECT_EQ(std::string(g_cache_path), longest);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines().at(0).prio, ANDROID_LOG_WARN);

    set_auto_download_cache_path(ok.c_str(), static_cast<int>(ok.size()));
    EXPECT_STREQ(g_cache_path, ok.c_str()) << "a shorter path clears the longer one";
}

TEST(Session, StopImmediatelyAndInitReset) {
    stop_immediately();
    EXPECT_EQ(my_interrupt_callback(nullptr), 1);
    ASSERT_EQ(init_audioplayer(), 1);
    EXPECT_EQ(my_interrupt_callback(nullptr), 0);
    EXPECT_EQ(close_audioplayer(), 1);
}

TEST(Session, LogCallbackForwardsOnlyErrors) {
    tdtest::LogCapture log;
    av_log(nullptr, AV_LOG_WARNING, "a warning %d\n", 1);
    av_log(nullptr, AV_LOG_ERROR, "an error %d\n", 2);
    av_log(nullptr, AV_LOG_INFO, "info\n");
    (void)init_audioplayer();  // installs the callback
    av_log(nullptr, AV_LOG_WARNING, "a warning %d\n", 3);
    av_log(nullptr, AV_LOG_ERROR, "an error %d\n", 4);
    close_audioplayer();
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "FFmpeg", "an error 4"));
    EXPECT_EQ(log.count("a warning 3"), 0);
}

}  // namespace

namespace {

// Credentials in a URL's userinfo never reach a log line; everything else of
// the URL does.
TEST(Session, UrlsInLogLinesHideTheirCredentials) {
    struct Case {
        const char *url;
        const char *logged;
    };
    const Case cases[] = {
        {"http://user:secret@lurok.fm/a.mp3", "http://user:***@lurok.fm/a.mp3"},
        {"https://token@cdn.lurok.fm:8443/a.mp3?x=1", "https://***@cdn.lurok.fm:8443/a.mp3?x=1"},
        {"http://a:b:c@h/p@q", "http://a:***@h/p@q"},
        {"http://lurok.fm/a@b.mp3", "http://lurok.fm/a@b.mp3"},
        {"http://lurok.fm?u=x@y", "http://lurok.fm?u=x@y"},
        {"/sdcard/Music/a@b.mp3", "/sdcard/Music/a@b.mp3"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(tonedeck::url_for_log(c.url), c.logged);
    }
    tdtest::LogCapture log;
    ASSERT_EQ(init_audioplayer(), 1);
    EXPECT_EQ(open_input("http://user:secret@127.0.0.1:1/a.mp3", 0), OPEN_ERR_INPUT);
    close_audioplayer();
    for (const tdtest::LogLine &line : log.lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "open file failed or force exit")) << log.dump();
}

}  // namespace
