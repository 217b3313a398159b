// What a stream says it plays: each new title of a radio stream (ICY
// StreamTitle, which the media layer takes out of the audio) or of a
// chained Ogg stream (the comments of each new link, which FFmpeg hands on
// as a packet's metadata update), told to the app once each, and the
// station's name and genre for the getter.
//
// A title may come on any thread that reads the input, the open's included,
// which holds the session's locks: it is kept, and the download thread
// tells it after its next read, with no engine lock held (a listener may
// close the player).
//
// Locks: g_title_mutex guards the titles and the station, and is held for
// no call out.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/dict.h>
}

#include "player/player_internal.h"
#include "soundmill/soundmill.h"

void (*g_stream_title_hook)(const char *title) = nullptr;

namespace tonedeck {

namespace {

std::mutex g_title_mutex;
std::string g_pending;  // g_title_mutex: the title to tell next
bool g_has_pending = false;
// Whether a title waits: the download thread looks at every packet, and
// takes the lock only when one does. Atomic, no lock.
std::atomic<bool> g_title_waits{false};
std::string g_told;     // g_title_mutex: the last one told
bool g_has_told = false;
std::string g_station_name;   // g_title_mutex
std::string g_station_genre;  // g_title_mutex

void from_layer(const char *title) { note_title(title); }

}  // namespace

void install_title_listener() { sm_set_stream_title_listener(from_layer); }

void forget_titles() {
    std::lock_guard<std::mutex> lock(g_title_mutex);
    g_has_pending = false;
    g_title_waits.store(false);
    g_has_told = false;
    g_pending.clear();
    g_told.clear();
    g_station_name.clear();
    g_station_genre.clear();
}

void note_title(const char *title) {
    if (title == nullptr) return;
    std::lock_guard<std::mutex> lock(g_title_mutex);
    g_pending = title;
    g_has_pending = true;
    g_title_waits.store(true);
}

void note_metadata_update(const AVPacket *packet) {
    size_t size = 0;
    const uint8_t *data = av_packet_get_side_data(packet, AV_PKT_DATA_METADATA_UPDATE, &size);
    if (data == nullptr) return;
    AVDictionary *tags = nullptr;
    if (av_packet_unpack_dictionary(data, size, &tags) >= 0)
        if (const AVDictionaryEntry *t = av_dict_get(tags, "title", nullptr, 0); t != nullptr) note_title(t->value);
    av_dict_free(&tags);
}

void tell_titles() {
    if (!g_title_waits.load(std::memory_order_acquire)) return;
    std::string title;
    {
        std::lock_guard<std::mutex> lock(g_title_mutex);
        g_title_waits.store(false);
        if (!g_has_pending) return;
        g_has_pending = false;
        if (g_has_told && g_pending == g_told) return;
        g_told = g_pending;
        g_has_told = true;
        title = g_pending;
    }
    LOGI("stream title: %s", title.c_str());
    if (auto *hook = relaxed_load(g_stream_title_hook); hook != nullptr) hook(title.c_str());
}

void note_station(const char *name, const char *genre) {
    std::lock_guard<std::mutex> lock(g_title_mutex);
    g_station_name = name != nullptr ? name : "";
    g_station_genre = genre != nullptr ? genre : "";
}

}  // namespace tonedeck

extern "C" int get_station_info(char *name, int name_bytes, char *genre, int genre_bytes) {
    std::lock_guard<std::mutex> lock(tonedeck::g_title_mutex);
    if (tonedeck::g_station_name.empty() && tonedeck::g_station_genre.empty()) return 0;
    auto copy = [](const std::string &from, char *to, int bytes) {
        if (to == nullptr || bytes <= 0) return;
        const size_t n = std::min(from.size(), static_cast<size_t>(bytes - 1));
        std::memcpy(to, from.data(), n);
        to[n] = '\0';
    };
    copy(tonedeck::g_station_name, name, name_bytes);
    copy(tonedeck::g_station_genre, genre, genre_bytes);
    return 1;
}
