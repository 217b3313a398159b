/*
 * Matches a buffer's first bytes against fixed signatures, sizing an ID3v2 tag from its header
 * alone and naming whatever else ends the audio.
 */
#include "formats/tags.h"

#include <cstring>
#include <string_view>

namespace tonedeck::formats::tags {

namespace {

bool begins_with(std::span<const uint8_t> p, std::string_view signature) {
    return p.size() >= signature.size() && std::memcmp(p.data(), signature.data(), signature.size()) == 0;
}

}  // namespace

int64_t id3v2_tag_bytes(std::span<const uint8_t> p) {
    if (p.size() < kId3v2HeaderBytes || !begins_with(p, "ID3") || p[3] == 0xFF || p[4] == 0xFF) return 0;
    int64_t size = 0;
    for (size_t i = 6; i < kId3v2HeaderBytes; i++) {
        if (p[i] >= 0x80) return 0;  // a size in 7-bit bytes
        // High byte first: 00 00 02 01 gives 2 * 128 + 1 = 257, so 267 bytes with the header and
        // 277 with a footer too.
        size = (size << 7) | p[i];
    }
    const bool footer = (p[5] & 0x10) != 0;
    return static_cast<int64_t>(kId3v2HeaderBytes) + size + (footer ? static_cast<int64_t>(kId3v2HeaderBytes) : 0);
}

const char *end_of_audio(std::span<const uint8_t> p) {
    if (begins_with(p, "APETAGEX")) return "an APEv2 tag";
    if (begins_with(p, "LYRICSBEGIN")) return "a Lyrics3 tag";
    if (begins_with(p, "TAG")) return "an ID3v1 tag";
    if (begins_with(p, "\x89PNG\r\n\x1a\n")) return "a PNG picture";
    // 0xD8 lacks the third sync bit, so an MPEG audio frame cannot match here.
    if (begins_with(p, "\xFF\xD8\xFF")) return "a JPEG picture";
    return nullptr;
}

}  // namespace tonedeck::formats::tags
