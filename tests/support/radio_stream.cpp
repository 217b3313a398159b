#include "radio_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "test_support.h"

namespace tdtest {

namespace {

struct LoopContents {
    std::vector<uint8_t> bytes;
    std::vector<RadioLoop::Part> parts;
    std::vector<int64_t> frames;
    double seconds = 0;
};

enum class Kind { kMp3, kOgg };

constexpr uint32_t kFirstSerial = 1000;

// Formats a number for ffmpeg's lavfi options the same in every locale.
std::string decimal(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// Encodes one track into OUT with the ffmpeg command; false (and the test
// failed) when it cannot.
bool encode(Kind kind, const RadioTrack &track, uint32_t serial, const std::string &out) {
    std::vector<std::string> argv = {
        "ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
        "sine=f=" + std::to_string(track.tone_hz) + ":r=44100:d=" + decimal(track.seconds), "-ac", "2",
        // Without these the Ogg serial would be random, and the encoders'
        // version strings would vary the bytes from one FFmpeg to another.
        "-fflags", "+bitexact", "-flags:a", "+bitexact"};
    if (kind == Kind::kMp3) {
        // No Xing frame nor ID3 tag: in the middle of a stream they would be
        // what no radio sends.
        argv.insert(argv.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0",
                                 "-f", "mp3"});
    } else {
        argv.insert(argv.end(), {"-c:a", "libvorbis", "-q:a", "2", "-metadata", "TITLE=" + track.title,
                                 "-serial_offset", std::to_string(serial), "-f", "ogg"});
    }
    argv.push_back(out);
    const CommandResult r = run_command(argv);
    if (r.exit_code != 0) {
        ADD_FAILURE() << "ffmpeg could not encode the radio track \"" << track.title << "\" (exit " << r.exit_code
                      << "): " << r.err;
        return false;
    }
    return true;
}

// The length of the MPEG audio layer III frame whose header is at P, or 0
// when there is none.
size_t mp3_frame_bytes(const uint8_t *p, size_t left) {
    if (left < 4 || p[0] != 0xff || (p[1] & 0xe0) != 0xe0) return 0;
    const int version = (p[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = (p[1] >> 1) & 3;    // 1 layer III
    const int bitrate_index = p[2] >> 4, rate_index = (p[2] >> 2) & 3, padding = (p[2] >> 1) & 1;
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;
    static const int kMpeg1Kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int kMpeg2Kbps[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int kMpeg1Rates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int kbps = mpeg1 ? kMpeg1Kbps[bitrate_index] : kMpeg2Kbps[bitrate_index];
    const int rate = kMpeg1Rates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    return static_cast<size_t>((mpeg1 ? 144 : 72) * kbps * 1000 / rate + padding);
}

// The length of the Ogg page at P, or 0 when there is none.
size_t ogg_page_bytes(const uint8_t *p, size_t left) {
    if (left < 27 || std::memcmp(p, "OggS", 4) != 0) return 0;
    const size_t segments = p[26];
    if (left < 27 + segments) return 0;
    size_t size = 27 + segments;
    for (size_t i = 0; i < segments; ++i) size += p[27 + i];
    return size <= left ? size : 0;
}

uint32_t ogg_serial(const uint8_t *page) {
    return static_cast<uint32_t>(page[14]) | static_cast<uint32_t>(page[15]) << 8 |
           static_cast<uint32_t>(page[16]) << 16 | static_cast<uint32_t>(page[17]) << 24;
}

// Adds the frame (page) starts of PART, just appended to BYTES; false
// (and the test failed) when the part is not frames (pages) whole.
bool index_part(Kind kind, const RadioLoop::Part &part, const std::vector<uint8_t> &bytes,
                std::vector<int64_t> &frames) {
    size_t at = static_cast<size_t>(part.offset);
    const size_t end = at + static_cast<size_t>(part.bytes);
    while (at < end) {
        const size_t n = kind == Kind::kMp3 ? mp3_frame_bytes(&bytes[at], end - at) : ogg_page_bytes(&bytes[at], end - at);
        if (n == 0 || at + n > end) {
            ADD_FAILURE() << "the radio track \"" << part.title << "\" has no whole frame at byte "
                          << at - static_cast<size_t>(part.offset);
            return false;
        }
        if (kind == Kind::kOgg && ogg_serial(&bytes[at]) != part.serial) {
            ADD_FAILURE() << "the radio track \"" << part.title << "\" has a page of serial " << ogg_serial(&bytes[at])
                          << ", not " << part.serial;
            return false;
        }
        frames.push_back(static_cast<int64_t>(at));
        at += n;
    }
    return true;
}

// The tracks encoded and joined; empty (and the test failed) when one of
// them cannot be made.
LoopContents make_loop(Kind kind, const std::vector<RadioTrack> &tracks) {
    LoopContents loop;
    if (tracks.empty() || (kind == Kind::kOgg && tracks.size() < 2)) {
        ADD_FAILURE() << "a radio loop of " << tracks.size() << " tracks";
        return loop;
    }
    TempDir dir;
    if (dir.path().empty()) return loop;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const uint32_t serial = kind == Kind::kOgg ? kFirstSerial + static_cast<uint32_t>(i) : 0;
        const std::string file = (dir / ("track" + std::to_string(i) + (kind == Kind::kMp3 ? ".mp3" : ".ogg"))).string();
        if (!encode(kind, tracks[i], serial, file)) return LoopContents{};
        const std::vector<uint8_t> encoded = read_file(file);
        RadioLoop::Part part;
        part.title = tracks[i].title;
        part.offset = static_cast<int64_t>(loop.bytes.size());
        part.bytes = static_cast<int64_t>(encoded.size());
        part.serial = serial;
        loop.bytes.insert(loop.bytes.end(), encoded.begin(), encoded.end());
        if (!index_part(kind, part, loop.bytes, loop.frames)) return LoopContents{};
        loop.parts.push_back(std::move(part));
        loop.seconds += tracks[i].seconds;
    }
    return loop;
}

}  // namespace

struct RadioLoop::Data : LoopContents {
    explicit Data(LoopContents c) : LoopContents(std::move(c)) {}
};

RadioLoop::RadioLoop(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

RadioLoop RadioLoop::mp3(const std::vector<RadioTrack> &tracks) {
    return RadioLoop(std::make_shared<const Data>(make_loop(Kind::kMp3, tracks)));
}

RadioLoop RadioLoop::chained_ogg(const std::vector<RadioTrack> &tracks) {
    return RadioLoop(std::make_shared<const Data>(make_loop(Kind::kOgg, tracks)));
}

const std::vector<uint8_t> &RadioLoop::loop() const { return data_->bytes; }

int64_t RadioLoop::loop_bytes() const { return static_cast<int64_t>(data_->bytes.size()); }

const std::vector<RadioLoop::Part> &RadioLoop::parts() const { return data_->parts; }

double RadioLoop::seconds() const { return data_->seconds; }

int RadioLoop::bytes_per_second() const {
    return data_->seconds > 0 ? static_cast<int>(std::lround(static_cast<double>(loop_bytes()) / data_->seconds)) : 0;
}

int64_t RadioLoop::loop_offset(int64_t offset) const {
    const int64_t size = loop_bytes();
    return size > 0 ? offset % size : 0;
}

const RadioLoop::Part &RadioLoop::part_at(int64_t offset) const {
    const std::vector<Part> &parts = data_->parts;
    // Never destroyed: a server's worker may still ask at exit.
    static const Part *const kNone = new Part();
    if (parts.empty()) return *kNone;
    const int64_t at = loop_offset(offset);
    // The last part that begins at or before AT.
    auto it = std::upper_bound(parts.begin(), parts.end(), at,
                               [](int64_t o, const Part &p) { return o < p.offset; });
    return *std::prev(it);
}

std::string RadioLoop::title_at(int64_t offset) const { return part_at(offset).title; }

const std::vector<int64_t> &RadioLoop::frame_starts() const { return data_->frames; }

int64_t RadioLoop::next_frame_start(int64_t offset) const {
    const std::vector<int64_t> &frames = data_->frames;
    if (frames.empty()) return offset;
    const int64_t round = offset - loop_offset(offset);
    auto it = std::lower_bound(frames.begin(), frames.end(), loop_offset(offset));
    // Past the loop's last frame start, the next is the next round's first.
    return it == frames.end() ? round + loop_bytes() : round + *it;
}

size_t RadioLoop::read(int64_t offset, uint8_t *buf, size_t n) const {
    const std::vector<uint8_t> &loop = data_->bytes;
    if (loop.empty()) return 0;
    size_t done = 0;
    auto at = static_cast<size_t>(loop_offset(offset));
    while (done < n) {
        const size_t piece = std::min(n - done, loop.size() - at);
        std::memcpy(buf + done, loop.data() + at, piece);
        done += piece;
        at = 0;
    }
    return done;
}

std::vector<uint8_t> RadioLoop::bytes(int64_t from, int64_t to) const {
    std::vector<uint8_t> out(static_cast<size_t>(std::max<int64_t>(0, to - from)));
    out.resize(read(from, out.data(), out.size()));
    return out;
}

std::function<size_t(int64_t, uint8_t *, size_t)> RadioLoop::audio(int64_t end) const {
    return [loop = *this, end](int64_t offset, uint8_t *buf, size_t n) -> size_t {
        if (end >= 0) n = static_cast<size_t>(std::clamp<int64_t>(end - offset, 0, static_cast<int64_t>(n)));
        return loop.read(offset, buf, n);
    };
}

std::function<std::string(int64_t)> RadioLoop::titles() const {
    return [loop = *this](int64_t offset) { return loop.title_at(offset); };
}

}  // namespace tdtest
