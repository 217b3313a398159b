// What a long listening session of internet radio costs: an endless stream,
// of which the library keeps a window (TONEDECK_BACK_BUFFER_S behind the
// cursor, TONEDECK_AHEAD_S ahead) and lets the rest go, so that neither the
// process's memory nor the store file may grow with the hours. A player
// left on plays a day of it; served faster than real time, the hours pass in
// minutes, and the samples show whether anything grows with them.
#include "radio.h"

#include <android/log.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/settings.h"
#include "http_server.h"
#include "player/player.h"
#include "queue/packet_queue.h"
#include "queue/queue_payloads.h"
#include "radio_stream.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMetaint = 16000;
constexpr int kPullBytes = 8192;
constexpr useconds_t kStarvedSleepUs = 10000;
constexpr int kRate = 44100;
constexpr int kMp3FrameSamples = 1152;
// The figures are taken against the process once this much has played: by
// then FFmpeg's code and tables, the decoder's buffers and the server's are
// all in, and what comes later is what the hours cost.
constexpr double kSettledS = 60;
// The rows the report shows are a few seconds apart; the peaks are looked
// for more often, since the store file is at its largest right before a
// slab leaves it, and that moment lasts until the next punch.
constexpr auto kRowEvery = std::chrono::seconds(1);
constexpr auto kPeekEvery = std::chrono::milliseconds(100);
// A title is told after the download thread's next read once its block (or
// its link's first page) is in: by the time a second more of the stream has
// played it must have been.
constexpr int64_t kToldMarginBytes = kMetaint;
constexpr double kToldMarginS = 1.0;
constexpr int kKeptWarnings = 5;

// Songs of lengths that share no rhythm, so that the title changes fall at
// every place of the metadata interval.
const std::vector<tdtest::RadioTrack> kSongs = {
    {"Alba", 37.0, 440}, {"Brisa", 53.0, 550}, {"Cumbre", 29.0, 660}, {"Delta", 41.0, 330}};

std::mutex g_told_mutex;
std::vector<std::string> g_told;  // g_told_mutex

void record_title(const char *title) {
    std::lock_guard<std::mutex> lock(g_told_mutex);
    g_told.emplace_back(title != nullptr ? title : "");
}

std::vector<std::string> titles_told() {
    std::lock_guard<std::mutex> lock(g_told_mutex);
    return g_told;
}

size_t titles_told_count() {
    std::lock_guard<std::mutex> lock(g_told_mutex);
    return g_told.size();
}

std::atomic<int> g_warnings{0};        // while the stream played
std::atomic<int> g_close_warnings{0};  // from the close on
std::atomic<bool> g_closing{false};
std::mutex g_warning_mutex;
std::vector<std::string> g_warning_lines;  // g_warning_mutex: the first few of each

// The library's warnings and errors: a session that logs them while it
// plays had something go wrong (a dropped connection, a decode error), and
// the report shows the first of them with the stream's time they came at.
// The close's own are apart, since every close logs some.
void watch_log(int prio, const char *, const char *text) {
    if (prio < ANDROID_LOG_WARN || text == nullptr) return;
    const bool closing = g_closing.load();
    if ((closing ? g_close_warnings : g_warnings).fetch_add(1) >= kKeptWarnings) return;
    char at[64];
    if (closing)
        std::snprintf(at, sizeof at, "at the close: ");
    else
        std::snprintf(at, sizeof at, "at %.1f s: ", get_current_position());
    std::string line = at + std::string(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::lock_guard<std::mutex> lock(g_warning_mutex);
    g_warning_lines.push_back(line);
}

long rss_anon_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
    return -1;
}

// The files this process holds open in DIR: the store file has no name
// there, so it is found by what its descriptor points at.
struct StoreUse {
    int64_t disk_bytes = 0;  // its blocks on the disk
    int64_t size_bytes = 0;  // its length, holes included: all ever written
    int files = 0;
};

StoreUse store_use(const std::string &dir) {
    StoreUse use;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return use;
    const std::string prefix = dir + "/";
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[512];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) != 0) continue;
        struct stat st {};
        if (stat(link.c_str(), &st) != 0) continue;
        use.disk_bytes += static_cast<int64_t>(st.st_blocks) * 512;
        use.size_bytes += static_cast<int64_t>(st.st_size);
        use.files++;
    }
    closedir(d);
    return use;
}

// Removes what was left in DIR, and DIR: how many names there were.
int remove_dir(const std::string &dir) {
    int left = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            left++;
            unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
    return left;
}

// A radio's live point moves on with its clock whoever listens: a
// connection taken up again after a drop begins where the station is now.
// The first response begins the clock at the stream's start.
struct LivePoint {
    std::mutex mutex;
    bool begun = false;
    Clock::time_point start;
    double bytes_per_s = 0;

    int64_t now() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!begun) {
            begun = true;
            start = Clock::now();
            return 0;
        }
        return static_cast<int64_t>(std::chrono::duration<double>(Clock::now() - start).count() * bytes_per_s);
    }
};

// The samples FFmpeg decodes of each link of an Ogg loop alone: where each
// song begins in the time the position counts. Decoded into a file in DIR,
// so that the PCM leaves nothing in this process's heap to weigh on the
// memory measured later. Empty when one cannot be decoded.
std::vector<int64_t> link_samples(const tdtest::RadioLoop &loop, const std::string &dir) {
    std::vector<int64_t> out;
    const std::string pcm = dir + "/link.s16";
    for (const tdtest::RadioLoop::Part &part : loop.parts()) {
        const std::vector<uint8_t> bytes = loop.bytes(part.offset, part.offset + part.bytes);
        const tdtest::CommandResult r = tdtest::run_command(
            {"ffmpeg", "-v", "error", "-nostdin", "-f", "ogg", "-i", "pipe:0", "-f", "s16le", "-ac", "2", "-ar",
             std::to_string(kRate), "-y", pcm},
            std::string(bytes.begin(), bytes.end()));
        struct stat st {};
        const bool decoded = r.exit_code == 0 && stat(pcm.c_str(), &st) == 0 && st.st_size > 0;
        unlink(pcm.c_str());
        if (!decoded) {
            std::fprintf(stderr, "radio: ffmpeg cannot decode the link \"%s\": %s\n", part.title.c_str(), r.err.c_str());
            return {};
        }
        out.push_back(static_cast<int64_t>(st.st_size / 4));
    }
    return out;
}

struct Row {
    double wall_s = 0, pos_s = 0;
    long anon_kb = 0;
    int64_t store_bytes = 0;
    size_t titles = 0;
};

void print_list(const char *key, const std::vector<Row> &rows, double (*field)(const Row &)) {
    std::printf("radio_%s=", key);
    for (size_t i = 0; i < rows.size(); i++) std::printf("%s%.3f", i == 0 ? "" : ",", field(rows[i]));
    std::printf("\n");
}

// What the titles told say against what the stream sent.
struct TitleFigures {
    size_t sent = 0;       // changes of title (MP3) or links (Ogg) sent
    long must = -1;        // of them, those played a second past: -1 when not known
    size_t in_order = 0;   // titles told that are the expected ones, from the first on
    size_t twice = 0;      // told right after the same title
};

TitleFigures judge(const std::vector<std::string> &told, const std::vector<std::string> &expected, long must) {
    TitleFigures f;
    f.sent = expected.size();
    f.must = must;
    while (f.in_order < told.size() && f.in_order < expected.size() && told[f.in_order] == expected[f.in_order])
        f.in_order++;
    for (size_t i = 1; i < told.size(); i++)
        if (told[i] == told[i - 1]) f.twice++;
    return f;
}

// MP3: the changes of the ICY titles, and those whose block lies a second
// before the audio played (the response's audio maps onto the loop's frames
// when it began at the stream's start, as the first does).
TitleFigures mp3_titles(const tdtest::RadioLoop &loop, const std::vector<tdtest::Request> &requests,
                        const std::vector<std::string> &told, double played_s) {
    std::vector<std::string> changes;
    long must = requests.size() == 1 && requests[0].body_offset == 0 ? 0 : -1;
    const std::vector<int64_t> &starts = loop.frame_starts();
    const auto frames = static_cast<int64_t>(played_s * kRate / kMp3FrameSamples);
    const auto per_loop = static_cast<int64_t>(starts.size());
    const int64_t played = per_loop == 0 ? 0
                                         : frames / per_loop * loop.loop_bytes() +
                                               starts[static_cast<size_t>(frames % per_loop)];
    for (const tdtest::Request &r : requests)
        for (const tdtest::IcyBlock &b : r.icy_blocks) {
            if (b.title.empty() || (!changes.empty() && changes.back() == b.title)) continue;
            changes.push_back(b.title);
            if (must >= 0 && b.audio_offset <= played - kToldMarginBytes) must++;
        }
    return judge(told, changes, must);
}

// Ogg: the links the server sent, each song's title in turn, and those that
// began a second before the position.
TitleFigures ogg_titles(const tdtest::RadioLoop &loop, const std::vector<int64_t> &samples,
                        const std::vector<tdtest::Request> &requests, const std::vector<std::string> &told,
                        double played_s) {
    const std::vector<tdtest::RadioLoop::Part> &parts = loop.parts();
    std::vector<std::string> links;
    for (const tdtest::Request &r : requests) {
        if (r.body_offset < 0) continue;
        const int64_t end = r.body_offset + r.audio_bytes;
        for (int64_t round = r.body_offset / loop.loop_bytes() * loop.loop_bytes(); round < end; round += loop.loop_bytes())
            for (const tdtest::RadioLoop::Part &p : parts)
                if (round + p.offset >= r.body_offset && round + p.offset < end) links.push_back(p.title);
    }
    long must = requests.size() == 1 && requests[0].body_offset == 0 && samples.size() == parts.size() ? 0 : -1;
    const auto played = static_cast<int64_t>((played_s - kToldMarginS) * kRate);
    for (int64_t at = 0; must >= 0 && at <= played;)
        for (size_t i = 0; i < samples.size() && at <= played; i++) {
            must++;
            at += samples[i];
        }
    return judge(told, links, std::min<long>(must, static_cast<long>(links.size())));
}

}  // namespace

int radio(const char *kind, double stream_s, double factor) {
    const bool mp3 = std::strcmp(kind, "mp3") == 0;
    if ((!mp3 && std::strcmp(kind, "ogg") != 0) || stream_s <= 0 || factor <= 0) {
        std::fprintf(stderr, "radio: mp3|ogg STREAM_S FACTOR\n");
        return 2;
    }
    char dir[] = "/tmp/tonedeck-bench-radio-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("radio: mkdtemp");
        return 1;
    }
    const std::string store_dir = dir;
    setenv("TONEDECK_STORE_DIR", dir, 1);

    const tdtest::RadioLoop loop = mp3 ? tdtest::RadioLoop::mp3(kSongs) : tdtest::RadioLoop::chained_ogg(kSongs);
    const std::vector<int64_t> samples = mp3 ? std::vector<int64_t>{} : link_samples(loop, store_dir);
    if (loop.loop_bytes() <= 0 || (!mp3 && samples.empty())) {
        std::fprintf(stderr, "radio: no %s loop to serve\n", kind);
        remove_dir(store_dir);
        return 1;
    }
    const double bytes_per_s = loop.bytes_per_second();
    const std::string path = mp3 ? "/live.mp3" : "/live.ogg";
    const std::string station = "Bench FM", genre = "Tones";
    tdtest::HttpServer server;
    auto live = std::make_shared<LivePoint>();
    live->bytes_per_s = bytes_per_s * factor;
    tdtest::StreamSource source;
    source.audio = loop.audio();
    source.live_offset = [live] { return live->now(); };
    if (mp3) {
        source.metaint = kMetaint;
        source.title = loop.titles();
    }
    source.name = station;
    source.genre = genre;
    server.serve_stream(path, source);
    tdtest::Fault pace;
    pace.trickle_bytes_per_sec = static_cast<int>(std::lround(bytes_per_s * factor));
    server.set_fault(path, pace);
    const std::string url = server.url(path);

    g_stream_title_hook = record_title;
    android_log_set_sink(watch_log);
    if (init_audioplayer() != 1) {
        std::fprintf(stderr, "radio: init_audioplayer failed\n");
        remove_dir(store_dir);
        return 1;
    }
    const long anon_before_kb = rss_anon_kb();
    const auto start = Clock::now();
    if (open_input(url.c_str(), 0) != OPEN_OK) {
        std::fprintf(stderr, "radio: open_input(%s) failed\n", url.c_str());
        close_audioplayer();
        remove_dir(store_dir);
        return 1;
    }
    char name[128] = {0}, named_genre[128] = {0};
    const bool named = get_station_info(name, sizeof name, named_genre, sizeof named_genre) == 1 &&
                       station == name && genre == named_genre;

    // As fast as it decodes: the server's pace is the stream's.
    std::vector<uint8_t> buf(kPullBytes);
    std::vector<Row> rows;
    Row settled;
    bool has_settled = false, failed = false;
    long anon_peak_kb = -1;  // after the first minute
    int64_t store_peak = 0;
    int files_most = 0;
    auto next_peek = Clock::now(), next_row = Clock::now();
    const double limit_s = 60 + 2 * stream_s / factor;
    double pos = 0;
    while ((pos = get_current_position()) < stream_s) {
        const int n = tonedeck::pull_pcm(kPullBytes, buf.data(), kPullBytes);
        if (n < 0) {
            std::fprintf(stderr, "radio: get_audio_buf = %d at %.1f s of stream\n", n, pos);
            failed = true;
            break;
        }
        if (n == 0) {
            if (is_download_over() == 1) {
                std::fprintf(stderr, "radio: the stream ended at %.1f s\n", pos);
                failed = true;
                break;
            }
            usleep(kStarvedSleepUs);
        }
        const auto now = Clock::now();
        const double wall_s = std::chrono::duration<double>(now - start).count();
        if (wall_s > limit_s) {
            std::fprintf(stderr, "radio: only %.1f s of stream in %.0f s\n", pos, wall_s);
            failed = true;
            break;
        }
        const bool settles = !has_settled && pos >= kSettledS;
        if (!settles && now < next_peek) continue;
        next_peek = now + kPeekEvery;
        const StoreUse use = store_use(store_dir);
        const Row row{wall_s, pos, rss_anon_kb(), use.disk_bytes, titles_told_count()};
        store_peak = std::max(store_peak, use.disk_bytes);
        files_most = std::max(files_most, use.files);
        if (settles) {
            settled = row;
            has_settled = true;
        }
        if (has_settled) anon_peak_kb = std::max(anon_peak_kb, row.anon_kb);
        if (now >= next_row || settles) {
            rows.push_back(row);
            next_row = now + kRowEvery;
        }
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    const long anon_end_kb = rss_anon_kb();
    const StoreUse end_use = store_use(store_dir);
    store_peak = std::max(store_peak, end_use.disk_bytes);
    rows.push_back({wall_s, pos, anon_end_kb, end_use.disk_bytes, titles_told_count()});
    pthread_mutex_lock(&g_queue_mutex);
    const int packets = packetqueue.nb_packet, cursor = packetqueue.current_no_packet;
    const int first_held = queue_first_held(&packetqueue);
    pthread_mutex_unlock(&g_queue_mutex);
    // The told titles before the server's record, so that each told is in it.
    const std::vector<std::string> told = titles_told();
    const std::vector<tdtest::Request> requests = server.requests_for(path);

    g_closing.store(true);
    const auto close_start = Clock::now();
    close_audioplayer();
    const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - close_start).count();
    g_stream_title_hook = nullptr;
    android_log_set_sink(nullptr);
    const StoreUse after_close = store_use(store_dir);
    const int names_left = remove_dir(store_dir);

    const TitleFigures titles =
        mp3 ? mp3_titles(loop, requests, told, pos) : ogg_titles(loop, samples, requests, told, pos);
    size_t blocks = 0;
    for (const tdtest::Request &r : requests) blocks += r.icy_blocks.size();
    const double packets_per_s = pos > 0 ? cursor / pos : 0;

    std::printf("radio_stream_s=%.3f\n", stream_s);
    std::printf("radio_factor=%.3f\n", factor);
    std::printf("radio_played_s=%.3f\n", pos);
    std::printf("radio_wall_s=%.3f\n", wall_s);
    std::printf("radio_bytes_per_s=%.0f\n", bytes_per_s);
    std::printf("radio_loop_s=%.3f\n", loop.seconds());
    std::printf("radio_songs=%zu\n", kSongs.size());
    std::printf("radio_back_s=%lld\n", static_cast<long long>(tonedeck::settings::back_buffer().count()));
    std::printf("radio_ahead_s=%lld\n", static_cast<long long>(tonedeck::settings::read_ahead().count()));
    std::printf("radio_anon_before_kb=%ld\n", anon_before_kb);
    std::printf("radio_settled_pos_s=%.3f\n", has_settled ? settled.pos_s : -1.0);
    std::printf("radio_settled_anon_kb=%ld\n", has_settled ? settled.anon_kb : -1L);
    std::printf("radio_anon_end_kb=%ld\n", anon_end_kb);
    std::printf("radio_anon_peak_kb=%ld\n", std::max(anon_peak_kb, anon_end_kb));
    std::printf("radio_store_peak_bytes=%lld\n", static_cast<long long>(store_peak));
    std::printf("radio_store_end_bytes=%lld\n", static_cast<long long>(end_use.disk_bytes));
    std::printf("radio_store_written_bytes=%lld\n", static_cast<long long>(end_use.size_bytes));
    std::printf("radio_store_files_most=%d\n", files_most);
    std::printf("radio_store_files_after_close=%d\n", after_close.files);
    std::printf("radio_store_names_left=%d\n", names_left);
    std::printf("radio_packets=%d\n", packets);
    std::printf("radio_packets_held=%d\n", packets - first_held);
    std::printf("radio_packets_per_s=%.3f\n", packets_per_s);
    std::printf("radio_requests=%zu\n", requests.size());
    std::printf("radio_icy_blocks=%zu\n", blocks);
    std::printf("radio_server_record_bytes=%zu\n", blocks * sizeof(tdtest::IcyBlock));
    std::printf("radio_titles_sent=%zu\n", titles.sent);
    std::printf("radio_titles_told=%zu\n", told.size());
    std::printf("radio_titles_must=%ld\n", titles.must);
    std::printf("radio_titles_in_order=%zu\n", titles.in_order);
    std::printf("radio_titles_twice=%zu\n", titles.twice);
    std::printf("radio_station_named=%d\n", named ? 1 : 0);
    std::printf("radio_close_ms=%.3f\n", close_ms);
    std::printf("radio_warnings=%d\n", g_warnings.load());
    std::printf("radio_close_warnings=%d\n", g_close_warnings.load());
    {
        std::lock_guard<std::mutex> lock(g_warning_mutex);
        for (size_t i = 0; i < g_warning_lines.size(); i++)
            std::printf("radio_warning_%zu=%s\n", i + 1, g_warning_lines[i].c_str());
    }
    print_list("row_wall_s", rows, [](const Row &r) { return r.wall_s; });
    print_list("row_pos_s", rows, [](const Row &r) { return r.pos_s; });
    print_list("row_anon_kb", rows, [](const Row &r) { return static_cast<double>(r.anon_kb); });
    print_list("row_store_bytes", rows, [](const Row &r) { return static_cast<double>(r.store_bytes); });
    print_list("row_titles", rows, [](const Row &r) { return static_cast<double>(r.titles); });
    return failed || !has_settled ? 1 : 0;
}
