// The ICY metadata that internet radio interleaves with its audio when asked
// ("Icy-MetaData: 1"): after every icy-metaint bytes of audio one block, a
// length byte L and L x 16 bytes of text such as
// "StreamTitle='Artist - Song';StreamUrl='';", padded with zero bytes. The
// blocks are taken out of the body, so that the demuxer reads the audio as
// one stream, and their titles told on.
//
// Ownership and threads: one per response (the count starts with its body),
// owned and used by the reader of that response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tonedeck::formats::icy {

class IcyStream {
public:
    explicit IcyStream(int64_t metaint_bytes) : metaint_bytes_(metaint_bytes), audio_left_(metaint_bytes) {}

    // Takes the metadata out of the N bytes at BUF, in place: the audio
    // bytes, which are left at BUF's start, and how many. A block complete
    // in them (or completed by them) with a title puts the title in *TITLE,
    // the last one's when several.
    int filter(uint8_t *buf, int n, std::optional<std::string> *title);

private:
    const int64_t metaint_bytes_;
    int64_t audio_left_;      // before the next block's length byte
    int block_left_ = -1;     // of the block's text; -1 while its length byte is to come
    std::string block_;
};

// The StreamTitle of a block's text, in UTF-8 (as it is when the bytes are
// UTF-8, else read as Latin-1); none when the block names no title.
std::optional<std::string> stream_title_of(std::string_view block);

// TEXT as UTF-8: itself when it is valid UTF-8, else its bytes read as
// Latin-1 (what stations send that do not send UTF-8).
std::string utf8_or_latin1(std::string_view text);

}  // namespace tonedeck::formats::icy
