// MPEG audio (MPEG-1, MPEG-2 and MPEG-2.5, layers I to III): what a frame
// header says, where the side information ends, and the encoder's tag in the
// first frame (Xing or Info, with LAME's extension). Every part of the
// library that looks at MP3 bytes itself (the scrambler, the counts of the
// download thread, the trim of an MP3's end, the moved download of a
// constant-bitrate MP3, the pre-roll of a seek) asks here.
//
// Plain functions over bytes: no state, no allocation, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tonedeck::formats::mpeg_audio {

// Header byte 1, bits 4-3.
enum Version : int { kMpeg25 = 0, kVersionReserved = 1, kMpeg2 = 2, kMpeg1 = 3 };
// Header byte 1, bits 2-1.
enum Layer : int { kLayerReserved = 0, kLayer3 = 1, kLayer2 = 2, kLayer1 = 3 };

inline constexpr size_t kHeaderBytes = 4;
// The longest frame the tables allow: MPEG-2.5 Layer II, 160 kbit/s,
// 8000 Hz, padded.
inline constexpr int32_t kMaxFrameBytes = 2881;
// Layer III's bit reservoir: a frame's main data may begin up to this many
// bytes before its header, in the frames before it.
inline constexpr int kReservoirBytes = 511;
// The bytes of a frame that carry no main data, at most: header, CRC, and
// the side information of an MPEG-1 stereo frame.
inline constexpr int kOverheadBytes = 4 + 2 + 32;
// The decoder's own delay (FFmpeg's 528 + 1 samples), which LAME's padding
// counts in and which comes out at the start.
inline constexpr int kDecoderDelaySamples = 528 + 1;

// Indexed by header byte 1 bits 4-1 (version, then layer).
inline constexpr std::array<int32_t, 16> kSamplesPerFrame = {
    0, 576, 1152, 384,   // MPEG-2.5
    0, 0, 0, 0,          // reserved version
    0, 576, 1152, 384,   // MPEG-2
    0, 1152, 1152, 384,  // MPEG-1
};

// kbit/s for bitrate indices 0-14; index 0 is free format. Index 15 is
// forbidden and counts as 0.
using BitrateRow = std::array<int32_t, 15>;
inline constexpr BitrateRow kMpeg1Layer1 = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
inline constexpr BitrateRow kMpeg1Layer2 = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
inline constexpr BitrateRow kMpeg1Layer3 = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
inline constexpr BitrateRow kMpeg2Layer1 = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256};
inline constexpr BitrateRow kMpeg2Layer23 = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Hz, indexed by version and the sample-rate index (header byte 2 bits 3-2).
// The reserved index and the reserved version give -1.
inline constexpr std::array<std::array<int32_t, 4>, 4> kSampleRateHz = {{
    {11025, 12000, 8000, -1},  // MPEG-2.5
    {-1, -1, -1, -1},          // reserved version
    {22050, 24000, 16000, -1}, // MPEG-2
    {44100, 48000, 32000, -1}, // MPEG-1
}};

// The 11 bits of a frame sync at the start of BYTE0, BYTE1.
constexpr bool is_sync(uint8_t byte0, uint8_t byte1) { return byte0 == 0xFF && (byte1 & 0xE0) == 0xE0; }

// Byte 2's padding bit: a frame of a constant bitrate is one slot longer
// with it, and is otherwise the same kind of frame.
inline constexpr uint8_t kPaddingBit = 0x02;
constexpr uint8_t without_padding(uint8_t byte2) { return static_cast<uint8_t>(byte2 & ~kPaddingBit); }

// The samples of an MPEG-1 layer III frame (and of layer II), the most
// common frame: the guess where a stream's parameters give none.
inline constexpr int32_t kCommonFrameSamples = 1152;
static_assert(kSamplesPerFrame[kMpeg1 << 2 | kLayer3] == kCommonFrameSamples);

constexpr int32_t bitrate_bps(int version, int layer, int index) {
    if (index < 0 || index >= static_cast<int>(BitrateRow{}.size())) return 0;
    if (version == kMpeg1) {
        switch (layer) {
            case kLayer1: return kMpeg1Layer1[index] * 1000;
            case kLayer2: return kMpeg1Layer2[index] * 1000;
            case kLayer3: return kMpeg1Layer3[index] * 1000;
            default: return 0;
        }
    }
    // MPEG-2, MPEG-2.5 and the reserved version share the MPEG-2 rows.
    switch (layer) {
        case kLayer1: return kMpeg2Layer1[index] * 1000;
        case kLayer2:
        case kLayer3: return kMpeg2Layer23[index] * 1000;
        default: return 0;
    }
}

// Frame length in bytes, header included, from header bytes 1 and 2. Reserved
// and free-format headers give 4 or less; never negative.
constexpr int32_t frame_length_bytes(uint8_t byte1, uint8_t byte2) {
    const int version = (byte1 >> 3) & 0x3;
    const int layer = (byte1 >> 1) & 0x3;
    const int bitrate_index = (byte2 >> 4) & 0xF;
    const int rate_index = (byte2 >> 2) & 0x3;
    const int32_t padding = (byte2 >> 1) & 0x1;

    const int32_t samples = kSamplesPerFrame[(byte1 >> 1) & 0xF];
    const int32_t bitrate = bitrate_bps(version, layer, bitrate_index);
    const int32_t rate = kSampleRateHz[version][rate_index];

    int32_t len = 0;
    if (layer == kLayer1) {
        // Layer I counts in 4-byte slots.
        len = (12 * bitrate / rate + padding) * 4;
    } else {
        len = (samples / 8) * bitrate / rate + padding;
    }
    return len < 0 ? 0 : len;
}

// Only byte 1 bits 4-1 and byte 2 bits 7-1 take part in the length.
constexpr int32_t longest_frame_bytes() {
    int32_t longest = 0;
    for (int version_layer = 0; version_layer < 16; version_layer++)
        for (int rate_bits = 0; rate_bits < 128; rate_bits++) {
            const int32_t n =
                frame_length_bytes(static_cast<uint8_t>(0xE0 | version_layer << 1), static_cast<uint8_t>(rate_bits << 1));
            longest = n > longest ? n : longest;
        }
    return longest;
}
static_assert(frame_length_bytes(0xFB, 0x92) == 418, "MPEG-1 Layer III 128 kbit/s 44100 Hz padded");
static_assert(frame_length_bytes(0xE4, 0xEA) == kMaxFrameBytes, "the longest frame: MPEG-2.5 Layer II 160k 8000 Hz padded");
static_assert(longest_frame_bytes() == kMaxFrameBytes, "a frame longer than the longest");

// A frame header of a frame that can be decoded: a sync, no reserved
// version, layer, bitrate or rate. Free format counts as none (its length is
// not in the header).
struct FrameHeader {
    int version = kVersionReserved;
    int layer = kLayerReserved;
    int32_t bitrate_bps = 0;
    int32_t sample_rate = 0;
    int32_t samples = 0;      // per channel in the frame
    int32_t frame_bytes = 0;  // header included
    bool crc = false;         // a 16-bit CRC follows the header
    bool mono = false;        // channel mode 3

    bool mpeg1() const { return version == kMpeg1; }
    // Layer III's side information, which the header (and CRC) precede.
    int side_info_bytes() const { return mpeg1() ? (mono ? 17 : 32) : (mono ? 9 : 17); }
};

// The header at the start of BYTES, or nothing.
constexpr std::optional<FrameHeader> parse_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderBytes || !is_sync(bytes[0], bytes[1])) return std::nullopt;
    FrameHeader h;
    h.version = (bytes[1] >> 3) & 3;
    h.layer = (bytes[1] >> 1) & 3;
    const int bitrate_index = bytes[2] >> 4;
    const int rate_index = (bytes[2] >> 2) & 3;
    if (h.version == kVersionReserved || h.layer == kLayerReserved || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;
    h.bitrate_bps = bitrate_bps(h.version, h.layer, bitrate_index);
    h.sample_rate = kSampleRateHz[h.version][rate_index];
    h.samples = kSamplesPerFrame[(bytes[1] >> 1) & 0xF];
    h.frame_bytes = bitrate_index == 0 ? 0 : frame_length_bytes(bytes[1], bytes[2]);
    h.crc = (bytes[1] & 1) == 0;
    h.mono = (bytes[3] >> 6) == 3;
    return h;
}

// The samples a frame beginning with BYTES holds: 384 in layer I, 1152 in
// layer II and in MPEG-1 layer III, 576 in the lower rates' layer III; 0
// for no frame.
constexpr int32_t frame_samples(std::span<const uint8_t> bytes) {
    const std::optional<FrameHeader> h = parse_header(bytes);
    return h ? h->samples : 0;
}

// What an encoder's tag in the first frame says (Xing for VBR, Info for
// CBR): the frames and bytes of the audio it describes (from its own first
// byte; -1 where the tag leaves them out), and with LAME's extension (also
// written by FFmpeg as "Lavf" or "Lavc") the padding at the end.
struct XingTag {
    int64_t frames = -1;
    int64_t bytes = -1;
    bool has_toc = false;
    std::array<uint8_t, 100> toc{};  // the seek table, when has_toc
    bool lame = false;
    int encoder_delay = 0;  // samples, LAME's
    int padding = 0;        // samples, LAME's (the decoder's delay counted in)
    int32_t frame_samples = 0;
};

// The tag in FRAME, the whole first frame, or nothing.
std::optional<XingTag> parse_xing(std::span<const uint8_t> frame);

}  // namespace tonedeck::formats::mpeg_audio
