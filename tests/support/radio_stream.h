// The audio of an endless radio stream for HttpServer::serve_stream(): a
// loop of encoded tracks that the stream repeats byte for byte, so that any
// offset of the stream is a byte of the loop (offset modulo its size) and a
// test can rebuild, and decode with the ffmpeg command, the very bytes a
// response sent.
//
// Two kinds, each made by the ffmpeg command at test time from tones:
//   - MP3: each track is encoded on its own (libmp3lame, CBR, no Xing frame,
//     no ID3 tag), and the files are joined, so the loop is nothing but
//     frames and its end runs on into its start as one frame after another;
//   - chained Ogg Vorbis: each track is a whole Ogg file with its title in a
//     TITLE comment and a serial number of its own (1000 + its index), and
//     the files are joined as the links of a chained Ogg stream. At the
//     loop's end the last link is followed by the first again: the serials
//     of adjacent links always differ, those of one link's rounds are alike.
//
// Ownership and threads: a RadioLoop holds its bytes in shared, immutable
// storage; copies share them and so do the callbacks it hands out, which
// stay valid after the RadioLoop is gone. Every method and callback may be
// called from any thread at once (the server calls them on its workers).
//
// Failures (ffmpeg failing) are reported with ADD_FAILURE in the current
// test; the loop is then empty, and so is a stream of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tdtest {

// One track of a loop, what the radio would announce as a title.
struct RadioTrack {
    std::string title;
    double seconds = 1.0;
    int tone_hz = 440;  // a sine, so that the tracks sound (and decode) apart
};

class RadioLoop {
public:
    // Stereo, 44.1 kHz; MP3 at 128 kb/s, Vorbis at quality 2. An Ogg loop
    // needs two tracks at least (one would follow itself with its own
    // serial).
    static RadioLoop mp3(const std::vector<RadioTrack> &tracks);
    static RadioLoop chained_ogg(const std::vector<RadioTrack> &tracks);

    // One track's bytes within the loop.
    struct Part {
        std::string title;
        int64_t offset = 0;  // of its first byte in the loop
        int64_t bytes = 0;
        uint32_t serial = 0;  // of its Ogg link; 0 for MP3
    };

    const std::vector<uint8_t> &loop() const;
    int64_t loop_bytes() const;
    const std::vector<Part> &parts() const;
    // The tracks' duration, added up.
    double seconds() const;
    // The loop's average rate: a trickle of N times this plays the stream
    // N times real time.
    int bytes_per_second() const;

    // Where the stream's OFFSET falls in the loop (offset modulo its size);
    // OFFSET >= 0.
    int64_t loop_offset(int64_t offset) const;
    // The track playing at the stream's OFFSET.
    const Part &part_at(int64_t offset) const;
    std::string title_at(int64_t offset) const;
    // The offsets in the loop where an MP3 frame or an Ogg page begins, in
    // order, the first at 0.
    const std::vector<int64_t> &frame_starts() const;
    // The first frame (page) start of the stream at or after OFFSET.
    int64_t next_frame_start(int64_t offset) const;

    // Up to N bytes of the stream at OFFSET into BUF: always N, but for an
    // empty loop (0).
    size_t read(int64_t offset, uint8_t *buf, size_t n) const;
    // The stream's bytes [FROM, TO).
    std::vector<uint8_t> bytes(int64_t from, int64_t to) const;

    // For StreamSource::audio: the stream, endless, or ending at offset END
    // (the response's body ends there) when END >= 0.
    std::function<size_t(int64_t, uint8_t *, size_t)> audio(int64_t end = -1) const;
    // For StreamSource::title: the title of the track at the offset.
    std::function<std::string(int64_t)> titles() const;

private:
    struct Data;
    explicit RadioLoop(std::shared_ptr<const Data> data);
    std::shared_ptr<const Data> data_;
};

}  // namespace tdtest
