// FLAC: the stream's STREAMINFO, and its frame headers (the sync code, the
// block size, the frame's first sample, the CRC-8 that tells a header from a
// sync code inside a frame's data). The download thread counts packets with
// it, and a moved download reads frames by it.
//
// Plain functions over bytes: no state, no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tonedeck::formats::flac {

// STREAMINFO's bytes, as FFmpeg gives them in a stream's extradata.
inline constexpr size_t kStreamInfoBytes = 34;
// A frame header at its longest: sync code, codes, a UTF-8 number of up to 7
// bytes, block size and rate of up to 2 bytes each, CRC-8.
inline constexpr size_t kMaxHeaderBytes = 16;

// A frame's sync code: 14 bits of ones and a reserved zero, then the
// blocking strategy bit. Its first byte alone may begin one.
inline constexpr uint8_t kSyncByte = 0xFF;
constexpr bool is_sync(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] == kSyncByte && (b[1] & 0xFE) == 0xF8; }
// The smallest frame: its header, a subframe's byte, the CRC-16.
inline constexpr size_t kMinFrameBytes = 6 + 1 + 2;

// What a frame header is checked against: the stream's STREAMINFO.
struct Stream {
    int rate = 0;
    int channels = 0;
    int max_blocksize = 0;        // the first sample of a frame numbered by frame
    int64_t max_frame_bytes = 0;  // 0: unknown
    int64_t total_samples = 0;    // 0: unknown
};

// The STREAMINFO in BYTES (a stream's extradata); false without one.
bool stream_info(std::span<const uint8_t> bytes, Stream *out);

struct FrameHeader {
    int64_t first_sample = 0;
    int blocksize = 0;
};

// The frame header at the start of BYTES, of stream S (its CRC-8, its
// reserved bits, its rate and channels): false where there is none, or not
// all of it yet.
bool header_at(std::span<const uint8_t> bytes, const Stream &s, FrameHeader *out);

// The block size that the header at the start of BYTES codes, without a
// look at the rest of the header; 0 where none.
int block_size(std::span<const uint8_t> bytes);

}  // namespace tonedeck::formats::flac
