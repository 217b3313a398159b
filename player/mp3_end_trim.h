// The encoder's padding at the end of an MP3 with a LAME header, behind a
// large tag. FFmpeg's demuxer trims the padding after the last frame that
// the header (the first frame, "Info" or "Xing") counts, but when the file is
// much larger than the audio the header describes, it takes the file for
// several tracks joined together and trims nothing. When what lies right
// where the described audio ends is a tag (trailing_tags.h), the header
// holds, and the engine trims the padding as the demuxer does for the audio
// alone.
//
// Ownership: the result is a plain value. Locks: the demuxer's side:
// open, which calls find_mp3_end_trim before the download thread reads.
#pragma once

#include <cstdint>

struct AVFormatContext;
struct AVStream;

namespace tonedeck {

struct Mp3EndTrim {
    int64_t frames = 0;       // the audio's frames, the header's own not counted; 0: nothing to trim
    int discard_samples = 0;  // what the decoder drops at the end of the last of them
};

// For a local input only: it reads the header and the bytes where the audio
// ends, and puts the input back where the demuxer left it. Nothing for any
// input whose demuxer kept its trim (its duration then comes from the
// header, not from the bit rate).
Mp3EndTrim find_mp3_end_trim(AVFormatContext *fmt, const AVStream *st, bool local);

}  // namespace tonedeck
