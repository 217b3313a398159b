// The tags around the audio of a file: an ID3v2 tag in front of an MP3 (or
// appended to it, or between two files joined together), and what ends the
// audio of framed streams after their last frame (APEv2, ID3v1 with Lyrics3
// before it, a picture). Plain functions over bytes: no state, no lock.
#pragma once

#include <cstdint>
#include <span>

namespace tonedeck::formats::tags {

// The bytes an ID3v2 header needs to tell its size.
inline constexpr size_t kId3v2HeaderBytes = 10;

// The size of the ID3v2 tag that begins P (header, frames, footer), or 0:
// as FFmpeg's demuxers tell one (its size in four 7-bit bytes, a footer
// wherever the flag says so).
int64_t id3v2_tag_bytes(std::span<const uint8_t> p);
// The tag's major version (2 to 4 are the ones there are), for a P that
// id3v2_tag_bytes() takes.
inline int id3v2_version(std::span<const uint8_t> p) { return p.size() > 3 ? p[3] : 0; }

// What begins P, of the things that end the audio: a name for the log
// ("an APEv2 tag"), or null.
const char *end_of_audio(std::span<const uint8_t> p);

}  // namespace tonedeck::formats::tags
