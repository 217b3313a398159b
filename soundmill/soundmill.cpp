// The desktop media layer: one input at a time, read through an AVIOContext
// of our own that sits between the demuxer and FFmpeg's protocol, so that the
// bytes can be teed into the auto-download cache file, a mixed MP3 can be
// served as its original, and a connection that fails in the middle of the
// resource can be taken up again at the next byte without the demuxer
// noticing.
#include "soundmill/soundmill.h"

#ifdef TONEDECK_TEST_HOOKS
#include "soundmill/test_hooks.h"
#endif

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/url_text.h"
#include "common/log.h"
#include "soundmill/input.h"
#include "source/end_reads.h"
#include "source/http_client.h"

namespace {

using soundmill::av_error_text;
using soundmill::g_delivered_bytes;
using soundmill::g_received_bytes;
using soundmill::g_save_mutex;
using soundmill::g_saved_complete;
using soundmill::Input;

// Written by the owner of the format context, always under g_save_mutex (its
// destructor needs the lock); read by that owner without the lock and by
// everyone else under it.
std::unique_ptr<Input> g_input;
// The second reader of g_input, if any; the same rules as g_input. It goes
// before g_input does, whose saving it uses.
std::unique_ptr<Input> g_side;
std::atomic<int> g_mix_audio{0};  // atomic, no lock
// Inputs opened beside the current one (sm_open_next_input), each owned here
// until it is adopted or closed; g_save_mutex.
std::vector<std::unique_ptr<Input>> g_next;

// g_save_mutex held for the two below.
std::unique_ptr<Input> take_next(const Input *in) {
    for (auto it = g_next.begin(); it != g_next.end(); ++it) {
        if (it->get() != in) continue;
        std::unique_ptr<Input> found = std::move(*it);
        g_next.erase(it);
        return found;
    }
    return nullptr;
}
void forget_next(const Input *in) { take_next(in).reset(); }

// Makes `next` the layer's input; the previous one, if any, ends here.
void publish_input(std::unique_ptr<Input> next) {
    if (g_input != nullptr) g_input->stop_pieces();
    std::lock_guard<std::mutex> lock(g_save_mutex);
    g_side.reset();
    g_input = std::move(next);
    g_delivered_bytes.store(0);
    g_received_bytes.store(0);
}

// A demuxer's nested opens (an HLS playlist's segments and reloads) read
// through the layer as the input itself does: the input's protocol options
// (its headers) beside the demuxer's own, its interrupt, a cut taken up at
// its byte. Each nested input belongs to its I/O context and goes with it.
int nested_open(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options) {
    if ((flags & AVIO_FLAG_WRITE) != 0 || url == nullptr) return AVERROR(EINVAL);
    // A segment counts with the input it belongs to, current or not.
    const Input *parent = Input::of(s);
    if (parent == nullptr) parent = g_input.get();
    auto in = std::make_unique<Input>(url, parent == nullptr || parent->current());
    AVDictionary *merged = nullptr;
    if (parent != nullptr) av_dict_copy(&merged, parent->options(), 0);
    if (options != nullptr) av_dict_copy(&merged, *options, 0);
    const int ret = in->open(&s->interrupt_callback, &merged, false);
    av_dict_free(&merged);
    if (ret < 0) {
        LOGW("cannot open %s: %s", tonedeck::url_for_log(url).c_str(), av_error_text(ret).c_str());
        return ret;
    }
    AVIOContext *io = in->context();
    if (io == nullptr) return AVERROR(ENOMEM);
    in.release();  // the context's now: nested_close()
    *pb = io;
    return 0;
}

int nested_close(AVFormatContext *, AVIOContext *pb) {
    delete Input::of(pb);
    return 0;
}

// A failed open frees the format context, as avformat_open_input() does.
int fail_open(AVFormatContext **ps, int err) {
    avformat_free_context(*ps);
    *ps = nullptr;
    return err;
}

}  // namespace

extern "C" void av_codec_set_mix_audio(int mixed) { g_mix_audio.store(mixed ? 1 : 0); }

extern "C" void ffopen_save_http_file(const char *cache_path) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    g_saved_complete.store(0);
    if (g_input == nullptr || cache_path == nullptr || *cache_path == '\0') return;
    g_input->start_saving(cache_path);
}

extern "C" void ffclose_save_http_file(void) {
    // The crash handler calls this holding no lock, perhaps on the thread that
    // faulted inside a read: never wait long for the layer's lock.
    std::unique_lock<std::mutex> lock(g_save_mutex, std::defer_lock);
    for (int i = 0; i < 50 && !lock.try_lock(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!lock.owns_lock() || g_input == nullptr) return;
    g_input->finish_saving();
}

extern "C" int sm_keep_input_bytes(const char *dir) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    if (g_input == nullptr || dir == nullptr || *dir == '\0') return 0;
    return g_input->start_keeping(dir) ? 1 : 0;
}

extern "C" int sm_saved_file_complete(void) { return g_saved_complete.load(); }

extern "C" int sm_http_drop_idle_connections(void) {
    return soundmill::HttpClient::shared().drop_idle_connections() ? 1 : 0;
}

extern "C" void sm_wake_reads(void) {
    soundmill::HttpClient::shared().wake_waits();
    // And a read that waits for a piece to bring its bytes.
    std::lock_guard<std::mutex> lock(g_save_mutex);
    soundmill::g_held_cv.notify_all();
}

extern "C" int64_t sm_bytes_delivered(void) { return g_delivered_bytes.load(); }


extern "C" int sm_open_saved_file(void) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    return g_input != nullptr ? g_input->open_saved_file() : -1;
}

namespace {

// Where an open puts its input: made the current one, or kept beside it.
enum class Place { kCurrent, kBeside };

// Opens URL's input into *ps and the demuxer over it; the input is published
// (kCurrent) or kept among the next inputs (kBeside) before the demuxer
// reads. BEFORE_PROBE_ENDS runs on the input with g_save_mutex held right
// after the demuxer's open, while the probe's bytes are still kept.
template <typename F>
int open_through_layer(AVFormatContext **ps, const char *url, AVDictionary **options, bool unmix, Place place,
                       F before_probe_ends) {
    AVFormatContext *s = *ps;
    auto in = std::make_unique<Input>(url, place == Place::kCurrent);
    int ret = in->open(&s->interrupt_callback, options, unmix);
    if (ret < 0) {
        LOGE("cannot open %s: %s", tonedeck::url_for_log(url).c_str(), av_error_text(ret).c_str());
        return fail_open(ps, ret);
    }
    if (!in->attach_to(s)) return fail_open(ps, AVERROR(ENOMEM));

    Input *opening = in.get();
    if (place == Place::kCurrent) {
        publish_input(std::move(in));
    } else {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        g_next.push_back(std::move(in));
    }
    auto drop = [&] {
        if (place == Place::kCurrent) {
            publish_input(nullptr);
        } else {
            opening->stop_pieces();
            std::lock_guard<std::mutex> lock(g_save_mutex);
            forget_next(opening);
        }
    };
    opening->begin_frame();
    s->io_open = nested_open;
    s->io_close2 = nested_close;
    // HLS keeps a segment's connection for the next one by reaching into
    // FFmpeg's own http context, which the layer's is not (the client keeps
    // the connection anyway).
    AVDictionary *own = nullptr;
    if (options == nullptr) options = &own;
    av_dict_set(options, "http_persistent", "0", 0);
    ret = avformat_open_input(ps, url, nullptr, options);
    av_dict_free(&own);
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        if (ret >= 0) before_probe_ends(opening);
        opening->stop_keeping_probe();
    }
    // avformat_open_input() has freed the context but, with custom I/O, left
    // ours to us. Whatever the demuxer made of a refused seek, ranges would
    // have mended it.
    if (ret < 0) {
        const bool refused = opening->seek_was_refused();
        drop();
        return refused && ret != AVERROR_EXIT ? SM_ERROR_NEEDS_RANGES : ret;
    }
    // Found now, the open fails at once; found at the first packet, it would
    // be a read error that no retry can mend.
    if (opening->data_out_of_reach(*ps)) {
        LOGE("%s: the track's data lies behind its index, and the server gives no ranges to go back", url);
        avformat_close_input(ps);
        drop();
        return SM_ERROR_NEEDS_RANGES;
    }
    return 0;
}

}  // namespace

extern "C" int sm_open_input(AVFormatContext **ps, const char *url, AVDictionary **options) {
    if (*ps == nullptr || url == nullptr) return AVERROR(EINVAL);
    // One input at a time: an input left open by the caller goes first.
    if (g_input != nullptr) publish_input(nullptr);
    return open_through_layer(ps, url, options, g_mix_audio.load() != 0, Place::kCurrent, [](Input *) {});
}

extern "C" int sm_open_next_input(AVFormatContext **ps, const char *url, AVDictionary **options, int mixed,
                                  const char *save_path, const char *keep_dir) {
    if (*ps == nullptr || url == nullptr) return AVERROR(EINVAL);
    const std::string save = save_path != nullptr ? save_path : "";
    const std::string keep = keep_dir != nullptr ? keep_dir : "";
    return open_through_layer(ps, url, options, mixed != 0, Place::kBeside, [&save, &keep](Input *in) {
        // A stream without a size would grow its file for as long as it
        // plays, and never be whole.
        if (!save.empty() && in->size_bytes() > 0)
            in->start_saving(save.c_str());
        else if (!keep.empty())
            in->start_keeping(keep.c_str());
    });
}

extern "C" int sm_adopt_next_input(const AVFormatContext *s) {
    Input *in = Input::of(s);
    if (in == nullptr) return AVERROR(EINVAL);
    std::unique_ptr<Input> next;
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        next = take_next(in);
    }
    if (next == nullptr) return AVERROR(EINVAL);
    if (g_input != nullptr) g_input->stop_pieces();
    std::lock_guard<std::mutex> lock(g_save_mutex);
    g_side.reset();
    g_input = std::move(next);
    g_input->publish();
    g_saved_complete.store(0);
    return 0;
}

extern "C" void sm_close_next_input(AVFormatContext **ps) {
    if (ps == nullptr || *ps == nullptr) return;
    Input *in = Input::of(*ps);
    std::unique_ptr<Input> next;
    if (in != nullptr) {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        next = take_next(in);
    }
    avformat_close_input(ps);
    if (next == nullptr) return;
    next->stop_pieces();
    std::lock_guard<std::mutex> lock(g_save_mutex);
    next->discard_saving();
    next.reset();
}

#ifdef TONEDECK_TEST_HOOKS
namespace {
std::atomic<int> g_inject_count{0};  // atomic, no lock
std::atomic<int> g_inject_error{0};  // atomic, no lock

bool take_injected_error(int *error) {
    int pending = g_inject_count.load();
    while (pending > 0) {
        if (g_inject_count.compare_exchange_weak(pending, pending - 1)) {
            *error = g_inject_error.load();
            return true;
        }
    }
    return false;
}
}  // namespace

extern "C" void sm_test_inject_read_errors(int count, int error) {
    g_inject_error.store(error);
    g_inject_count.store(count);
}

extern "C" int64_t sm_test_bytes_received(void) { return g_received_bytes.load(); }

extern "C" void sm_test_forget_end_reads(void) { soundmill::forget_end_reads(); }

extern "C" void sm_test_allow_unnamed_cache_files(int allowed) { soundmill::set_unnamed_files_allowed(allowed != 0); }
#endif

extern "C" int sm_read_frame(AVFormatContext *s, AVPacket *pkt) {
#ifdef TONEDECK_TEST_HOOKS
    if (int injected = 0; take_injected_error(&injected)) return injected;
#endif
    Input *in = Input::of(s);
    if (in != nullptr) in->begin_frame();
    int ret = av_read_frame(s, pkt);
    if (ret >= 0 && in != nullptr) in->frame_read();
    if (ret < 0 && ret != AVERROR_EOF && s->pb != nullptr) {
        s->pb->error = 0;
        s->pb->eof_reached = 0;
    }
    // Whatever the demuxer made of the refused seek, it will refuse again.
    if (ret < 0 && ret != AVERROR_EOF && in != nullptr && in->seek_was_refused()) return SM_ERROR_NEEDS_RANGES;
    return ret;
}

extern "C" int sm_read_interrupted(const AVFormatContext *s) {
    const Input *in = Input::of(s);
    return in != nullptr && in->read_interrupted() ? 1 : 0;
}

extern "C" void sm_close_input(AVFormatContext **ps) {
    if (ps == nullptr || *ps == nullptr) return;
    const bool ours = g_input != nullptr && Input::of(*ps) == g_input.get();
    avformat_close_input(ps);
    if (ours) publish_input(nullptr);
}

extern "C" void sm_set_read_yield(int (*wanted)(void), void (*serve)(void)) { soundmill::set_read_yield(wanted, serve); }

extern "C" int sm_input_can_move(void) { return g_input != nullptr && g_input->movable() ? 1 : 0; }

extern "C" void sm_drop_connection(const AVFormatContext *s) {
    if (Input *in = Input::of(s)) in->drop_connection();
}

extern "C" int64_t sm_seek_anew(AVFormatContext *s, int64_t pos) {
    Input *in = Input::of(s);
    return in != nullptr ? in->seek_anew(pos) : avio_seek(s->pb, pos, SEEK_SET);
}

extern "C" int sm_fetch_pieces(const AVFormatContext *s, int64_t from, int64_t to, int count) {
    Input *in = Input::of(s);
    return in != nullptr ? in->fetch_pieces(from, to, count) : 0;
}

extern "C" int sm_input_is_live(const AVFormatContext *s) {
    const Input *in = Input::of(s);
    return in != nullptr && in->live() ? 1 : 0;
}

extern "C" const char *sm_station_name(const AVFormatContext *s) {
    const Input *in = Input::of(s);
    return in != nullptr ? in->station_name() : "";
}

extern "C" const char *sm_station_genre(const AVFormatContext *s) {
    const Input *in = Input::of(s);
    return in != nullptr ? in->station_genre() : "";
}

extern "C" void sm_set_stream_title_listener(void (*listener)(const char *title)) {
    soundmill::set_stream_title_listener(listener);
}

extern "C" int sm_can_move(const AVFormatContext *s) {
    const Input *in = Input::of(s);
    return in != nullptr && in->movable() ? 1 : 0;
}

extern "C" int sm_fetch_rest(const AVFormatContext *s) {
    Input *in = Input::of(s);
    if (in == nullptr || !in->online() || !in->movable() || in->size_bytes() <= 0) return 0;
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        if (!in->keeps_bytes()) return 0;
    }
    in->spend();
    in->drop_connection();
    return in->fetch_pieces(0, in->size_bytes(), 1);
}

extern "C" int sm_open_side_input(AVFormatContext **ps) {
    AVFormatContext *s = *ps;
    if (s == nullptr) return AVERROR(EINVAL);
    if (g_side != nullptr) {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        g_side.reset();
    }
    if (g_input == nullptr || !g_input->movable()) return fail_open(ps, SM_ERROR_NEEDS_RANGES);
    auto in = std::make_unique<Input>(*g_input, true);
    if (!in->attach_to(s)) return fail_open(ps, AVERROR(ENOMEM));
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        g_side = std::move(in);
    }
    const std::string url = g_input->url();
    int ret = avformat_open_input(ps, url.c_str(), nullptr, nullptr);
    if (ret < 0) {
        LOGW("second reader of %s: %s", tonedeck::url_for_log(url.c_str()).c_str(), av_error_text(ret).c_str());
        std::lock_guard<std::mutex> lock(g_save_mutex);
        g_side.reset();
    }
    return ret;
}

extern "C" void sm_close_side_input(AVFormatContext **ps) {
    if (ps == nullptr || *ps == nullptr) return;
    const bool ours = g_side != nullptr && Input::of(*ps) == g_side.get();
    avformat_close_input(ps);
    if (!ours) return;
    std::lock_guard<std::mutex> lock(g_save_mutex);
    g_side.reset();
}
