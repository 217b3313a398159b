// Following the PCM of a session whose seeks come from another thread: every
// pull must go on from the previous one, or start over at the place one of
// the seeks of the moment aimed at, the reference sample of its time.
//
// Threads: SeekLog is shared by the seeking thread and the pulling one and
// locks itself; Media and PcmTracker belong to the pulling thread. None of
// them takes an engine lock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "test_support.h"

namespace reliability {

// A file as the engine will see it: its reference PCM and, per packet of its
// audio stream, the payload size and where its samples start in the PCM.
struct Media {
    std::string path;
    std::vector<uint8_t> pcm;
    std::vector<int> packet_bytes;
    std::vector<int64_t> packet_pcm_offset;
    int64_t file_bytes = 0;
    int64_t duration_us = 0;
    int rate = 0;
    int frame_bytes = 0;  // 16-bit samples of every channel
};

inline Media load_media(const std::string &path) {
    Media m;
    m.path = path;
    m.pcm = tdtest::reference_pcm(path);
    AVFormatContext *fmt = nullptr;
    EXPECT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
    if (fmt == nullptr) return m;
    EXPECT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    EXPECT_GE(index, 0);
    const AVStream *st = fmt->streams[index];
    m.rate = st->codecpar->sample_rate;
    m.frame_bytes = st->codecpar->ch_layout.nb_channels * 2;
    // The reference's first sample is the stream's start (past the encoder
    // delay).
    const int64_t origin = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index) {
            m.packet_bytes.push_back(pkt->size);
            const int64_t sample = av_rescale_q(pkt->pts - origin, st->time_base, AVRational{1, m.rate});
            m.packet_pcm_offset.push_back(sample * m.frame_bytes);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    m.file_bytes = avio_size(fmt->pb);
    m.duration_us = fmt->duration;
    avformat_close_input(&fmt);
    return m;
}

// Where in the reference PCM a seek to `position_us` begins: the sample of
// that time (clamped to the track), as a byte offset.
inline int64_t seek_pcm_offset(const Media &m, int64_t position_us) {
    const int64_t clamped = std::clamp<int64_t>(position_us, 0, m.duration_us);
    return clamped * m.rate / 1000000 * m.frame_bytes;
}

// The seeks of one session, numbered, with the PCM offset each aims at.
class SeekLog {
public:
    uint64_t add(int64_t pcm_offset) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({++seq_, pcm_offset});
        return seq_;
    }
    // Called once the seek numbered `seq` has returned.
    void done(uint64_t seq) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = seq;
    }
    uint64_t seq() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seq_;
    }
    // The last seek that has returned: a pull that starts after it sees its
    // effect from its first byte on.
    uint64_t done() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    // Offsets aimed at by seeks numbered above `after`.
    std::vector<int64_t> offsets_after(uint64_t after) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int64_t> out;
        for (const auto &e : entries_)
            if (e.seq > after) out.push_back(e.pcm_offset);
        return out;
    }

private:
    struct Entry {
        uint64_t seq;
        int64_t pcm_offset;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    uint64_t seq_ = 0;
    uint64_t done_ = 0;
};

// Follows the PCM of one session pull by pull.
class PcmTracker {
public:
    explicit PcmTracker(const Media &m) : m_(m) {}

    // Checks one pull: every byte goes on from the last, or the pull starts
    // over at one of the offsets in `restarts` (and goes on from there).
    ::testing::AssertionResult check(const std::vector<uint8_t> &b, const std::vector<int64_t> &restarts) {
        size_t i = 0;
        size_t segment = 0;  // where the run that `i` continues began
        while (i < b.size()) {
            const size_t go_on = match(b, i, next_);
            if (i + go_on == b.size()) {
                next_ += static_cast<int64_t>(go_on);
                return ::testing::AssertionSuccess();
            }
            // A restart begins at or a little before where going on failed:
            // the first bytes of the new place may happen to match the old,
            // also when they were taken for the end of an earlier restart's
            // run within this pull (going on then fails at once, at `i`).
            size_t best_end = i + go_on, best_start = 0;
            int64_t best_from = -1;
            for (int64_t from : restarts) {
                for (size_t j = i + go_on;; j--) {
                    const size_t n = match(b, j, from);
                    if (n > 0 && j + n > best_end) {
                        best_end = j + n;
                        best_start = j;
                        best_from = from;
                    }
                    if (j == segment || i + go_on - j >= 64) break;
                }
            }
            if (best_from < 0) {
                auto r = ::testing::AssertionFailure()
                         << "pull of " << b.size() << " bytes: byte " << (i + go_on) << " is neither the PCM at offset "
                         << (next_ + static_cast<int64_t>(go_on)) << " nor the start of a place sought (";
                for (int64_t from : restarts) r << from << " ";
                r << "); it is the start of packet " << which_packet(b, i + go_on);
                return r;
            }
            i = best_end;
            segment = best_start;
            next_ = best_from + static_cast<int64_t>(best_end - best_start);
            restarts_++;
        }
        return ::testing::AssertionSuccess();
    }

    int restarts() const { return restarts_; }
    // Where in the reference the next byte should come from.
    int64_t next_offset() const { return next_; }

    // For failure messages: the packet whose samples start at byte `at`, or -1.
    int which_packet(const std::vector<uint8_t> &b, size_t at) const {
        const size_t want = std::min<size_t>(b.size() - at, 64);
        for (size_t k = 0; k < m_.packet_pcm_offset.size(); k++)
            if (match(b, at, m_.packet_pcm_offset[k]) >= want) return static_cast<int>(k);
        return -1;
    }

private:
    size_t match(const std::vector<uint8_t> &b, size_t at, int64_t from) const {
        if (from < 0 || static_cast<size_t>(from) > m_.pcm.size()) return 0;
        const size_t n = std::min(b.size() - at, m_.pcm.size() - static_cast<size_t>(from));
        size_t k = 0;
        while (k < n && b[at + k] == m_.pcm[static_cast<size_t>(from) + k]) k++;
        return k;
    }

    const Media &m_;
    int64_t next_ = 0;
    int restarts_ = 0;
};

}  // namespace reliability
