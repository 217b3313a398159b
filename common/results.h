// The library's result codes, by operation, and their texts. The numbers are
// what Java sees and must not change; the texts are for log lines and for
// programs that tell a person what went wrong (the Play command).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Which operation a code came from: the same number means different things
// for different operations.
typedef enum ResultOperation {
    RESULT_OF_INIT = 0,
    RESULT_OF_OPEN = 1,
    RESULT_OF_PCM = 2,
    RESULT_OF_MIX = 3,
} ResultOperation;

// init_audioplayer.
enum {
    INIT_OK = 1,
    INIT_ERR_NO_MEMORY = -2,
};

// open_input.
enum {
    OPEN_OK = 0,
    OPEN_ERR_INPUT = -1,  // input cannot be opened, or stop_immediately aborted it
    OPEN_ERR_STREAM_INFO = -2,
    OPEN_ERR_NO_AUDIO = -3,
    OPEN_ERR_NO_DECODER = -4,  // also a null path
    OPEN_ERR_CODEC_OPEN = -5,
    OPEN_ERR_THREAD = -6,  // the download thread could not be started (its errno is logged)
};

// close_audioplayer.
enum {
    CLOSE_OK = 1,
};

// pr_mix, the mix test of an input on open.
enum {
    MIX_CHECK_DONE = 1,       // the media layer is told whether to unmix
    MIX_CHECK_ERR_FILE = -3,  // the file cannot be opened to look at its end
};

// get_audio_buf: a positive count of bytes written, or one of these. The
// decoder's own error is logged, never returned: an AVERROR may have any
// value, -1 (EPERM) included.
enum {
    PCM_NO_AUDIO = 0,         // nothing at the read cursor (not downloaded yet, or the end)
    PCM_ERR_NOT_READY = -1,   // the bridge's guard: no player, or no buffer
    PCM_ERR_DECODE = -2,      // too many decode errors in one call
};

// audio_handle (the scrambler) and mixAudio.
enum {
    MIX_SUBSTITUTED = 1,  // the copy is mixed and carries the trailer
    MIX_COPIED = 0,       // no frame to substitute: a plain copy
    MIX_ERR_FILE = -1,    // a file cannot be opened
    MIX_ERR_NULL = -4,    // a null path (the bridge)
};

// float_to_short with no buffer or no bytes.
#define FLOAT_ERR_ARGUMENT (-4)

// A short English text for `code` as a result of `operation`; never null,
// static storage.
const char *result_text(ResultOperation operation, int code);

#ifdef __cplusplus
}
#endif
