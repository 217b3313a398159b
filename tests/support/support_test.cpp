// The helpers themselves: the generated media are what their names promise,
// the reference decode and the probe read them right, and the subprocess,
// file and log helpers behave at their edges.
#include <android/log.h>
#include <sys/stat.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// unique_ptr calls this only for a non-null pointer. avformat_close_input wants the address of the
// pointer and nulls it after freeing, which here touches nothing but the operator's own parameter.
struct FormatCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;

// Returns null when either the open or the stream scan fails, so callers assert on the result
// before using it. A failed avformat_open_input has already freed the context, which is why
// ownership is taken only once it has succeeded.
FormatContext open_format(const std::string &path) {
    AVFormatContext *ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    FormatContext owned(ctx);
    // From here on `owned` closes the input, on this early return as well.
    if (avformat_find_stream_info(ctx, nullptr) < 0) return nullptr;
    return owned;
}

// --- the media -------------------------------------------------------------

struct MediaCase {
    const char *name;
    const char *codec;  // FFmpeg's codec name of the first audio stream
    int sample_rate;
    int channels;
    // Both bounds are inclusive, so an equal pair demands an exact length: 3.0 and 3.0 at 44100 Hz
    // means 132300 frames. The lossy formats get a margin, as encoder delay and padding may change
    // the length.
    double min_s, max_s;  // the decoded length
};

// Each row is checked through FFmpeg's libraries, through probe() and through reference_pcm(), so
// an ordinary new fixture needs no more than a row here.
const MediaCase kMedia[] = {
    {"mp3_stereo.mp3", "mp3", 44100, 2, 3.9, 4.2},
    {"mp3_mono.mp3", "mp3", 22050, 1, 2.9, 3.2},
    {"mp3_vbr.mp3", "mp3", 48000, 2, 2.9, 3.2},
    {"mp3_cover.mp3", "mp3", 44100, 2, 2.9, 3.2},
    {"mp3_8k.mp3", "mp3", 8000, 1, 2.9, 3.3},
    {"aac.m4a", "aac", 44100, 2, 2.9, 3.1},
    {"flac16.flac", "flac", 44100, 2, 3.0, 3.0},
    {"flac24.flac", "flac", 44100, 2, 3.0, 3.0},
    {"vorbis.ogg", "vorbis", 44100, 2, 2.9, 3.1},
    {"opus.opus", "opus", 48000, 2, 2.9, 3.1},
    {"mp2.mp2", "mp2", 44100, 2, 2.9, 3.1},
    {"wav_u8.wav", "pcm_u8", 44100, 2, 2.0, 2.0},
    {"wav_s16.wav", "pcm_s16le", 44100, 2, 2.0, 2.0},
    {"wav_s24.wav", "pcm_s24le", 44100, 2, 2.0, 2.0},
    {"wav_f32.wav", "pcm_f32le", 44100, 2, 2.0, 2.0},
    {"amrnb.amr", "amr_nb", 8000, 1, 2.9, 3.2},
    {"flac_long.flac", "flac", 44100, 2, 30.0, 30.0},
    {"mp3_long.mp3", "mp3", 44100, 2, 29.9, 30.2},
    {"aac_long.m4a", "aac", 44100, 2, 29.9, 30.2},
};

TEST(Fixtures, EachFileIsTheMediaItsNameSays) {
    for (const MediaCase &m : kMedia) {
        // Puts the file name into the failures of this turn of the loop. A failed ASSERT leaves
        // the whole test, so the rows after it are then not checked.
        SCOPED_TRACE(m.name);
        const std::string path = tdtest::fixture(m.name);
        FormatContext fmt = open_format(path);
        ASSERT_TRUE(fmt) << "FFmpeg cannot open it";
        int idx = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        ASSERT_GE(idx, 0);
        // Points into the demuxer context and is valid only while `fmt` lives.
        const AVCodecParameters *par = fmt->streams[idx]->codecpar;
        EXPECT_STREQ(avcodec_get_name(par->codec_id), m.codec);
        EXPECT_NE(avcodec_find_decoder(par->codec_id), nullptr);

        tdtest::ProbeInfo info = tdtest::probe(path);
        EXPECT_EQ(info.sample_rate, m.sample_rate);
        EXPECT_EQ(info.channels, m.channels);
        EXPECT_GT(info.audio_packets, 10);
        // The container's own duration may be rounded or estimated, so it gets a tenth of a second
        // more on either side than the decoded length. For flac16.flac that accepts 2900000 to
        // 3100000 microseconds.
        EXPECT_GE(info.duration_us, static_cast<int64_t>(m.min_s * 1e6) - 100000);
        EXPECT_LE(info.duration_us, static_cast<int64_t>(m.max_s * 1e6) + 100000);

        const std::vector<uint8_t> pcm = tdtest::reference_pcm(path);
        // The reference is interleaved 16-bit PCM: 4 bytes a frame in stereo, 2 in mono. A
        // remainder would mean that the decode ends inside a frame.
        const size_t frame_bytes = 2u * static_cast<size_t>(m.channels);
        EXPECT_EQ(pcm.size() % frame_bytes, 0u);
        // The integer division counts whole frames before the step to seconds: 352800 stereo bytes
        // are 88200 frames, or 2.0 s at 44100 Hz.
        const double decoded_s = static_cast<double>(pcm.size() / frame_bytes) / m.sample_rate;
        EXPECT_GE(decoded_s, m.min_s);
        EXPECT_LE(decoded_s, m.max_s);
        // Sound, not silence: some sample reaches a quarter of full scale.
        int16_t peak = 0;
        for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
            // Joins two little-endian bytes as unsigned and only then reads the sign: ff 7f
            // becomes 32767 and 00 80 becomes -32768.
            int16_t s = static_cast<int16_t>(static_cast<uint16_t>(pcm[i] | (pcm[i + 1] << 8)));
            // Adding one before negating keeps the lowest sample in range: -32768 becomes 32767,
            // while its plain negation, 32768, does not fit an int16_t.
            peak = std::max<int16_t>(peak, static_cast<int16_t>(s < 0 ? -(s + 1) : s));
        }
        EXPECT_GT(peak, 8192);
    }
}

// Holds what the table above cannot express. Each block has its own trace and demuxer, both gone
// before the next block begins.
TEST(Fixtures, ParticularPropertiesHold) {
    {
        SCOPED_TRACE("flac24.flac is 24-bit");
        FormatContext fmt = open_format(tdtest::fixture("flac24.flac"));
        ASSERT_TRUE(fmt);
        EXPECT_EQ(fmt->streams[0]->codecpar->bits_per_raw_sample, 24);
    }
    {
        SCOPED_TRACE("mp3_cover.mp3 carries a PNG cover");
        FormatContext fmt = open_format(tdtest::fixture("mp3_cover.mp3"));
        ASSERT_TRUE(fmt);
        bool cover = false;
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVStream *st = fmt->streams[i];
            // FFmpeg shows embedded cover art as a video stream; the attached-picture flag is what
            // sets it apart from a real video track.
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
                st->codecpar->codec_id == AV_CODEC_ID_PNG)
                cover = true;
        }
        EXPECT_TRUE(cover);
        std::vector<uint8_t> head = tdtest::read_file(tdtest::fixture("mp3_cover.mp3"));
        ASSERT_GE(head.size(), 4u);
        // An ID3v2 tag opens with "ID3" and its major version, so the fourth byte pins the tag to
        // ID3v2.3.
        EXPECT_EQ(std::string(head.begin(), head.begin() + 4), std::string("ID3\x03", 4));
    }
    {
        SCOPED_TRACE("mp3_8k.mp3 is MPEG-2.5");
        FormatContext fmt = open_format(tdtest::fixture("mp3_8k.mp3"));
        ASSERT_TRUE(fmt);
        AVPacket *pkt = av_packet_alloc();
        ASSERT_EQ(av_read_frame(fmt.get(), pkt), 0);
        ASSERT_GE(pkt->size, 2);
        EXPECT_EQ(pkt->data[0], 0xff);
        // An MPEG audio header starts with eleven set bits, and the two after them give the
        // version, 00 being MPEG-2.5. A second byte of e3 shifts to 1c, whose low two bits are 0;
        // fb, as in MPEG-1 Layer III, would give 3.
        EXPECT_EQ((pkt->data[1] >> 3) & 3, 0) << "MPEG version bits";
        av_packet_free(&pkt);
    }
    {
        SCOPED_TRACE("video_only.mkv has no audio");
        FormatContext fmt = open_format(tdtest::fixture("video_only.mkv"));
        ASSERT_TRUE(fmt);
        EXPECT_LT(av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0), 0);
        // With no stream to select, ffprobe prints no channels line and the field keeps its
        // initial 0. It must still exit with 0, or probe() would add a failure of its own.
        EXPECT_EQ(tdtest::probe(tdtest::fixture("video_only.mkv")).channels, 0);
    }
    {
        SCOPED_TRACE("no_decoder.wav has audio that nothing decodes");
        FormatContext fmt = open_format(tdtest::fixture("no_decoder.wav"));
        ASSERT_TRUE(fmt);
        ASSERT_EQ(fmt->nb_streams, 1u);
        const AVCodecParameters *par = fmt->streams[0]->codecpar;
        EXPECT_EQ(par->codec_type, AVMEDIA_TYPE_AUDIO);
        EXPECT_EQ(par->codec_tag, 0x1234u);
        EXPECT_EQ(par->sample_rate, 8000);
        // The file opens and describes its stream, yet the decoder lookup finds nothing. That
        // makes it a different case from video_only.mkv, where there is no audio stream at all.
        EXPECT_EQ(avcodec_find_decoder(par->codec_id), nullptr);
        // Runs ffmpeg directly because reference_pcm() records a test failure on a non-zero exit,
        // and here that exit is the expected result.
        tdtest::CommandResult r = tdtest::run_command(
            {"ffmpeg", "-v", "error", "-nostdin", "-i", tdtest::fixture("no_decoder.wav"), "-f", "s16le", "-"});
        EXPECT_NE(r.exit_code, 0);
    }
}

// --- reference decode ------------------------------------------------------

TEST(Reference, FloatAndIntegerDecodesAgree) {
    const std::string path = tdtest::fixture("wav_s16.wav");
    const std::vector<uint8_t> s16 = tdtest::reference_pcm(path);
    const std::vector<uint8_t> f32 = tdtest::reference_f32(path);
    // Same samples, but 4 bytes each instead of 2. The loop below indexes both buffers by sample
    // number and relies on this.
    ASSERT_EQ(f32.size(), 2 * s16.size());
    // A 16-bit source comes back exactly from float.
    for (size_t i = 0; i < s16.size() / 2; i += 997) {
        float f;
        std::memcpy(&f, &f32[4 * i], 4);
        int16_t s = static_cast<int16_t>(static_cast<uint16_t>(s16[2 * i] | (s16[2 * i + 1] << 8)));
        // FFmpeg's float form of a 16-bit sample is the sample divided by 32768, which a float
        // holds exactly. So 16384 becomes 0.5 and comes back as 16384, with no tolerance needed.
        ASSERT_EQ(static_cast<int>(f * 32768.0f), s) << "sample " << i;
    }
    // The WAV data chunk is the PCM itself.
    const std::vector<uint8_t> file = tdtest::read_file(path);
    ASSERT_GT(file.size(), s16.size());
    // Takes the last s16.size() bytes of the file, so the header's length need not be known. It
    // holds only as long as no chunk follows the data.
    EXPECT_TRUE(tdtest::pcm_equal(std::vector<uint8_t>(file.end() - static_cast<long>(s16.size()), file.end()), s16));
}

TEST(Reference, PathsWithSpacesAndTheCache) {
    // The name reaches ffmpeg as one argument without a shell, so the spaces need no quoting. The
    // directory lasts as long as the process, hence the overwrite below when the test is repeated.
    const std::string copy = tdtest::temp_dir() + "/a file with spaces.flac";
    std::filesystem::copy_file(tdtest::fixture("flac16.flac"), copy,
                               std::filesystem::copy_options::overwrite_existing);
    const std::vector<uint8_t> original = tdtest::reference_pcm(tdtest::fixture("flac16.flac"));
    ASSERT_FALSE(original.empty());
    EXPECT_TRUE(tdtest::pcm_equal(tdtest::reference_pcm(copy), original));
    // Cached per path: the same bytes even once the file is gone.
    std::filesystem::remove(copy);
    // Only the entry stored by the call before the removal can answer this; a cache miss would run
    // ffmpeg on a missing file and fail the test. It also means that rewriting a file under the
    // same path does not refresh its reference.
    EXPECT_TRUE(tdtest::pcm_equal(tdtest::reference_pcm(copy), original));
}

TEST(Reference, ProbeOfAMissingFileFailsTheTest) {
    tdtest::ProbeInfo info;
    // The macro expects exactly one non-fatal failure containing the text, so a helper that
    // reported twice would fail here too.
    EXPECT_NONFATAL_FAILURE(info = tdtest::probe("/nonexistent/x.mp3"), "ffprobe failed");
    EXPECT_EQ(info.sample_rate, 0);
    // -1 stands for an unknown duration, which keeps it apart from a length of zero.
    EXPECT_EQ(info.duration_us, -1);
    EXPECT_NONFATAL_FAILURE(tdtest::fixture("no_such_fixture.mp3"), "missing fixture");
}

// --- subprocesses ----------------------------------------------------------

TEST(RunCommand, ExitCodesAndStreams) {
    struct Case {
        std::vector<std::string> argv;
        std::string in;
        int exit_code;
        std::string out, err;
    };
    // cat ends only when its input is closed, so the empty-input row would hang if stdin were left
    // open. Death by a signal is reported the shell's way, 128 plus the number, so SIGKILL gives
    // 137. The printf row shows that an argument with a space stays one argument.
    const Case cases[] = {
        {{"cat"}, "hello\n", 0, "hello\n", ""},
        {{"cat"}, "", 0, "", ""},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
        {{"sh", "-c", "kill -9 $$"}, "", 128 + 9, "", ""},
        {{"printf", "%s|", "two words", "x"}, "", 0, "two words|x|", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.back());
        tdtest::CommandResult r = tdtest::run_command(c.argv, c.in);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    tdtest::CommandResult missing = tdtest::run_command({"/nonexistent/tool"});
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.err.find("cannot start"), std::string::npos) << missing.err;
}

TEST(RunCommand, LargeInputAndOutputDoNotDeadlock) {
    // 4 MiB is far more than a pipe holds by default, so cat stalls on its output unless the
    // parent reads while it is still writing.
    std::string in(4 << 20, '\0');
    // 31 is odd, so the low byte runs through all 256 values before it repeats; zeros and newlines
    // have to survive as well.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 31);
    tdtest::CommandResult r = tdtest::run_command({"cat"}, in);
    EXPECT_EQ(r.exit_code, 0);
    // Comparing inside EXPECT_TRUE keeps two 4 MiB strings out of the failure message.
    EXPECT_TRUE(r.out == in) << "got " << r.out.size() << " bytes";
    // A child that stops reading early: the rest of the input is dropped, no SIGPIPE.
    tdtest::CommandResult early = tdtest::run_command({"head", "-c", "10"}, in);
    EXPECT_EQ(early.exit_code, 0);
    EXPECT_EQ(early.out, in.substr(0, 10));
}

// --- files -----------------------------------------------------------------

TEST(Files, TempDirAndRoundTrip) {
    const std::string dir = tdtest::temp_dir();
    EXPECT_EQ(tdtest::temp_dir(), dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // Zeros, ff and a newline would show up any text-mode or C-string handling.
    const std::vector<uint8_t> bytes = {0, 1, 2, 0xff, 0, '\n'};
    tdtest::write_file(dir + "/x.bin", bytes);
    EXPECT_EQ(tdtest::read_file(dir + "/x.bin"), bytes);
    // Shorter than the first content, so leftover bytes would reveal a write that did not
    // truncate.
    tdtest::write_file(dir + "/x.bin", std::string_view("ab"));
    EXPECT_EQ(tdtest::read_file(dir + "/x.bin"), (std::vector<uint8_t>{'a', 'b'}));
    std::vector<uint8_t> none;
    EXPECT_NONFATAL_FAILURE(none = tdtest::read_file(dir + "/absent"), "cannot read");
    EXPECT_TRUE(none.empty());
    EXPECT_NONFATAL_FAILURE(tdtest::write_file(dir + "/no/such/dir/f", bytes), "cannot write");
}

TEST(Files, TempDirIsRemovedAtExit) {
    // A child process makes its own directory and exits; it must be gone after.
    std::vector<std::string> argv = tdtest::self_command();
    argv.insert(argv.end(), {"--gtest_also_run_disabled_tests", "--gtest_filter=Files.DISABLED_MakeTempDirAsChild"});
    tdtest::CommandResult r = tdtest::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string marker = "TEMP_DIR=";
    size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Takes the text between the marker and the end of its line. With the marker at 100 and the
    // newline at 130, that is 21 characters from 109 on.
    std::string child_dir = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
    ASSERT_FALSE(child_dir.empty());
    EXPECT_NE(child_dir, tdtest::temp_dir());
    EXPECT_FALSE(std::filesystem::exists(child_dir)) << child_dir;
}

// The child half of the test above; disabled so that only that test runs it.
TEST(Files, DISABLED_MakeTempDirAsChild) {
    const std::string dir = tdtest::temp_dir();
    // A file inside means that the removal at exit has to be recursive.
    tdtest::write_file(dir + "/f", std::string_view("x"));
    ASSERT_TRUE(std::filesystem::exists(dir + "/f"));
    std::printf("TEMP_DIR=%s\n", dir.c_str());
    std::fflush(stdout);
}

TEST(Files, TempDirObjectIsFreshAndRemovedWithIt) {
    std::filesystem::path kept;
    {
        tdtest::TempDir a;
        tdtest::TempDir b;
        ASSERT_FALSE(a.path().empty());
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(std::filesystem::is_directory(a.path()));
        // Nesting under temp_dir() means the removal at exit also takes whatever a TempDir left
        // behind.
        EXPECT_EQ(a.path().parent_path(), std::filesystem::path(tdtest::temp_dir()));
        EXPECT_TRUE(std::filesystem::is_empty(a.path()));
        EXPECT_EQ(a / "f", a.path() / "f");
        tdtest::write_file(a / "f", std::string_view("x"));
        std::filesystem::create_directory(a / "sub");
        tdtest::write_file(a / "sub" / "g", std::string_view("y"));
        kept = a.path();
    }
    EXPECT_FALSE(std::filesystem::exists(kept)) << kept;
    EXPECT_TRUE(std::filesystem::is_directory(tdtest::temp_dir()));
}

// --- waiting ---------------------------------------------------------------

TEST(WaitUntil, TrueOnceThePredicateHoldsFalseAfterTheTimeout) {
    int calls = 0;
    // The predicate turns true on its third call and would be false on a fourth, so the count
    // below also shows that polling stops at the first true.
    EXPECT_TRUE(tdtest::wait_until([&calls] { return ++calls == 3; }, 5s));
    EXPECT_EQ(calls, 3);

    std::atomic<bool> flag{false};
    std::thread t([&flag] {
        std::this_thread::sleep_for(20ms);
        flag = true;
    });
    EXPECT_TRUE(tdtest::wait_until([&flag] { return flag.load(); }, 5s));
    t.join();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tdtest::wait_until([] { return false; }, 30ms));
    // Only the lower bound is checked, as a busy machine may return much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// --- log capture -----------------------------------------------------------

TEST(LogCapture, CapturesLinesFromAnyThread) {
    tdtest::LogCapture log;
    __android_log_print(ANDROID_LOG_DEBUG, "NativeDecoder", "start openInput");
    __android_log_print(ANDROID_LOG_ERROR, "FFmpeg", "Invalid data found\n");
    std::thread t([] {
        // The delay lets wait_for() start waiting before the line exists.
        std::this_thread::sleep_for(50ms);
        __android_log_print(ANDROID_LOG_WARN, "NativeDecoder", "late line %d", 7);
    });
    EXPECT_TRUE(log.wait_for("late line 7", 5s)) << log.dump();
    t.join();

    EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "start openInput"));
    EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "NativeDecoder", "start openInput"));
    EXPECT_FALSE(log.contains(ANDROID_LOG_DEBUG, "FFmpeg", "start openInput"));
    EXPECT_FALSE(log.contains(ANDROID_LOG_INFO, "start openInput")) << "priority ignored";
    EXPECT_FALSE(log.contains(ANDROID_LOG_DEBUG, "start")) << "a part matched the whole line";
    EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_DEBUG, "start open"));
    EXPECT_FALSE(log.contains_prefix(ANDROID_LOG_DEBUG, "openInput"));
    // The match ignores the logged newline, while lines() keeps it and dump() prints just one line
    // break for it.
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "Invalid data found")) << "trailing newline not ignored";
    EXPECT_EQ(log.count("late line 7"), 1);
    EXPECT_FALSE(log.wait_for("never logged", 50ms));

    std::vector<tdtest::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].tag, "FFmpeg");
    EXPECT_EQ(lines[1].text, "Invalid data found\n");
    EXPECT_EQ(log.dump(), "D/NativeDecoder: start openInput\nE/FFmpeg: Invalid data found\nW/NativeDecoder: late line 7\n");

    log.clear();
    EXPECT_TRUE(log.lines().empty());
    __android_log_print(ANDROID_LOG_INFO, "NativeDecoder", "again");
    __android_log_print(ANDROID_LOG_INFO, "NativeDecoder", "again");
    EXPECT_EQ(log.count("again"), 2);
}

TEST(LogCapture, OneAtATimeAndNothingAfterItEnds) {
    {
        tdtest::LogCapture first;
        // The second capture is refused and destroyed within this statement; the first has to keep
        // receiving lines after both.
        EXPECT_NONFATAL_FAILURE({ tdtest::LogCapture second; }, "already active");
        __android_log_print(ANDROID_LOG_INFO, "NativeDecoder", "seen");
        EXPECT_TRUE(first.contains(ANDROID_LOG_INFO, "seen")) << "the refused second capture stole the sink";
    }
    __android_log_print(ANDROID_LOG_INFO, "NativeDecoder", "unseen");
    tdtest::LogCapture next;
    EXPECT_TRUE(next.lines().empty()) << next.dump();
}

// --- PCM comparison --------------------------------------------------------

TEST(PcmEqual, ReportsWhereAndHowMuch) {
    const std::vector<uint8_t> a = {1, 0, 2, 0, 3, 0, 4, 0};
    EXPECT_TRUE(tdtest::pcm_equal(a, a));

    std::vector<uint8_t> b = a;
    // Byte 6 is the low byte of sample 3, so that sample reads 9 instead of 4.
    b[6] = 9;
    ::testing::AssertionResult diff = tdtest::pcm_equal(b, a);
    EXPECT_FALSE(diff);
    EXPECT_NE(std::string(diff.message()).find("byte 6 (16-bit sample 3: got 9, want 4)"), std::string::npos)
        << diff.message();
    EXPECT_NE(std::string(diff.message()).find("1 of the 8 common bytes differ"), std::string::npos)
        << diff.message();

    std::vector<uint8_t> shorter(a.begin(), a.begin() + 4);
    ::testing::AssertionResult size = tdtest::pcm_equal(shorter, a);
    EXPECT_FALSE(size);
    EXPECT_NE(std::string(size.message()).find("got 4 bytes, want 8 bytes; the first 4 bytes are equal"),
              std::string::npos)
        << size.message();
}

}  // namespace
