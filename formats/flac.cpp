/*
 * Reads FLAC's big-endian bit fields from raw bytes. stream_info fills a Stream from STREAMINFO,
 * and header_at needs that Stream to check a possible frame header and to place it on the
 * timeline. block_size needs no Stream: it reads just the block size and leaves the CRC unchecked,
 * so it suits bytes already known to start a frame.
 */
#include "formats/flac.h"

namespace tonedeck::formats::flac {

namespace {

uint32_t be16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be24(const uint8_t *p) { return be16(p) << 8 | p[2]; }
uint32_t be32(const uint8_t *p) { return be24(p) << 8 | p[3]; }


// The rate a header's rate code says, with the bytes after the number for
// the codes that keep it there.
int rate_of(int code, std::span<const uint8_t> extra) {
    // Code 0 has no rate of its own: the header defers to STREAMINFO, and header_at skips the
    // comparison for it.
    static constexpr int kRates[] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    if (code < 12) return kRates[code];
    if (code == 12) return extra[0] * 1000;
    if (code == 13) return static_cast<int>(be16(extra.data()));
    return static_cast<int>(be16(extra.data())) * 10;
}

// The block size code's samples, for the codes that need no byte after the
// number; 0 for those that do.
int coded_block_size(int code) {
    if (code == 1) return 192;
    // Codes 2 to 5 give 576, 1152, 2304 and 4608; codes 8 to 15 give 256 to 32768, so code 12 is
    // 4096.
    if (code >= 2 && code <= 5) return 576 << (code - 2);
    if (code >= 8) return 256 << (code - 8);
    return 0;
}

// CRC-8 with the polynomial x^8 + x^2 + x + 1, as the header's last byte.
uint8_t crc8(std::span<const uint8_t> bytes) {
    uint8_t crc = 0;
    for (const uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; i++) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

}  // namespace

bool stream_info(std::span<const uint8_t> bytes, Stream *out) {
    if (bytes.size() < kStreamInfoBytes) return false;
    const uint8_t *p = bytes.data();
    Stream s;
    s.max_blocksize = static_cast<int>(be16(p + 2));
    s.max_frame_bytes = be24(p + 7);
    // The rate is 20 bits wide, and the channel count less one is the next three bits. Bytes 0A C4
    // 42 give 0xAC44 = 44100 Hz and, from 0x42, 1 + 1 = 2 channels.
    s.rate = static_cast<int>(be24(p + 10) >> 4);
    s.channels = ((p[12] >> 1) & 7) + 1;
    // A 36-bit count: its top four bits share a byte with the sample depth, hence the mask and the
    // 64-bit shift.
    s.total_samples = (static_cast<int64_t>(p[13] & 0x0F) << 32) | be32(p + 14);
    if (s.rate <= 0 || s.max_blocksize <= 0) return false;
    *out = s;
    return true;
}

bool header_at(std::span<const uint8_t> b, const Stream &s, FrameHeader *out) {
    if (b.size() < 6 || !is_sync(b)) return false;
    const bool variable = (b[1] & 1) != 0;
    const int size_code = b[2] >> 4, rate_code = b[2] & 0x0F;
    const int channel_code = b[3] >> 4, depth_code = (b[3] >> 1) & 7;
    // Reserved codes and bits are refused early, as sync-like bytes within audio data often hit
    // them.
    if (size_code == 0 || rate_code == 15 || channel_code > 10 || depth_code == 3 || (b[3] & 1) != 0) return false;
    const int channels = channel_code < 8 ? channel_code + 1 : 2;
    if (channels != s.channels) return false;
    // The frame or sample number, UTF-8 coded.
    size_t at = 4;
    const uint8_t lead = b[at++];
    int more = 0;
    int64_t number = lead;
    if (lead >= 0x80) {
        while (more < 7 && (lead & (0x40 >> more)) != 0) more++;
        // The lead byte's ones after the first count the bytes that follow: up to 6 for a 36-bit
        // sample number, 5 for a 31-bit frame number. C3 A4 has one, giving 3 << 6 | 36 = 228.
        if (more == 0 || more > (variable ? 6 : 5)) return false;
        number = lead & (0x3F >> more);
    }
    if (b.size() < at + static_cast<size_t>(more) + 1) return false;
    for (int i = 0; i < more; i++) {
        if ((b[at] & 0xC0) != 0x80) return false;
        number = (number << 6) | (b[at++] & 0x3F);
    }
    const size_t size_extra = size_code == 6 ? 1 : (size_code == 7 ? 2 : 0);
    const size_t rate_extra = rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14 ? 2 : 0);
    // The last 1 is the CRC byte. Past this check the size and rate bytes can be read without
    // further tests.
    if (b.size() < at + size_extra + rate_extra + 1) return false;
    int blocksize = coded_block_size(size_code);
    if (size_code == 6) blocksize = b[at] + 1;
    if (size_code == 7) blocksize = static_cast<int>(be16(b.data() + at)) + 1;
    at += size_extra;
    if (rate_code != 0 && rate_of(rate_code, b.subspan(at)) != s.rate) return false;
    at += rate_extra;
    // The CRC-8 of the header, its own byte included, is 0.
    if (crc8(b.first(at + 1)) != 0) return false;
    // With a fixed block size the header numbers frames, not samples: frame 10 at 4096 samples
    // starts at 40960.
    out->first_sample = variable ? number : number * s.max_blocksize;
    out->blocksize = blocksize;
    return s.total_samples <= 0 || out->first_sample < s.total_samples;
}

int block_size(std::span<const uint8_t> p) {
    if (p.size() < 5 || !is_sync(p)) return 0;
    const int code = p[2] >> 4;
    if (code != 6 && code != 7) return coded_block_size(code);
    size_t utf8_bytes = 1;
    for (int bit = 7; bit > 0 && (p[4] & (1 << bit)) != 0; bit--) utf8_bytes = static_cast<size_t>(8 - bit);
    if (utf8_bytes > 7) return 0;
    const size_t at = 4 + (p[4] < 0x80 ? 1 : utf8_bytes);
    if (code == 6) return at < p.size() ? p[at] + 1 : 0;
    // The stored value is the size less one, so 0x0FFF means 4096.
    return at + 1 < p.size() ? static_cast<int>(be16(p.data() + at)) + 1 : 0;
}

}  // namespace tonedeck::formats::flac
