// The exported names: the player's settings and locks, and the open track's
// cells (track.h), which those names are rather than copies of. Which lock
// guards what is written beside each declaration in player.h. No engine code
// but this file and the session's own names them: the rest reaches the
// track's state through track().
#include <pthread.h>

#include "player/current_track.h"
#include "player/player_internal.h"

extern "C" {
#include <libavformat/avformat.h>
}

extern "C" {

int g_player_inited = 0;
int g_audio_type = 0;
int g_auto_download = 0;
int g_open_state = 0;
int g_first_read = 0;
int g_force_exit = 0;
int g_float_samples = 0;
pthread_t g_download_tid = 0;
void (*g_kill_hook)(pthread_t) = kill_task;
void (*g_download_complete_hook)(const char *) = nullptr;
int64_t g_file_size = 0;
int g_cache_pct = 0;
char g_cache_path[CACHE_PATH_BYTES] = {0};
double g_cur_pos = 0.0;

AVFormatContext *pFormatCtx = nullptr;
AVCodecContext *pCodecCtx = nullptr;
const AVCodec *pCodec = nullptr;
AVFrame *decoded_frame = nullptr;
const AVIOInterruptCB mInterruptCB = {my_interrupt_callback, nullptr};

pthread_mutex_t g_session_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_ffmpeg_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_decoder_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // extern "C"

namespace tonedeck {
std::mutex g_cache_path_mutex;

TrackCells exported_track_cells() {
    return TrackCells{&pFormatCtx,     &pCodecCtx,       &pCodec,         &decoded_frame, &g_open_state,
                      &g_audio_type,   &g_auto_download, &g_first_read,   &g_float_samples,
                      &g_download_tid, &g_file_size,     &g_cache_pct,    &g_cur_pos};
}

namespace {

thread_local Track *t_track = nullptr;

}  // namespace

Player::Player() { renew(); }

void Player::renew() {
    auto fresh = std::make_shared<Track>(slot_);
    raw_.store(fresh.get(), std::memory_order_release);
    current_.store(std::move(fresh), std::memory_order_release);
}

Player &player() {
    // Made at the first use, before any thread of the engine runs, and never
    // destroyed: a thread let go by a close from its own callback may still
    // be on its way out when the process exits.
    static Player *one = new Player;
    return *one;
}

TrackScope::TrackScope(std::shared_ptr<Track> track) : track_(std::move(track)), outer_(t_track) {
    t_track = track_.get();
}

TrackScope::~TrackScope() { t_track = outer_; }

Track &track() { return t_track != nullptr ? *t_track : *player().current_raw(); }
}  // namespace tonedeck
