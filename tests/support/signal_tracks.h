// Three tracks cut from one continuous signal, in the encodings a player
// meets, for the tests of tracks that must join without a gap.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace signal_tracks {

inline constexpr int kSourceRate = 44100;
inline constexpr int kTrackSeconds = 10;
inline constexpr int64_t kTrackSamples = int64_t{kSourceRate} * kTrackSeconds;
inline constexpr int kTracks = 3;
inline constexpr size_t kFrameBytes = 4;  // 16-bit stereo

// Runs ARGS after "ffmpeg -v error -nostdin -y"; false (with a failure) when
// it fails.
inline bool ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
    const tdtest::CommandResult r = tdtest::run_command(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0;
}

// Thirty seconds of stereo pink noise (every sample tells where it is)
// cut into three WAVs of exactly kTrackSamples each, in DIR.
inline std::vector<std::filesystem::path> cut_signal(const std::filesystem::path &dir) {
    const std::filesystem::path whole = dir / "whole.wav";
    if (!ffmpeg({"-f", "lavfi", "-i",
                 "anoisesrc=d=" + std::to_string(kTracks * kTrackSeconds) + ":c=pink:r=44100:a=0.3:seed=7", "-ac",
                 "2", "-c:a", "pcm_s16le", whole.string()}))
        return {};
    std::vector<std::filesystem::path> pieces;
    for (int i = 0; i < kTracks; i++) {
        const std::filesystem::path piece = dir / ("piece" + std::to_string(i) + ".wav");
        const std::string trim = "atrim=start_sample=" + std::to_string(i * kTrackSamples) +
                                 ":end_sample=" + std::to_string((i + 1) * kTrackSamples);
        if (!ffmpeg({"-i", whole.string(), "-af", trim, "-c:a", "pcm_s16le", piece.string()})) return {};
        pieces.push_back(piece);
    }
    return pieces;
}

struct Encoding {
    const char *name;
    const char *extension;
    std::vector<std::string> args;
    bool lossless;
    int rate;          // the decoder's
    bool check_shift;  // the decode is the source's own samples, to compare
};

inline const std::vector<Encoding> &encodings() {
    static const std::vector<Encoding> all = {
        {"WAV", "wav", {"-c:a", "pcm_s16le"}, true, 44100, true},
        {"FLAC", "flac", {"-c:a", "flac"}, true, 44100, true},
        // A LAME header: FFmpeg trims the delay and the padding it tells.
        {"MP3", "mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, false, 44100, true},
        // An edit list: FFmpeg trims the delay, the engine the padding.
        {"M4A", "m4a", {"-c:a", "aac", "-b:a", "192k"}, false, 44100, true},
        {"Vorbis", "ogg", {"-c:a", "libvorbis", "-q:a", "6"}, false, 44100, true},
        // Resampled to 48 kHz by its encoder: its length is checked, not its
        // samples against the source's.
        {"Opus", "opus", {"-c:a", "libopus", "-b:a", "160k"}, false, 48000, false},
    };
    return all;
}

// The three tracks of E made from PIECES, in DIR ("" each, with a failure,
// when the encoder fails).
inline std::vector<std::string> encode_tracks(const Encoding &e, const std::vector<std::filesystem::path> &pieces,
                                              const std::filesystem::path &dir) {
    std::vector<std::string> tracks;
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::filesystem::path track = dir / (std::string(e.name) + std::to_string(i) + "." + e.extension);
        std::vector<std::string> args = {"-i", pieces[i].string()};
        args.insert(args.end(), e.args.begin(), e.args.end());
        args.push_back(track.string());
        tracks.push_back(ffmpeg(args) ? track.string() : std::string());
    }
    return tracks;
}

}  // namespace signal_tracks
