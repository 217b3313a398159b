// Helpers of the mix tests: byte strings, a rig that runs single reader steps
// over real temporary files, an independent model of the mixed-file layout,
// and MP3 fixtures made with the ffmpeg command. Files, temporary directories
// and log capture are the shared ones of test_support.h.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "mix/mp3_stream.h"
#include "mix/unmix_plan.h"
#include "test_support.h"

namespace mixtest {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::initializer_list<int> values);
Bytes cat(std::initializer_list<Bytes> parts);
std::string hex(const Bytes &b, size_t max_bytes = 48);

// An Mp3Stream whose input is a temporary file holding `input` and whose
// output is another temporary file.
class ReaderRig {
public:
    explicit ReaderRig(const Bytes &input);
    ~ReaderRig();
    ReaderRig(const ReaderRig &) = delete;
    ReaderRig &operator=(const ReaderRig &) = delete;

    Mp3Stream *stream() { return &s_; }
    Bytes written();        // everything written to the output so far
    long consumed_bytes();  // the input's read position

private:
    Mp3Stream s_;
};

// --- An independent model of the mixed file ------------------------------

// Frame length in bytes from header bytes 1 and 2, after the standards'
// tables (written out here on their own, not taken from the library).
int model_frame_length(uint8_t byte1, uint8_t byte2);

struct ModelMix {
    Bytes output;                 // the expected mixed copy, trailer included
    std::vector<int64_t> offsets; // offsets of the substituted bytes
    int result = 0;
};
ModelMix model_mix(const Bytes &input);

// --- Checks ---------------------------------------------------------------

// Mixes `input` through audio_handle in `dir` and checks the copy against the
// model, its trailer and length, and that the unmix plan of the copy restores
// the input exactly, read at random windows. Returns the mixed bytes.
Bytes expect_mix_round_trip(const Bytes &input, const tdtest::TempDir &dir, std::mt19937 &rng);

// Reads the file at random offsets and chunk sizes (and once through in
// random chunks), applies the plan to each window and compares it with
// `original`.
void expect_unmixed_view(const std::filesystem::path &mixed_path, const tonedeck::UnmixPlan &plan,
                         const Bytes &original, std::mt19937 &rng);

// --- MP3 fixtures ---------------------------------------------------------

struct Mp3Fixture {
    const char *name;
    std::string ffmpeg_args;  // everything between the inputs and the output
    bool cover_art = false;
    bool id3v2 = true;        // the file starts with an ID3v2 tag
};

// Makes (once per build dir) the MP3 for `fixture` with the ffmpeg command
// and gives its path.
std::filesystem::path make_mp3(const Mp3Fixture &fixture);

// The byte offsets of the audio packets that the FFmpeg demuxer finds.
std::vector<int64_t> demuxer_packet_offsets(const std::filesystem::path &path);

}  // namespace mixtest
