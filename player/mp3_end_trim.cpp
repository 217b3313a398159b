#include "player/mp3_end_trim.h"

#include <cstring>
#include <span>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "common/log.h"
#include "player/trailing_tags.h"

namespace tonedeck {

namespace {

// The padding LAME writes counts the MP3 decoder's own delay of 528 + 1
// samples, which comes out at the start and is trimmed there.
constexpr int kDecoderDelaySamples = 528 + 1;
// The first frame with its Xing or Info tag and LAME's extension.
constexpr int kHeaderFrameBytes = 4 + 32 + 8 + 4 + 4 + 100 + 4 + 24;

// Reads `n` bytes at `offset`; fewer (or none) at the end or on an error.
std::vector<uint8_t> read_at(AVIOContext *pb, int64_t offset, int n) {
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    if (avio_seek(pb, offset, SEEK_SET) < 0) return {};
    const int got = avio_read(pb, bytes.data(), n);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// Where the first frame begins: after an ID3v2 tag at the start.
int64_t first_frame_at(AVIOContext *pb) {
    const std::vector<uint8_t> h = read_at(pb, 0, 10);
    if (h.size() < 10 || std::memcmp(h.data(), "ID3", 3) != 0) return 0;
    int64_t size = 0;
    for (int i = 6; i < 10; i++) {
        if (h[static_cast<size_t>(i)] >= 0x80) return 0;
        size = (size << 7) | h[static_cast<size_t>(i)];
    }
    const bool footer = (h[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

// What the LAME header of the frame `f` says: the frames and bytes of the
// audio it describes (from its own first byte), and the padding.
struct LameHeader {
    int64_t frames = 0;
    int64_t bytes = 0;
    int padding = 0;
    int frame_samples = 0;
};

bool parse_header(std::span<const uint8_t> f, LameHeader &out) {
    // A layer III frame header.
    if (f.size() < 4 || f[0] != 0xFF || (f[1] & 0xE0) != 0xE0 || ((f[1] >> 1) & 3) != 1) return false;
    const bool mpeg1 = ((f[1] >> 3) & 3) == 3;
    const bool mono = (f[3] >> 6) == 3;
    const size_t side_info = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    size_t at = 4 + side_info;
    if (f.size() < at + 8) return false;
    if (std::memcmp(f.data() + at, "Xing", 4) != 0 && std::memcmp(f.data() + at, "Info", 4) != 0) return false;
    const uint32_t flags = AV_RB32(f.data() + at + 4);
    at += 8;
    const auto field = [&](uint32_t flag, size_t bytes) -> int64_t {
        if ((flags & flag) == 0 || f.size() < at + bytes) return 0;
        const int64_t v = bytes == 4 ? AV_RB32(f.data() + at) : 0;
        at += bytes;
        return v;
    };
    out.frames = field(1, 4);
    out.bytes = field(2, 4);
    field(4, 100);  // the seek table
    field(8, 4);    // the quality
    if (f.size() < at + 24) return false;
    const uint8_t *lame = f.data() + at;
    if (std::memcmp(lame, "LAME", 4) != 0 && std::memcmp(lame, "Lavf", 4) != 0 && std::memcmp(lame, "Lavc", 4) != 0)
        return false;
    out.padding = static_cast<int>(AV_RB24(lame + 21) & 0xFFF);
    out.frame_samples = mpeg1 ? 1152 : 576;
    return true;
}

}  // namespace

Mp3EndTrim find_mp3_end_trim(AVFormatContext *fmt, const AVStream *st, bool local) {
    AVIOContext *pb = fmt->pb;
    if (!local || st->codecpar->codec_id != AV_CODEC_ID_MP3 || std::strcmp(fmt->iformat->name, "mp3") != 0 ||
        fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE || pb == nullptr ||
        (pb->seekable & AVIO_SEEKABLE_NORMAL) == 0)
        return {};
    const int64_t resume_at = avio_tell(pb);
    Mp3EndTrim trim;
    LameHeader h;
    const int64_t first = first_frame_at(pb);
    const int64_t size = avio_size(pb);
    if (parse_header(read_at(pb, first, kHeaderFrameBytes), h) && h.frames > 0 && h.bytes > 0 &&
        h.padding > kDecoderDelaySamples && first + h.bytes < size) {
        const std::vector<uint8_t> after = read_at(pb, first + h.bytes, 16);
        if (const char *what = tag_at(after)) {
            LOGI("%s follows the %lld frames of the LAME header: their padding is trimmed", what,
                 static_cast<long long>(h.frames));
            trim.frames = h.frames;
            trim.discard_samples = h.padding - kDecoderDelaySamples;
        }
    }
    if (avio_seek(pb, resume_at, SEEK_SET) < 0) {
        LOGW("the input cannot go back where its demuxer left it");
        return {};
    }
    return trim;
}

}  // namespace tonedeck
