// Tracks cut from one continuous signal join without a gap: each track's
// PCM is its source's samples and nothing else. FFmpeg trims the encoder's
// delay at the start; the padding an MP4 declares at the end (its edit list
// or media duration, iTunes' iTunSMPB) the engine leaves out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "signal_tracks.h"
#include "player/next_track.h"

using namespace engine_test;

namespace {

namespace fs = std::filesystem;

using namespace signal_tracks;

int16_t left(const std::vector<uint8_t> &pcm, int64_t sample) {
    const size_t at = static_cast<size_t>(sample) * kFrameBytes;
    return static_cast<int16_t>(pcm[at] | pcm[at + 1] << 8);
}

// The shift (in samples, within +-LIMIT) at which GOT lies best over WANT,
// by the correlation of their left channels over a second from FROM.
int best_shift(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int64_t from, int limit) {
    const int64_t n = kSourceRate;
    int best = 0;
    double best_sum = -1e300;
    for (int shift = -limit; shift <= limit; shift++) {
        double sum = 0;
        for (int64_t i = from; i < from + n; i++) sum += static_cast<double>(left(got, i)) * left(want, i + shift);
        if (sum > best_sum) {
            best_sum = sum;
            best = shift;
        }
    }
    return best;
}

std::vector<uint8_t> play(const std::string &path) {
    Session s;
    EXPECT_EQ(s.open(path), 0) << path;
    return s.pull_all(8192, 8192 + 65536);
}

// Each track of each encoding is as long as its source, and (where the
// decode is of the source's rate) lies over it at shift 0 at its start and
// at its end, so that the three join as the signal was; a lossless one is
// its source exactly. The M4A tracks are also FFmpeg's decode less the
// padding their edit list declares.
TEST(Gapless, TracksCutFromOneSignalJoinWithNothingAddedOrLost) {
    const tdtest::TempDir dir;
    const std::vector<fs::path> pieces = cut_signal(dir.path());
    ASSERT_EQ(pieces.size(), static_cast<size_t>(kTracks));
    std::vector<std::vector<uint8_t>> sources;
    for (const fs::path &piece : pieces) {
        sources.push_back(play(piece.string()));
        ASSERT_EQ(static_cast<int64_t>(sources.back().size()), kTrackSamples * static_cast<int64_t>(kFrameBytes));
    }
    for (const Encoding &e : encodings()) {
        for (int i = 0; i < kTracks; i++) {
            SCOPED_TRACE(std::string(e.name) + " track " + std::to_string(i + 1));
            const fs::path track = dir.path() / (std::string(e.name) + std::to_string(i) + "." + e.extension);
            std::vector<std::string> args = {"-i", pieces[static_cast<size_t>(i)].string()};
            args.insert(args.end(), e.args.begin(), e.args.end());
            args.push_back(track.string());
            ASSERT_TRUE(ffmpeg(args));
            const std::vector<uint8_t> pcm = play(track.string());
            const int64_t want_samples = int64_t{e.rate} * kTrackSeconds;
            EXPECT_EQ(static_cast<int64_t>(pcm.size() / kFrameBytes), want_samples);
            if (pcm.size() != static_cast<size_t>(want_samples) * kFrameBytes) continue;
            const std::vector<uint8_t> &source = sources[static_cast<size_t>(i)];
            if (e.lossless) {
                EXPECT_TRUE(tdtest::pcm_equal(pcm, source));
            } else if (e.check_shift) {
                EXPECT_EQ(best_shift(pcm, source, kSourceRate / 2, 32), 0) << "at the start";
                EXPECT_EQ(best_shift(pcm, source, kTrackSamples - 2 * kSourceRate, 32), 0) << "at the end";
            }
            if (std::string(e.extension) == "m4a") {
                EXPECT_TRUE(tdtest::pcm_equal(pcm, tdtest::reference_pcm(track.string())));
            }
        }
    }
}

// The same tracks played as a player goes through an album: each one
// prepared while the one before plays, then taken by its open. Each gives
// exactly what its plain open gives (checked above to be its source's
// samples), the first PCM is there at once, and nothing of the next track
// is left prepared.
TEST(Gapless, TracksPreparedAheadJoinAsTheirPlainOpensDo) {
    const tdtest::TempDir dir;
    const std::vector<fs::path> pieces = cut_signal(dir.path());
    ASSERT_EQ(pieces.size(), static_cast<size_t>(kTracks));
    for (const Encoding &e : encodings()) {
        SCOPED_TRACE(e.name);
        const std::vector<std::string> tracks = encode_tracks(e, pieces, dir.path());
        ASSERT_FALSE(tracks.back().empty());
        std::vector<std::vector<uint8_t>> plain;
        for (const std::string &track : tracks) plain.push_back(play(track));
        tdtest::LogCapture log;
        Session first;
        ASSERT_EQ(first.open(tracks[0]), 0);
        for (int i = 0; i < kTracks; i++) {
            SCOPED_TRACE("track " + std::to_string(i + 1));
            if (i + 1 < kTracks) {
                ASSERT_EQ(prepare_next(tracks[static_cast<size_t>(i + 1)].c_str(), 0, nullptr), 0);
            }
            const std::vector<uint8_t> pcm = first.pull_all(8192, 8192 + 65536);
            EXPECT_TRUE(tdtest::pcm_equal(pcm, plain[static_cast<size_t>(i)]));
            EXPECT_EQ(static_cast<int64_t>(pcm.size() / kFrameBytes), int64_t{e.rate} * kTrackSeconds);
            if (i + 1 == kTracks) break;
            close_audioplayer();
            ASSERT_EQ(init_audioplayer(), 1);
            log.clear();
            ASSERT_EQ(first.open(tracks[static_cast<size_t>(i + 1)]), 0);
            EXPECT_EQ(log.count("openInput takes the prepared track"), 1);
            EXPECT_FALSE(tonedeck::next_track_prepared());
        }
    }
}

// The padding an MP4 declares without an edit list: its media duration,
// and iTunes' iTunSMPB where that ends the track sooner. The start stays
// FFmpeg's (the encoder's delay is played, as FFmpeg decodes it); the end
// is the declared one; and a declaration that would cut more than an
// encoder's padding is not taken.
TEST(Gapless, AnMp4WithoutAnEditListEndsWhereItsHeaderOrITunesSays) {
    const tdtest::TempDir dir;
    const std::vector<fs::path> pieces = cut_signal(dir.path());
    ASSERT_FALSE(pieces.empty());
    constexpr int64_t kDelay = 1024;  // FFmpeg's AAC encoder's
    struct Case {
        const char *what;
        const char *smpb;    // the iTunSMPB tag, or null
        int64_t want_samples;  // -1: what the ffmpeg command decodes, all of it
    };
    // 439000 = 0x6B2D8; 400000 = 0x61A80, far more than any padding before
    // the packets' end.
    const Case cases[] = {
        {"the media duration", nullptr, kDelay + kTrackSamples},
        {"iTunSMPB, sooner", " 00000000 00000400 00000000 000000000006B2D8", kDelay + 439000},
        {"iTunSMPB, far before the last packet", " 00000000 00000400 00000000 0000000000061A80", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path track = dir.path() / "noedit.m4a";
        std::vector<std::string> args = {"-i", pieces[0].string(), "-c:a", "aac", "-b:a", "192k", "-use_editlist", "0"};
        if (c.smpb != nullptr)
            args.insert(args.end(), {"-movflags", "use_metadata_tags", "-metadata", std::string("iTunSMPB=") + c.smpb});
        args.push_back(track.string());
        ASSERT_TRUE(ffmpeg(args));
        const std::vector<uint8_t> pcm = play(track.string());
        // The whole decode of the ffmpeg command, padding and all.
        std::vector<std::string> decode = tdtest::reference_ffmpeg();
        decode.insert(decode.end(),
                      {"-v", "error", "-nostdin", "-i", track.string(), "-f", "s16le", "-acodec", "pcm_s16le", "-"});
        const tdtest::CommandResult whole = tdtest::run_command(decode);
        ASSERT_EQ(whole.exit_code, 0);
        std::vector<uint8_t> want(whole.out.begin(), whole.out.end());
        if (c.want_samples > 0) {
            ASSERT_LT(static_cast<size_t>(c.want_samples) * kFrameBytes, want.size());
            want.resize(static_cast<size_t>(c.want_samples) * kFrameBytes);
        }
        EXPECT_TRUE(tdtest::pcm_equal(pcm, want));
    }
}

}  // namespace
