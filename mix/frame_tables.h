// The three tables of the MPEG audio standards that the frame reader needs,
// and the frame length they give. Internal to mix/.
#pragma once

#include <stdint.h>

#include <array>

#include "mix/mp3_stream.h"

namespace tonedeck::mp3 {

// Header byte 1, bits 4-3.
enum Version : int { kMpeg25 = 0, kVersionReserved = 1, kMpeg2 = 2, kMpeg1 = 3 };
// Header byte 1, bits 2-1.
enum Layer : int { kLayerReserved = 0, kLayer3 = 1, kLayer2 = 2, kLayer1 = 3 };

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

// Every header the tables allow gives a frame that fits the frame buffer.
// Only byte 1 bits 4-1 and byte 2 bits 7-1 take part in the length.
constexpr bool all_frames_fit() {
    for (int version_layer = 0; version_layer < 16; version_layer++)
        for (int rate_bits = 0; rate_bits < 128; rate_bits++)
            if (frame_length_bytes(static_cast<uint8_t>(0xE0 | version_layer << 1),
                                   static_cast<uint8_t>(rate_bits << 1)) > MP3_FRAME_BUF_BYTES)
                return false;
    return true;
}
static_assert(frame_length_bytes(0xFB, 0x92) == 418, "MPEG-1 Layer III 128 kbit/s 44100 Hz padded");
static_assert(frame_length_bytes(0xE4, 0xEA) == 2881, "the longest frame: MPEG-2.5 Layer II 160k 8000 Hz padded");
static_assert(all_frames_fit(), "a frame longer than the frame buffer");

}  // namespace tonedeck::mp3
