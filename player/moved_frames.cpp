#include "player/moved_frames.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avio.h>
#include <libavutil/crc.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

namespace tonedeck {

namespace {

// A frame whose end has not come within this many bytes was no frame: a
// sync code inside one that passed the header checks.
constexpr int64_t kFlacFrameLimitBytes = 1 << 20;
constexpr int kReadBytes = 16384;

}  // namespace

void MovedFrames::begin(Kind kind, int64_t pos, std::vector<uint8_t> ahead) {
    kind_ = kind;
    pos_ = pos;
    bytes_ = std::move(ahead);
    scan_from_ = 0;
}

void MovedFrames::start_flac(const formats::flac::Stream &s, AVRational time_base, int64_t pos, std::vector<uint8_t> ahead) {
    flac_ = s;
    time_base_ = time_base;
    begin(Kind::kFlac, pos, std::move(ahead));
}

void MovedFrames::start_mp3(Mp3FrameBytes frame_bytes, int64_t frame_duration, int64_t pos, std::vector<uint8_t> ahead) {
    mp3_bytes_ = frame_bytes;
    frame_duration_ = frame_duration;
    begin(Kind::kMp3, pos, std::move(ahead));
}

void MovedFrames::stop() {
    kind_ = Kind::kNone;
    bytes_.clear();
    bytes_.shrink_to_fit();
}

// What the input has now (at least a byte), appended; the read's result.
int MovedFrames::fill(AVIOContext *pb) {
    uint8_t buf[kReadBytes];
    const int n = avio_read_partial(pb, buf, sizeof buf);
    if (n > 0) bytes_.insert(bytes_.end(), buf, buf + n);
    if (n == 0) return avio_feof(pb) ? AVERROR_EOF : 0;
    return n;
}

int MovedFrames::emit(size_t size_bytes, AVPacket *pkt) {
    const int ret = av_new_packet(pkt, static_cast<int>(size_bytes));
    if (ret < 0) return ret;
    std::memcpy(pkt->data, bytes_.data(), size_bytes);
    pkt->pos = pos_;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_bytes));
    pos_ += static_cast<int64_t>(size_bytes);
    scan_from_ = 0;
    return 0;
}

int MovedFrames::read(AVIOContext *pb, AVPacket *pkt) {
    if (kind_ == Kind::kMp3) return read_mp3(pb, pkt);
    if (kind_ == Kind::kFlac) return read_flac(pb, pkt);
    return AVERROR(EINVAL);
}

int MovedFrames::read_mp3(AVIOContext *pb, AVPacket *pkt) {
    size_t size = 0;
    for (;;) {
        if (bytes_.size() >= 4) {
            size = static_cast<size_t>(mp3_bytes_(bytes_));
            if (size == 0) return AVERROR_INVALIDDATA;
            if (bytes_.size() >= size) break;
        }
        const int n = fill(pb);
        if (n == AVERROR_EOF) {
            if (bytes_.empty()) return AVERROR_EOF;
            // A cut last frame goes on as the demuxer hands it on.
            if (size == 0) return AVERROR_INVALIDDATA;
            size = bytes_.size();
            break;
        }
        if (n < 0) return n;
    }
    const int ret = emit(size, pkt);
    if (ret < 0) return ret;
    pkt->duration = frame_duration_;
    return 0;
}

size_t MovedFrames::flac_frame_end() {
    const AVCRC *crc16 = av_crc_get_table(AV_CRC_16_ANSI);
    size_t at = std::max(scan_from_, formats::flac::kMinFrameBytes);
    for (; at + 2 <= bytes_.size(); at++) {
        const std::span<const uint8_t> rest(bytes_.data() + at, bytes_.size() - at);
        if (!formats::flac::is_sync(rest)) continue;
        formats::flac::FrameHeader next;
        if (!formats::flac::header_at(rest, flac_, &next)) {
            // Cut by the end of what has come: looked at again with more.
            if (rest.size() < formats::flac::kMaxHeaderBytes) break;
            continue;
        }
        // The CRC-16 of a whole frame, its own two bytes included, is 0.
        if (av_crc(crc16, 0, bytes_.data(), at) == 0) return at;
    }
    scan_from_ = at;
    return 0;
}

int MovedFrames::read_flac(AVIOContext *pb, AVPacket *pkt) {
    formats::flac::FrameHeader header;
    size_t end = 0;
    for (;;) {
        while (!bytes_.empty() && bytes_.size() >= formats::flac::kMaxHeaderBytes &&
               !formats::flac::header_at(bytes_, flac_, &header)) {
            // Where no frame begins (after a frame taken for one), the next
            // sync code is looked for.
            bytes_.erase(bytes_.begin());
            pos_++;
            scan_from_ = 0;
        }
        end = flac_frame_end();
        if (end > 0) break;
        const int64_t limit = std::max(kFlacFrameLimitBytes, 2 * flac_.max_frame_bytes);
        if (static_cast<int64_t>(bytes_.size()) > limit) {
            bytes_.erase(bytes_.begin());
            pos_++;
            scan_from_ = 0;
            continue;
        }
        const int n = fill(pb);
        if (n == AVERROR_EOF) {
            // The last frame ends with the input.
            if (bytes_.empty() || !formats::flac::header_at(bytes_, flac_, &header)) return AVERROR_EOF;
            end = bytes_.size();
            break;
        }
        if (n < 0) return n;
    }
    if (!formats::flac::header_at(bytes_, flac_, &header)) return AVERROR_INVALIDDATA;
    const int ret = emit(end, pkt);
    if (ret < 0) return ret;
    const AVRational samples{1, flac_.rate};
    pkt->pts = av_rescale_q(header.first_sample, samples, time_base_);
    pkt->dts = pkt->pts;
    pkt->duration = av_rescale_q(header.blocksize, samples, time_base_);
    return 0;
}

}  // namespace tonedeck
