// The decoder of an input's stream, opened the same way for the open track
// and for a next track prepared beside it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "player/player_internal.h"

int tonedeck::open_codec(const AVStream *stream, AVCodecContext **codec, const AVCodec **decoder) {
    *codec = avcodec_alloc_context3(nullptr);
    if (*codec == nullptr || avcodec_parameters_to_context(*codec, stream->codecpar) < 0) {
        LOGE("avcodec open failed");
        return OPEN_ERR_CODEC_OPEN;
    }
    // The queue's packets carry the samples they start at (sample_clock.h),
    // and so do the frames decoded from them.
    const int rate = stream->codecpar->sample_rate;
    (*codec)->pkt_timebase = rate > 0 ? AVRational{1, rate} : stream->time_base;
    LOGI("codec_id = %d", (*codec)->codec_id);
    *decoder = avcodec_find_decoder((*codec)->codec_id);
    if (*decoder == nullptr) {
        LOGE("error , pCodec is null & codec_id is %d", (*codec)->codec_id);
        return OPEN_ERR_NO_DECODER;
    }
    LOGI("pCodec is %s", (*decoder)->name);

    // One thread: the playback thread decodes a packet at a time, and frame
    // threading would only add latency and memory.
    (*codec)->thread_count = 1;
    const int ret = avcodec_open2(*codec, *decoder, nullptr);
    if (ret < 0) {
        LOGE("avcodec open failed");
        LOGE("avcodec open: %s", av_error_text(ret).c_str());
        return OPEN_ERR_CODEC_OPEN;
    }
    return OPEN_OK;
}
