/*
 * Maps a result code to fixed English text. result_text() picks the table of the operation, and
 * find() scans it for the code; one that is not listed gives a fallback string, never null. The
 * strings are literals, so a caller may keep the pointer and must not free it.
 */
#include "common/results.h"

#include <cstddef>

namespace {

struct Text {
    int code;
    const char *text;
};

constexpr Text kInitTexts[] = {
    {INIT_OK, "initialised"},
    {INIT_ERR_NO_MEMORY, "out of memory"},
};

constexpr Text kOpenTexts[] = {
    {OPEN_OK, "opened"},
    {OPEN_ERR_INPUT, "it does not exist, cannot be read, the server refused it, or the open was stopped"},
    {OPEN_ERR_STREAM_INFO, "no media stream information could be found; it is not a media file FFmpeg knows"},
    {OPEN_ERR_NO_AUDIO, "it holds no audio stream"},
    {OPEN_ERR_NO_DECODER, "there is no decoder for its audio codec, or no path was given"},
    {OPEN_ERR_CODEC_OPEN, "its audio decoder could not be opened"},
    {OPEN_ERR_THREAD, "the download thread could not be started"},
};

constexpr Text kPcmTexts[] = {
    {PCM_NO_AUDIO, "no audio at the read position: not downloaded yet, or the end"},
    {PCM_ERR_NOT_READY, "the player is not initialised, or no buffer was given"},
    {PCM_ERR_DECODE, "the decoder failed too often"},
};

constexpr Text kMixTexts[] = {
    {MIX_SUBSTITUTED, "mixed"},
    {MIX_COPIED, "copied unchanged: no frame to substitute"},
    {MIX_ERR_FILE, "a file cannot be opened"},
    {MIX_ERR_NULL, "a path is missing"},
};

// N is deduced from the array, so a new row is searched with no size to update.
template <std::size_t N>
const char *find(const Text (&table)[N], int code, const char *otherwise) {
    for (const Text &t : table)
        if (t.code == code) return t.text;
    return otherwise;
}

}  // namespace

extern "C" const char *result_text(ResultOperation operation, int code) {
    switch (operation) {
    case RESULT_OF_INIT: return find(kInitTexts, code, "unknown result");
    case RESULT_OF_OPEN: return find(kOpenTexts, code, "unknown result");
    case RESULT_OF_PCM:
        // A positive value is an amount, not a code, so it is answered before the lookup: 4096
        // gives "bytes written".
        if (code > 0) return "bytes written";
        return find(kPcmTexts, code, "unknown result");
    case RESULT_OF_MIX: return find(kMixTexts, code, "unknown result");
    }
    // Reached when operation holds a value outside the cases, such as a cast integer.
    return "unknown operation";
}
