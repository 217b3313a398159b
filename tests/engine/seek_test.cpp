// Seeking inside the downloaded packets: by the packets' own timestamps to the
// sample of the time asked for, the position counted from there, and the
// seeks that change nothing.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "engine_helpers.h"
#include "soundmill/test_hooks.h"

using namespace engine_test;

namespace {

// How the PCM after a seek must match the reference decode.
enum class Match {
    kExact,  // byte for byte
    // Codecs whose restarted decoder cannot match a decode from the start
    // bit for bit (AAC's noise substitution, MP2, Opus): every sample within
    // kCloseBound, and the landing exact, the PCM closest to the reference
    // at a shift of 0.
    kClose,
};
constexpr int kCloseBound = 256;
// The shifts, in samples, that the landing is compared against, and how
// many samples the comparison takes.
constexpr int kMaxShift = 16;
constexpr int64_t kShiftWindowSamples = 4096;

int frame_bytes() { return 2 * get_channel(); }

// The sample of the reference decode that a seek to `position_us` (clamped)
// begins with.
int64_t target_sample(int64_t position_us) { return position_us * get_samplerate() / 1000000; }

const AVStream *audio_stream() {
    for (unsigned i = 0; i < pFormatCtx->nb_streams; i++)
        if (pFormatCtx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return pFormatCtx->streams[i];
    return nullptr;
}

// Reads every queued packet under the queue's lock.
template <typename Visit>
void for_each_packet(Visit visit) {
    pthread_mutex_lock(&g_queue_mutex);
    AVPacket *view = av_packet_alloc();
    for (int i = 0; get_queue_packet(&packetqueue, view, i) == 1; i++) {
        visit(*view);
        queue_packet_forget(view);
    }
    av_packet_free(&view);
    pthread_mutex_unlock(&g_queue_mutex);
}

std::vector<int> packet_sizes() {
    std::vector<int> sizes;
    for_each_packet([&](const AVPacket &p) { sizes.push_back(p.size); });
    return sizes;
}

// Where each queued packet begins in the reference decode, in samples: its
// timestamp (queued packets count in samples) against the stream's start as
// the demuxer gives it, the time of the reference's first sample.
std::vector<int64_t> packet_start_samples() {
    const AVStream *st = audio_stream();
    const AVRational sample_base{1, get_samplerate()};
    const int64_t origin = st->start_time != AV_NOPTS_VALUE ? av_rescale_q(st->start_time, st->time_base, sample_base) : 0;
    std::vector<int64_t> starts;
    for_each_packet([&](const AVPacket &p) { starts.push_back(p.pts - origin); });
    return starts;
}

// The first index whose cumulative payload reaches `offset`.
int index_covering(const std::vector<int> &sizes, int64_t offset) {
    int64_t sum = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        sum += sizes[i];
        if (sum >= offset) return static_cast<int>(i);
    }
    return -1;
}

int16_t sample_at(const std::vector<uint8_t> &pcm, size_t index) {
    int16_t v;
    std::memcpy(&v, pcm.data() + 2 * index, 2);
    return v;
}

// Sum of squared differences between `got` and the reference `shift` samples
// (of every channel) on from `from_sample`, over `window` samples.
int64_t distance(const std::vector<uint8_t> &got, const std::vector<uint8_t> &ref, int64_t from_sample, int shift,
                 int64_t window) {
    const int channels = get_channel();
    int64_t sum = 0;
    for (int64_t i = 0; i < window * channels; i++) {
        const int64_t d = sample_at(got, static_cast<size_t>(i)) -
                          sample_at(ref, static_cast<size_t>((from_sample + shift) * channels + i));
        sum += d * d;
    }
    return sum;
}

// The landing: the PCM lies nearest to the reference at a shift of 0.
::testing::AssertionResult nearest_at_shift_0(const std::vector<uint8_t> &got, const std::vector<uint8_t> &ref,
                                              int64_t from_sample) {
    const int64_t total_samples = static_cast<int64_t>(ref.size()) / frame_bytes();
    const int64_t window = std::min<int64_t>(
        {kShiftWindowSamples, static_cast<int64_t>(got.size()) / frame_bytes(), total_samples - from_sample - kMaxShift});
    if (window <= 0 || from_sample < kMaxShift)
        return ::testing::AssertionFailure() << "no room to compare shifts at sample " << from_sample;
    const int64_t at_zero = distance(got, ref, from_sample, 0, window);
    for (int shift = -kMaxShift; shift <= kMaxShift; shift++) {
        if (shift != 0 && distance(got, ref, from_sample, shift, window) <= at_zero)
            return ::testing::AssertionFailure() << "the PCM is as close to the reference at a shift of " << shift
                                                 << " samples as at 0";
    }
    return ::testing::AssertionSuccess();
}

// Every sample within the bound, and the landing exact.
::testing::AssertionResult close_to(const std::vector<uint8_t> &got, const std::vector<uint8_t> &ref,
                                    int64_t from_sample) {
    ::testing::AssertionResult landed = nearest_at_shift_0(got, ref, from_sample);
    if (!landed) return landed;
    const size_t from_bytes = static_cast<size_t>(from_sample * frame_bytes());
    if (got.size() != ref.size() - from_bytes)
        return ::testing::AssertionFailure() << "got " << got.size() << " bytes, the reference has "
                                             << ref.size() - from_bytes << " from sample " << from_sample;
    int worst = 0;
    for (size_t i = 0; i < got.size() / 2; i++)
        worst = std::max(worst, std::abs(sample_at(got, i) - sample_at(ref, from_bytes / 2 + i)));
    if (worst > kCloseBound) return ::testing::AssertionFailure() << "a sample is off by " << worst;
    return ::testing::AssertionSuccess() << "samples off by " << worst << " at most";
}

// The PCM pulled after a seek is the reference from `from_sample` on.
::testing::AssertionResult pcm_from(const std::vector<uint8_t> &got, const std::vector<uint8_t> &ref,
                                    int64_t from_sample, Match match) {
    const size_t from_bytes = std::min(ref.size(), static_cast<size_t>(from_sample * frame_bytes()));
    if (match == Match::kClose) return close_to(got, ref, from_sample);
    return tdtest::pcm_equal(got, std::vector<uint8_t>(ref.begin() + static_cast<std::ptrdiff_t>(from_bytes), ref.end()));
}

// Pulls to the end in calls of `request_bytes`, smaller than most frames so
// that frames go out in parts, and checks after every call that the position
// is the seek's time plus the samples pulled since.
std::vector<uint8_t> pull_checking_position(Session &s, int request_bytes, int64_t from_us) {
    const int rate = get_samplerate();
    int wrong = 0;
    std::string first_wrong;
    auto check = [&](size_t pulled_bytes) {
        const auto samples = static_cast<int64_t>(pulled_bytes) / frame_bytes();
        const double want = static_cast<double>(from_us) / 1e6 + static_cast<double>(samples) / rate;
        const double got = get_current_position();
        if (got != want && wrong++ == 0) {
            char text[160];
            std::snprintf(text, sizeof text, "after %lld samples the position is %.9f, not %.9f",
                          static_cast<long long>(samples), got, want);
            first_wrong = text;
        }
    };
    std::vector<uint8_t> pcm = s.pull_all(request_bytes, request_bytes, 1 << 20, check);
    check(pcm.size());
    EXPECT_EQ(wrong, 0) << first_wrong;
    return pcm;
}

// Pulls a few buffers, so that the decoder holds the state of another place.
void play_a_little() {
    std::vector<uint8_t> buf(8192);
    for (int i = 0; i < 3; i++) tonedeck::pull_pcm(8192, buf.data(), 8192);
}

struct LandingCase {
    const char *file;
    Match match;
};

// Seeks into the fully downloaded `c.file` at each of `points_us`, each time
// from elsewhere in the track with the decoder holding that place's state;
// the PCM must begin with the sample of the time asked for and go on as the
// reference to the end, the position counting on from the time.
void expect_landings(const LandingCase &c, const std::vector<int64_t> &points_us) {
    SCOPED_TRACE(c.file);
    const std::string path = tdtest::fixture(c.file);
    const std::vector<uint8_t> ref = tdtest::reference_pcm(path);
    Session s;
    ASSERT_EQ(s.open(path), 0);
    ASSERT_TRUE(s.wait_download());
    const int64_t duration = get_duration();
    for (int64_t t : points_us) {
        SCOPED_TRACE("seek to " + std::to_string(t) + " us");
        seek_to(static_cast<int>(duration / 20));
        play_a_little();
        seek_to(static_cast<int>(t));
        EXPECT_EQ(get_current_position(), static_cast<double>(t) / 1e6);
        const std::vector<uint8_t> got = pull_checking_position(s, 1001, t);
        EXPECT_TRUE(pcm_from(got, ref, target_sample(t), c.match));
    }
}

// A track's duration as the demuxer estimates it before anything is read.
int64_t duration_of(const std::string &path) {
    Session s;
    EXPECT_EQ(s.open(path), 0);
    return get_duration();
}

TEST(Seek, LandsOnTheSampleOfTheTimeAskedFor) {
    const LandingCase cases[] = {
        {"seek_mp3_cover.mp3", Match::kExact}, {"seek_mp3_vbr.mp3", Match::kExact},
        {"seek_mp3_mono.mp3", Match::kExact},  {"seek_mp2.mp2", Match::kClose},
        {"seek_aac.m4a", Match::kClose},       {"seek_vorbis.ogg", Match::kExact},
        {"seek_opus.opus", Match::kClose},     {"seek_flac.flac", Match::kExact},
        {"seek_flac_cover.flac", Match::kExact}, {"seek_wav.wav", Match::kExact},
    };
    for (const LandingCase &c : cases) {
        const int64_t duration = duration_of(tdtest::fixture(c.file));
        std::vector<int64_t> points;
        // An odd number of microseconds, so that the target lies inside a frame.
        for (double fraction : {0.173, 0.5, 0.91}) points.push_back(static_cast<int64_t>(duration * fraction) + 7);
        expect_landings(c, points);
    }
}

// A seek right after the open of a local file, before the prefetch can have
// got there: the download moves to the target (or the prefetch is there
// first), and either way the PCM is the reference from the sample of the time
// asked for, with the position counting from that time.
TEST(Seek, RightAfterTheOpenLandsOnTheSampleWhereverThePrefetchIs) {
    const struct {
        const char *file;
        Match match;
        double fraction;
    } cases[] = {
        {"mp3_40min.mp3", Match::kExact, 0.95}, {"flac_long.flac", Match::kExact, 0.9},
        {"seek_vorbis_long.ogg", Match::kExact, 0.6}, {"aac_long.m4a", Match::kClose, 0.8},
        {"seek_mp3_cover.mp3", Match::kExact, 0.7},
        // FFmpeg's seek by its Xing table says seconds off: the landing
        // waits for the prefetch, which reads the gap in no time.
        {"seek_mp3_vbr_40min.mp3", Match::kExact, 0.9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = tdtest::fixture(c.file);
        const std::vector<uint8_t> ref = tdtest::reference_pcm(path);
        Session s;
        ASSERT_EQ(s.open(path), 0);
        const int64_t t = static_cast<int64_t>(static_cast<double>(get_duration()) * c.fraction) + 7;
        seek_to_us(t);
        EXPECT_EQ(get_current_position(), static_cast<double>(t) / 1e6);
        const std::vector<uint8_t> got = pull_checking_position(s, 1001, t);
        EXPECT_TRUE(pcm_from(got, ref, target_sample(t), c.match));
        EXPECT_EQ(is_download_over(), 1);
    }
}

TEST(Seek, LandsOnTheSampleInContainersWithRoundedOrNoTimestamps) {
    // Matroska, WebM and ASF give milliseconds; the raw streams none at all.
    const LandingCase cases[] = {
        {"seek_flac.mka", Match::kExact},    {"seek_mp3.mka", Match::kExact},   {"seek_aac.mka", Match::kClose},
        {"seek_vorbis.webm", Match::kExact}, {"seek_opus.webm", Match::kClose}, {"seek_wma.wma", Match::kClose},
        {"seek_ac3.ac3", Match::kClose},     {"seek_eac3.eac3", Match::kClose}, {"seek_dts.dts", Match::kClose},
        {"seek_adts.aac", Match::kClose},
    };
    // Inside frames, and far into the track where a count from estimated
    // times has drifted most.
    for (const LandingCase &c : cases) expect_landings(c, {3300007, 7770000, 11000000, 26500003});
}

TEST(Seek, WithoutOneThePositionCountsFromTheStart) {
    // FLAC frames of 4608 samples are 18 KB: every one goes out in parts.
    const std::string path = tdtest::fixture("seek_flac.flac");
    Session s;
    ASSERT_EQ(s.open(path), 0);
    EXPECT_TRUE(tdtest::pcm_equal(pull_checking_position(s, 1001, 0), tdtest::reference_pcm(path)));
}

TEST(Seek, PastThirtyFiveMinutesWithTheLongPosition) {
    const std::string path = tdtest::fixture("mp3_40min.mp3");
    Session s;
    ASSERT_EQ(s.open(path), 0);
    ASSERT_TRUE(s.wait_download());
    constexpr int64_t t = 38LL * 60 * 1000000;
    static_assert(t > INT_MAX, "beyond what seek_to can take");
    play_a_little();
    tdtest::LogCapture log;
    seek_to_us(t);
    EXPECT_EQ(get_current_position(), 38.0 * 60);
    // The whole number also where long has 32 bits.
    EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "seek position is 2280000000")) << log.dump();
    const std::vector<uint8_t> got = pull_checking_position(s, 8192, t);
    EXPECT_TRUE(pcm_from(got, tdtest::reference_pcm(path), target_sample(t), Match::kExact));
}

TEST(Seek, Cases) {
    const std::string path = tdtest::fixture("mp3_long.mp3");
    const std::vector<uint8_t> ref = tdtest::reference_pcm(path);
    Session s;
    ASSERT_EQ(s.open(path), 0);
    ASSERT_TRUE(s.wait_download());
    const int64_t duration = get_duration();
    const std::vector<int64_t> starts = packet_start_samples();
    ASSERT_GT(duration, 0);
    // The bit reservoir and the decoder's state need a few frames before the
    // target, never a fifth of a second.
    const int64_t max_preroll_samples = get_samplerate() / 5;

    struct Case {
        const char *name;
        int64_t position_us;
        int64_t lands_us;
    } cases[] = {
        {"negative goes to the start", -5000000, 0},
        {"half way", duration / 2, duration / 2},
        {"beyond the duration is the end", duration + 1000000, duration},
        {"a quarter", duration / 4, duration / 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Start each case from a known cursor.
        pthread_mutex_lock(&g_queue_mutex);
        packetqueue.current_no_packet = 7;
        pthread_mutex_unlock(&g_queue_mutex);
        g_cur_pos = 1.25;
        tdtest::LogCapture log;
        seek_to(static_cast<int>(c.position_us));
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "seek position is " + std::to_string(c.lands_us))) << log.dump();
        EXPECT_EQ(get_current_position(), static_cast<double>(c.lands_us) / 1e6);
        char pos_line[64];
        std::snprintf(pos_line, sizeof pos_line, "seek g_cur_pos is %f", static_cast<double>(c.lands_us) / 1e6);
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, pos_line)) << log.dump();
        // Decoding resumes at a packet that starts at or before the target,
        // a little before it.
        const int at = cursor();
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "seek current_no_packet is " + std::to_string(at)));
        ASSERT_GE(at, 0);
        ASSERT_LT(static_cast<size_t>(at), starts.size());
        const int64_t target = target_sample(c.lands_us);
        EXPECT_LE(starts[static_cast<size_t>(at)], target);
        EXPECT_GT(starts[static_cast<size_t>(at)], target - max_preroll_samples);
        // What comes next is the reference from the target (at the end: nothing).
        const std::vector<uint8_t> got = s.pull_all(8192, 8192, 2);
        const size_t from = std::min(ref.size(), static_cast<size_t>(target * frame_bytes()));
        EXPECT_EQ(got.empty(), from == ref.size());
        ASSERT_LE(got.size(), ref.size() - from);
        EXPECT_TRUE(tdtest::pcm_equal(got, std::vector<uint8_t>(ref.begin() + static_cast<std::ptrdiff_t>(from),
                                                                ref.begin() + static_cast<std::ptrdiff_t>(from + got.size()))));
    }
}

TEST(Seek, BeyondWhatIsDownloadedIsDropped) {
    Session s;
    // Only the start of the track arrives; the rest is held back.
    FifoSource src(tdtest::fixture("mp3_long.mp3"));
    src.feed(src.size() / 2);
    ASSERT_EQ(s.open(src.path()), 0);
    ASSERT_TRUE(tdtest::wait_until([] { return queued_packets() > 20; }, kWait));
    int last = -1;
    ASSERT_TRUE(tdtest::wait_until([&last] {
        // Settled: the thread has read what the pipe holds.
        const int n = queued_packets();
        const bool settled = n == last;
        last = n;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return settled;
    }, kWait));
    int c0 = cursor();
    double p0 = get_current_position();
    seek_to(static_cast<int>(get_duration() - 1000000));
    EXPECT_EQ(cursor(), c0);
    EXPECT_DOUBLE_EQ(get_current_position(), p0);
    seek_to_us(get_duration() - 1000000);
    EXPECT_EQ(cursor(), c0);
    EXPECT_DOUBLE_EQ(get_current_position(), p0);
    src.finish();
}

TEST(Seek, WithoutAnInputNothingChanges) {
    ASSERT_EQ(init_audioplayer(), 1);
    close_audioplayer();
    tdtest::LogCapture log;
    g_cur_pos = 0.5;
    seek_to(1000000);
    EXPECT_DOUBLE_EQ(get_current_position(), 0.5);
    EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_WARN, "seek to 1000000 ignored")) << log.dump();
    seek_to_us(3000000000LL);
    EXPECT_DOUBLE_EQ(get_current_position(), 0.5);
    EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_WARN, "seek to 3000000000 ignored")) << log.dump();
}

// Puts the queue's packets back with their payloads and side data but no
// timestamps, as a demuxer that knows none would have queued them.
void drop_timestamps() {
    std::vector<std::vector<uint8_t>> payloads;
    for_each_packet([&](const AVPacket &p) { payloads.emplace_back(p.data, p.data + p.size); });
    pthread_mutex_lock(&g_queue_mutex);
    AVPacket *first = av_packet_alloc();
    EXPECT_EQ(get_queue_packet_fields(&packetqueue, first, 0), 1);
    const int stream = first->stream_index;
    queue_packet_forget(first);
    av_packet_free(&first);
    release_queue(&packetqueue);
    for (const std::vector<uint8_t> &payload : payloads) {
        AVPacket *p = av_packet_alloc();
        av_new_packet(p, static_cast<int>(payload.size()));
        std::memcpy(p->data, payload.data(), payload.size());
        p->stream_index = stream;
        EXPECT_EQ(put_queue_packet(&packetqueue, p), 1);
        av_packet_free(&p);
    }
    pthread_mutex_unlock(&g_queue_mutex);
}

TEST(Seek, WithoutTimestampsTheFractionOfThePayloadBytes) {
    // FLAC frames decode on their own, so the PCM from any packet is the
    // reference from that packet's first sample.
    const std::string path = tdtest::fixture("seek_flac_cover.flac");
    Session s;
    ASSERT_EQ(s.open(path), 0);
    ASSERT_TRUE(s.wait_download());
    const std::vector<int64_t> starts = packet_start_samples();
    const std::vector<int> sizes = packet_sizes();
    drop_timestamps();
    const int64_t duration = get_duration();
    const int64_t t = duration * 3 / 5;
    seek_to(static_cast<int>(t));
    int64_t payload = 0;
    for (int size : sizes) payload += size;
    // Of the audio payload, not of the file with its picture.
    const int index = index_covering(sizes, av_rescale(t, payload, duration));
    EXPECT_EQ(cursor(), index);
    EXPECT_EQ(get_current_position(), static_cast<double>(t) / 1e6);
    // Nothing tells where inside that packet the time lies: the PCM begins
    // with the packet.
    ASSERT_GE(index, 0);
    EXPECT_TRUE(pcm_from(s.pull_all(8192, 8192), tdtest::reference_pcm(path), starts[static_cast<size_t>(index)],
                         Match::kExact));
}

TEST(Seek, RacingPullsKeepTheCursorConsistent) {
    Session s;
    ASSERT_EQ(s.open(tdtest::fixture("flac_long.flac")), 0);
    std::atomic<bool> stop{false};
    std::thread seeker([&] {
        int n = 0;
        while (!stop.load()) {
            seek_to(static_cast<int>((n++ * 7919) % 30000000));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<uint8_t> buf(8192);
    for (int i = 0; i < 400; i++) {
        int r = tonedeck::pull_pcm(4096, buf.data(), 8192);
        ASSERT_GE(r, 0);
        int c = cursor();
        ASSERT_GE(c, 0);
        ASSERT_LE(c, queued_packets());
    }
    stop = true;
    seeker.join();
}

}  // namespace
