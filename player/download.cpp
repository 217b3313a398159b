// The download thread: demuxes the whole input into packetqueue, keeps the
// cache percentage, and at the end of an auto-downloaded input tells Java.
//
// Every thread belongs to the open that started it (its generation). Open and
// close move the generation on under g_queue_mutex, and the thread checks it
// under that lock before it reads and before it appends, so a thread of an
// earlier input never touches a later input's state.
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
}

#include "player/player_internal.h"
#include "soundmill/soundmill.h"

using namespace tonedeck;

namespace {

constexpr int kReadRetries = 300;

// g_queue_mutex held.
bool stale(unsigned generation) { return g_kill_download == 1 || generation != g_open_generation; }

int cache_percent(int queued_bytes, int64_t file_bytes) {
    if (file_bytes <= 0) return 0;  // unknown size: no meaningful fraction
    int pct = static_cast<int>(static_cast<double>(queued_bytes) / static_cast<double>(file_bytes) * 100.0);
    return pct < 0 ? 0 : (pct > 100 ? 100 : pct);
}

// The download gave up before the end of input: the cache file cannot become
// the whole resource any more, so it goes now rather than at close, and the
// application never finds a partial file at the cache path.
void end_saving_short(unsigned generation) {
    pthread_mutex_lock(&g_ffmpeg_mutex);
    pthread_mutex_lock(&g_queue_mutex);
    bool gone = stale(generation);
    pthread_mutex_unlock(&g_queue_mutex);
    if (!gone && g_auto_download == 1) ffclose_save_http_file();
    pthread_mutex_unlock(&g_ffmpeg_mutex);
}

}  // namespace

extern "C" int create_task(pthread_mutex_t *lock, void *(*start_routine)(void *), void *arg, int detach_state) {
    pthread_mutex_lock(lock);
    pthread_attr_t attr;
    pthread_t tid;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        LOGE("pthread_attr_init failed, errno: %d", ret);
    } else {
        ret = pthread_attr_setdetachstate(&attr, detach_state);
        if (ret != 0) {
            LOGE("pthread_attr_setdetachstate failed, errno: %d", ret);
        } else {
            ret = pthread_create(&tid, &attr, start_routine, arg);
            if (ret != 0) LOGE("pthread_create failed, errno: %d", ret);
        }
        pthread_attr_destroy(&attr);
    }
    pthread_mutex_unlock(lock);
    return ret;
}

extern "C" void update_ui_cache(int percent) { relaxed_store(g_cache_pct, percent); }

extern "C" void kill_task(pthread_t tid) {
    LOGD("kill_task!!!");
    if (tid > 0) {
        pthread_mutex_lock(&g_queue_mutex);
        g_kill_download = 1;
        pthread_mutex_unlock(&g_queue_mutex);
    }
}

extern "C" void *download_thread_process(void *arg) {
    const auto generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    download_thread_enter();
    LOGD("download_thread_process start");
    pthread_mutex_lock(&g_queue_mutex);
    // The kill flag was cleared by open before this thread started; clearing
    // it here would lose a close that came in between.
    if (generation == g_open_generation) relaxed_store(g_download_tid, pthread_self());
    pthread_mutex_unlock(&g_queue_mutex);

    AVPacket *packet = av_packet_alloc();
    int retry_time = kReadRetries;
    while (packet != nullptr) {
        pthread_mutex_lock(&g_queue_mutex);
        if (stale(generation)) {
            pthread_mutex_unlock(&g_queue_mutex);
            LOGW("download_thread_process end by kill_task");
            break;
        }
        pthread_mutex_unlock(&g_queue_mutex);

        pthread_mutex_lock(&g_ffmpeg_mutex);
        // A close may have run between the check above and the lock.
        pthread_mutex_lock(&g_queue_mutex);
        bool gone = stale(generation);
        pthread_mutex_unlock(&g_queue_mutex);
        if (gone) {
            pthread_mutex_unlock(&g_ffmpeg_mutex);
            LOGW("download_thread_process end by kill_task");
            break;
        }
        if (pFormatCtx == nullptr) {
            LOGE("pFormatCtx is null, return");
            pthread_mutex_unlock(&g_ffmpeg_mutex);
            usleep(100);
            break;
        }

        int ret = sm_read_frame(pFormatCtx, packet);
        if (ret >= 0) {
            pthread_mutex_lock(&g_queue_mutex);
            if (stale(generation)) {
                LOGW("download_loop is interrupt, stop!");
                pthread_mutex_unlock(&g_queue_mutex);
                pthread_mutex_unlock(&g_ffmpeg_mutex);
                av_packet_unref(packet);
                usleep(100);
                break;
            }
            // Cover art and other streams come as packets of their own.
            if (packet->stream_index == g_audio_stream_index) {
                put_queue_packet(&packetqueue, packet);
                update_ui_cache(cache_percent(packetqueue.size, g_file_size));
            }
            pthread_mutex_unlock(&g_queue_mutex);
            pthread_mutex_unlock(&g_ffmpeg_mutex);
            av_packet_unref(packet);
            usleep(100);
            retry_time = kReadRetries;
            continue;
        }

        if (ret != AVERROR_EOF) {
            retry_time--;
            pthread_mutex_unlock(&g_ffmpeg_mutex);
            usleep(10000);
            if (retry_time > 0) continue;
            LOGW("download error & no retry_time ");
            LOGW("last read error: %s", av_error_text(ret).c_str());
            end_saving_short(generation);
            usleep(100);
            break;
        }

        // End of input, g_ffmpeg_mutex held.
        if (g_auto_download == 1) {
            ffclose_save_http_file();
            // Only a cache file that holds the whole resource is reported.
            if (!sm_saved_file_complete())
                LOGW("auto download ended short, not reported");
            else if (g_download_complete_hook != nullptr)
                g_download_complete_hook(pFormatCtx->url);
            else
                LOGW("no Java listener for the finished auto download");
        }
        pthread_mutex_unlock(&g_ffmpeg_mutex);

        pthread_mutex_lock(&g_queue_mutex);
        if (generation == g_open_generation) {
            relaxed_store(g_download_finished, 1);
            LOGD("file download over!!!");
            LOGI("packetqueue.nb_packet is %d", packetqueue.nb_packet);
            LOGI("packetqueue.size is %d", packetqueue.size);
        }
        pthread_mutex_unlock(&g_queue_mutex);
        break;
    }
    av_packet_free(&packet);
    LOGD("download_thread_process end");
    download_thread_leave();
    return nullptr;
}
