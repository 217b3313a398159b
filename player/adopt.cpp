// An open takes the next track prepared beside the playing one (next_track.h)
// into the open track.
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
}

#include "player/next_track.h"
#include "player/player_internal.h"
#include "soundmill/soundmill.h"

namespace tonedeck {

// The track takes the next track's input, probed, and its decoder: the
// format context init made goes, and the input becomes the media layer's
// current one with its saving. g_ffmpeg_mutex held. OPEN_OK or the code for
// the failure path; *STREAM the selected stream.
int adopt_next_media(NextTrackParts &next, int auto_download, const AVStream **stream) {
    if (next.code != OPEN_OK) return next.code;
    if (track().format() != nullptr) avformat_free_context(track().format());
    track().format() = std::exchange(next.format, nullptr);
    track().input_stop = next.stop;
    next.stop->adopted.store(true);
    relaxed_store(track().info.has_context, track().format() != nullptr ? 1 : 0);
    set_open_state(OPEN_STATE_OPENED);
    if (sm_adopt_next_input(track().format()) < 0) {
        LOGE("openInput: the prepared input is not the media layer's");
        return OPEN_ERR_INPUT;
    }
    relaxed_store(track().can_move, sm_input_can_move());
    note_endless(track().format()->url != nullptr ? track().format()->url : "");
    // A stream without an end was not saved (sm_open_next_input).
    if (auto_download == 1 && audio_type() == AUDIO_TYPE_ONLINE && !relaxed_load(track().endless))
        track().auto_download() = 1;
    track().stream_index = next.stream_index;
    *stream = track().format()->streams[next.stream_index];
    track().read_ahead = std::move(next.packets);
    LOGI("openInput takes the prepared track");
    return OPEN_OK;
}

}  // namespace tonedeck
