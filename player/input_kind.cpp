// What kind of input an open is given: the service's (online) or not, and
// for a local file whether it is a mixed MP3 (its trailer says so), which
// sets the media layer's mix switch for the open that follows.
#include <cstdio>
#include <cstring>

#include "common/input_url.h"
#include "mix/scrambler.h"
#include "player/player_internal.h"
#include "soundmill/soundmill.h"

using namespace tonedeck;

extern "C" int get_audio_type(const char *path) {
    if (is_service_url(path)) {
        LOGI("online audio");
        return AUDIO_TYPE_ONLINE;
    }
    LOGI("offline audio");
    return AUDIO_TYPE_OFFLINE;
}

int tonedeck::mix_trailer_of(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return -1;
    unsigned char tag[MIX_TRAILER_BYTES] = {0, 0, 0, 0};
    if (std::fseek(f, -MIX_TRAILER_BYTES, SEEK_END) == 0) {
        size_t n = std::fread(tag, 1, sizeof tag, f);
        if (n < sizeof tag) std::memset(tag + n, 0, sizeof tag - n);
    }
    std::fclose(f);
    return std::memcmp(tag, MIX_TRAILER, MIX_TRAILER_BYTES) == 0 ? 1 : 0;
}

extern "C" int pr_mix(const char *path) {
    // A URL is no file to look into, and nothing online is mixed.
    if (audio_type() == AUDIO_TYPE_ONLINE || is_http_url(path)) {
        LOGI("not mix audio");
        av_codec_set_mix_audio(0);
        return MIX_CHECK_DONE;
    }
    const int mixed = mix_trailer_of(path);
    if (mixed < 0) {
        LOGE("Could not open pr_mix mp3");
        // The switch must not keep the previous input's value.
        av_codec_set_mix_audio(0);
        return MIX_CHECK_ERR_FILE;
    }
    LOGI(mixed == 1 ? "is mix audio" : "not mix audio");
    av_codec_set_mix_audio(mixed);
    return MIX_CHECK_DONE;
}
