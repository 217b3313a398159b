// One measured run of the engine in a process of its own, driven through its
// C functions as the bridge drives it, without Java. The report program
// starts one such process per run so that every run begins from the same
// memory and no run pays for another's leftovers.
//
//   tonedeck_bench_child play FILE
//       init, open, pull 16-bit PCM to the end as fast as it comes, close.
//   tonedeck_bench_child play-one-core FILE
//       the same with the process, both threads, kept on one CPU.
//   tonedeck_bench_child prefetch FILE [SEEKS]
//       init, open, wait until the whole input is in memory (memory figures),
//       pull the whole track from the full queue, then time SEEKS seeks
//       (default 1000) on it, each followed by the pull that decodes its
//       pre-roll and gives the first PCM, close.
//   tonedeck_bench_child prefetch-only FILE
//       init, open, wait until the whole input is in, close: the prefetch
//       alone, for the extra runs that steady its comparison with ffmpeg.
//   tonedeck_bench_child track-change FILE_A FILE_B COUNT
//       plays FILE_A, then changes tracks COUNT times, between A and B in
//       turn: close, init, open, pull until the first PCM. Pairs of changes
//       alternate between a close while the download thread still reads
//       (a skip) and one after the whole track is in (the end of a track).
//   tonedeck_bench_child stall FILE BYTES_PER_S STALL_MS STALL_AT_BYTES SPEED
//       serves FILE from an HTTP server on 127.0.0.1 at BYTES_PER_S, pausing
//       STALL_MS once STALL_AT_BYTES of the body are out, and plays it as a
//       real-time player does (SPEED times real time): 8192-byte pulls paced
//       to the audio they deliver, a retry after 10 ms when one returns 0.
//       Times every pull.
//   tonedeck_bench_child payloads FILE local|online
//       init, open (online: FILE served by an HTTP server on 127.0.0.1 as
//       the service's, with auto download to a cache file in a temporary
//       directory), wait until the whole input is in, then pull to the end as
//       fast as it comes: the anonymous memory the track added once
//       prefetched and at its peak while it played (sampled every 2 ms), the
//       index's bytes and where the payloads went.
//   tonedeck_bench_child moved-seek FILE FACTOR DELAY_MS AT save|nosave [BURST_MS]
//       a seek past the download frontier of FILE served over HTTP (see
//       moved_seek below).
//   tonedeck_bench_child moved-landing FILE REF.s16 FACTOR DELAY_MS AT
//       where such a seek lands against REF, the ffmpeg command's decode,
//       and what the position says of it.
//   tonedeck_bench_child net-change FILE COUNT DELAY_MS [SEEKS [AT [PREPARED]]]
//       FILE served over http and https behind a relay that holds every
//       chunk DELAY_MS each way, COUNT track changes on each, PREPARED
//       (default COUNT) to a track prepared ahead, then SEEKS seeks past
//       the download frontier to AT of the track (default 0.75)
//       (net_change.h).
//   tonedeck_bench_child radio mp3|ogg STREAM_S FACTOR
//       an endless radio stream served at FACTOR times real time and pulled
//       until STREAM_S seconds of it have played, its memory, store file
//       and titles sampled on the way, then the close timed (radio.h).
//   tonedeck_bench_child probe FILE
//       FFmpeg alone: open and probe the file, as ffprobe does after its
//       start-up.
//   tonedeck_bench_child noop
//       nothing: the start-up cost of this program.
//
// Prints key=value lines on stdout; the report reads them. Exit status 0 on
// success, 1 when the engine refused the input or produced nothing.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <memory>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "http_server.h"
#include "net_change.h"
#include "player/player.h"
#include "player/player_internal.h"
#include "queue/packet_store.h"
#include "radio.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in kB (VmRSS, VmHWM), -1 when missing.
long status_kb(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
    return -1;
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto tv = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Context switches of the calling thread, voluntary or not.
long thread_switches() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

int open_or_report(const char *path) {
    if (init_audioplayer() != 1) {
        std::fprintf(stderr, "init_audioplayer failed\n");
        return -1;
    }
    int ret = open_input(path, 0);
    if (ret != OPEN_OK) {
        std::fprintf(stderr, "open_input(%s) = %d\n", path, ret);
        close_audioplayer();
        return -1;
    }
    return 0;
}

// As the player command pulls: its whole 8192-byte array per call, and a
// 10 ms pause when decoding has caught up with the download thread.
constexpr int kBufferBytes = 8192;
constexpr int kStarvedSleepUs = 10000;

struct Pulled {
    int64_t pcm_bytes = 0;
    double first_pcm_s = -1;  // from `start`
    long calls = 0;
    long starved_calls = 0;
    bool failed = false;
};

// Pulls PCM until two calls in a row return 0 after the download is over.
Pulled pull_to_end(Clock::time_point start) {
    Pulled p;
    std::vector<uint8_t> buf(kBufferBytes);
    int zeros = 0;
    while (zeros < 2) {
        int n = tonedeck::pull_pcm(kBufferBytes, buf.data(), kBufferBytes);
        p.calls++;
        if (n < 0) {
            std::fprintf(stderr, "get_audio_buf = %d\n", n);
            p.failed = true;
            break;
        }
        if (n > 0) {
            if (p.first_pcm_s < 0) p.first_pcm_s = seconds_since(start);
            p.pcm_bytes += n;
            zeros = 0;
        } else if (is_download_over() == 1) {
            zeros++;
        } else {
            p.starved_calls++;
            usleep(kStarvedSleepUs);
        }
    }
    return p;
}

double audio_seconds(int64_t pcm_bytes) {
    const int rate = get_samplerate();
    const int channels = get_channel();
    if (rate <= 0 || channels <= 0) return 0;
    return static_cast<double>(pcm_bytes) / (2.0 * channels * rate);
}

int play(const char *path, bool one_core) {
    if (one_core) {
        // Both threads on the CPU this process started on.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::perror("sched_setaffinity");
            return 1;
        }
    }
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    if (open_or_report(path) != 0) return 1;
    const double open_s = seconds_since(start);

    const Pulled p = pull_to_end(start);
    const double audio_s = audio_seconds(p.pcm_bytes);
    const int64_t duration_us = get_duration();
    const double decode_end_s = seconds_since(start);
    close_audioplayer();
    const double wall_s = seconds_since(start);
    const double cpu_s = cpu_seconds() - cpu_start;

    std::printf("pcm_bytes=%lld\n", static_cast<long long>(p.pcm_bytes));
    std::printf("audio_s=%.6f\n", audio_s);
    std::printf("duration_s=%.6f\n", static_cast<double>(duration_us) / 1e6);
    std::printf("open_ms=%.3f\n", open_s * 1e3);
    std::printf("first_pcm_ms=%.3f\n", p.first_pcm_s * 1e3);
    std::printf("decode_end_s=%.6f\n", decode_end_s);
    std::printf("wall_s=%.6f\n", wall_s);
    std::printf("cpu_self_s=%.6f\n", cpu_s);
    std::printf("calls=%ld\n", p.calls);
    std::printf("starved_calls=%ld\n", p.starved_calls);
    return !p.failed && p.pcm_bytes > 0 && p.first_pcm_s >= 0 ? 0 : 1;
}

// The seeks of a prefetch run: the lookup alone, the pre-roll it sets, and
// the first pull after it.
struct SeekFigures {
    std::vector<double> seek_us, far_us, first_pcm_us, preroll_packets;
    int slow_seeks = 0;           // 1 ms or more
    int slow_seeks_switched = 0;  // of those, the thread was switched out meanwhile

    static void print_spread(const char *name, std::vector<double> v) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        std::printf("%s_median=%.3f\n", name, v[v.size() / 2]);
        std::printf("%s_p99=%.3f\n", name, v[v.size() * 99 / 100]);
        std::printf("%s_worst=%.3f\n", name, v.back());
    }

    void print() const {
        if (seek_us.empty()) return;
        std::vector<double> all = seek_us;
        all.insert(all.end(), far_us.begin(), far_us.end());
        print_spread("seek_us", all);
        print_spread("seek_far_us", far_us);
        print_spread("first_pcm_us", first_pcm_us);
        print_spread("preroll_packets", preroll_packets);
        std::printf("seeks=%zu\n", all.size());
        std::printf("slow_seeks=%d\n", slow_seeks);
        std::printf("slow_seeks_switched=%d\n", slow_seeks_switched);
    }
};

// Packets a seek made the decoder take before the one that holds its target.
double preroll_of_last_seek() {
    pthread_mutex_lock(&g_queue_mutex);
    const int packets = tonedeck::track().landing.target_packet - tonedeck::track().landing.first_packet;
    pthread_mutex_unlock(&g_queue_mutex);
    return packets;
}

// Positions spread over the whole track in a fixed pseudo-random order, each
// seek timed alone and then with the first pull after it; then the farthest
// target on its own.
SeekFigures time_seeks(int seeks, int64_t duration_us) {
    SeekFigures f;
    if (seeks <= 0 || duration_us <= 0) return f;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int64_t> pos(0, duration_us);
    std::vector<uint8_t> buf(kBufferBytes);
    auto timed_seek = [&](int64_t p, std::vector<double> &into) {
        const long switches_before = thread_switches();
        const auto t0 = Clock::now();
        seek_to_us(p);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        into.push_back(us);
        if (us >= 1000.0) {
            f.slow_seeks++;
            if (thread_switches() != switches_before) f.slow_seeks_switched++;
        }
    };
    for (int i = 0; i < seeks; i++) {
        timed_seek(pos(rng), f.seek_us);
        f.preroll_packets.push_back(preroll_of_last_seek());
        const auto t0 = Clock::now();
        tonedeck::pull_pcm(kBufferBytes, buf.data(), kBufferBytes);
        f.first_pcm_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    for (int i = 0; i < 20; i++) timed_seek(duration_us, f.far_us);
    return f;
}

// Opens PATH and waits until the whole input is in the queue (polling every
// 200 us, at most 10 minutes from START); false, with the player closed and
// the reason on stderr, when it is not.
bool open_prefetched(const char *path, Clock::time_point start) {
    if (const int ret = open_input(path, 0); ret != OPEN_OK) {
        std::fprintf(stderr, "open_input(%s) = %d\n", path, ret);
        close_audioplayer();
        return false;
    }
    while (is_download_over() != 1) {
        if (seconds_since(start) > 600) {
            std::fprintf(stderr, "prefetch did not finish in 10 minutes\n");
            close_audioplayer();
            return false;
        }
        usleep(200);
    }
    return true;
}

int prefetch(const char *path, int seeks) {
    if (init_audioplayer() != 1) {
        std::fprintf(stderr, "init_audioplayer failed\n");
        return 1;
    }
    const long rss_before_kb = status_kb("VmRSS");
    const long anon_before_kb = status_kb("RssAnon");
    const auto start = Clock::now();
    if (!open_prefetched(path, start)) return 1;
    const double prefetch_s = seconds_since(start);
    // Start-up, open and the download thread: all this process has done.
    const double prefetch_cpu_s = cpu_seconds();
    const long hwm_kb = status_kb("VmHWM");
    const long rss_after_kb = status_kb("VmRSS");
    const long anon_after_kb = status_kb("RssAnon");

    pthread_mutex_lock(&g_queue_mutex);
    const int packets = packetqueue.nb_packet;
    const int payload_bytes = packetqueue.size;
    pthread_mutex_unlock(&g_queue_mutex);
    const int64_t duration_us = get_duration();

    // The whole track decoded from the full queue: what playing costs when
    // decoding never waits for the download thread.
    const double decode_cpu_start = cpu_seconds();
    const Pulled p = pull_to_end(Clock::now());
    const double decode_cpu_s = cpu_seconds() - decode_cpu_start;
    const double audio_s = audio_seconds(p.pcm_bytes);
    const double seek_cpu_start = cpu_seconds();

    const SeekFigures seeks_made = time_seeks(seeks, duration_us);
    const double seek_cpu_s = cpu_seconds() - seek_cpu_start;
    close_audioplayer();

    std::printf("rss_before_kb=%ld\n", rss_before_kb);
    std::printf("hwm_kb=%ld\n", hwm_kb);
    std::printf("rss_after_kb=%ld\n", rss_after_kb);
    std::printf("anon_before_kb=%ld\n", anon_before_kb);
    std::printf("anon_after_kb=%ld\n", anon_after_kb);
    std::printf("prefetch_s=%.6f\n", prefetch_s);
    std::printf("duration_s=%.6f\n", static_cast<double>(duration_us) / 1e6);
    std::printf("packets=%d\n", packets);
    std::printf("payload_bytes=%d\n", payload_bytes);
    std::printf("prefetch_cpu_s=%.6f\n", prefetch_cpu_s);
    std::printf("decode_cpu_s=%.6f\n", decode_cpu_s);
    std::printf("decoded_audio_s=%.6f\n", audio_s);
    std::printf("seek_cpu_s=%.6f\n", seek_cpu_s);
    seeks_made.print();
    return packets > 0 && !p.failed && p.pcm_bytes > 0 ? 0 : 1;
}

// Pulls until the first PCM of the input just opened, retrying after 10 ms
// when nothing is there yet, as a player does. false when the input gave
// none.
bool pull_first_pcm() {
    std::vector<uint8_t> buf(kBufferBytes);
    for (;;) {
        int n = tonedeck::pull_pcm(kBufferBytes, buf.data(), kBufferBytes);
        if (n > 0) return true;
        if (n < 0 || is_download_over() == 1) {
            std::fprintf(stderr, "no PCM after open (%d)\n", n);
            return false;
        }
        usleep(kStarvedSleepUs);
    }
}

// The times of one kind of change, in ms, printed as comma-separated lists.
struct Changes {
    std::vector<double> total, close, open, first_pull;
    std::vector<double> closed_b;  // 1 when the change closed FILE_B, 0 for FILE_A
    int download_running = 0;  // changes whose close found the download thread still reading
};

void print_list(const char *key, const std::vector<double> &v) {
    std::printf("%s=", key);
    for (size_t i = 0; i < v.size(); i++) std::printf("%s%.3f", i == 0 ? "" : ",", v[i]);
    std::printf("\n");
}

int track_change(const char *a, const char *b, int count) {
    // The first open of a process touches FFmpeg's code and tables; a player
    // has done that long before its first change.
    if (open_or_report(a) != 0 || !pull_first_pcm()) return 1;
    const char *tracks[2] = {a, b};
    int playing = 0;
    Changes kinds[2];  // 0: a skip, 1: at the end of a track
    constexpr int kPullsBeforeSkip = 10;
    std::vector<uint8_t> buf(kBufferBytes);
    for (int i = 0; i < count; i++) {
        const int kind = (i / 2) % 2;
        if (kind == 0) {
            for (int k = 0; k < kPullsBeforeSkip; k++)
                tonedeck::pull_pcm(kBufferBytes, buf.data(), kBufferBytes);
        } else {
            const auto since = Clock::now();
            while (is_download_over() != 1) {
                if (seconds_since(since) > 600) {
                    std::fprintf(stderr, "prefetch did not finish in 10 minutes\n");
                    return 1;
                }
                usleep(1000);
            }
        }
        Changes &c = kinds[kind];
        if (is_download_over() != 1) c.download_running++;
        const auto t0 = Clock::now();
        close_audioplayer();
        const auto t1 = Clock::now();
        playing = 1 - playing;
        if (open_or_report(tracks[playing]) != 0) return 1;
        const auto t2 = Clock::now();
        if (!pull_first_pcm()) return 1;
        const auto t3 = Clock::now();
        auto ms = [](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double, std::milli>(to - from).count();
        };
        c.total.push_back(ms(t0, t3));
        c.close.push_back(ms(t0, t1));
        c.open.push_back(ms(t1, t2));
        c.first_pull.push_back(ms(t2, t3));
        c.closed_b.push_back(playing == 0 ? 1 : 0);
    }
    close_audioplayer();
    const char *names[2] = {"skip", "end"};
    for (int k = 0; k < 2; k++) {
        const std::string n = names[k];
        print_list(("change_" + n + "_total_ms").c_str(), kinds[k].total);
        print_list(("change_" + n + "_close_ms").c_str(), kinds[k].close);
        print_list(("change_" + n + "_open_ms").c_str(), kinds[k].open);
        print_list(("change_" + n + "_first_pull_ms").c_str(), kinds[k].first_pull);
        print_list(("change_" + n + "_closed_b").c_str(), kinds[k].closed_b);
        std::printf("change_%s_download_running=%d\n", names[k], kinds[k].download_running);
    }
    return 0;
}

// Watches the queue from a thread of its own and keeps the longest time in
// which it did not grow before the download was over: the stall as the
// engine saw it.
class GrowthWatch {
public:
    explicit GrowthWatch(Clock::time_point start) : start_(start), thread_([this] { watch(); }) {}
    ~GrowthWatch() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Seconds from `start`; valid after stop().
    double gap_begin_s() const { return gap_begin_s_; }
    double gap_end_s() const { return gap_end_s_; }

private:
    void watch() {
        int last_packets = -1;
        double last_growth_s = 0;
        while (!stop_.load()) {
            pthread_mutex_lock(&g_queue_mutex);
            const int packets = packetqueue.nb_packet;
            const bool over = g_download_finished != 0;
            pthread_mutex_unlock(&g_queue_mutex);
            const double now_s = seconds_since(start_);
            if (packets != last_packets) {
                if (last_packets >= 0 && now_s - last_growth_s > gap_end_s_ - gap_begin_s_) {
                    gap_begin_s_ = last_growth_s;
                    gap_end_s_ = now_s;
                }
                last_packets = packets;
                last_growth_s = now_s;
            }
            if (over) return;
            usleep(1000);
        }
    }

    const Clock::time_point start_;
    std::atomic<bool> stop_{false};
    double gap_begin_s_ = 0, gap_end_s_ = 0;
    std::thread thread_;
};

struct TimedPull {
    double at_s;  // from the open
    double ms;
    int bytes;
};

int stall(const char *path, int bytes_per_s, int stall_ms, int64_t stall_at_bytes, double speed) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes_per_s <= 0 || speed <= 0) {
        std::fprintf(stderr, "stall: nothing to serve from %s\n", path);
        return 1;
    }
    // The server names the body's type after its extension.
    const char *dot = std::strrchr(path, '.');
    const std::string name = std::string("/track") + (dot != nullptr ? dot : ".mp3");
    tdtest::HttpServer server;
    server.serve(name, std::move(bytes));
    tdtest::Fault fault;
    fault.stall_ms = stall_ms;
    fault.stall_after_bytes = stall_at_bytes;
    fault.trickle_bytes_per_sec = bytes_per_s;
    server.set_fault(name, fault);

    const auto start = Clock::now();
    if (open_or_report(server.url(name).c_str()) != 0) return 1;
    const double open_ms = seconds_since(start) * 1e3;
    const double bytes_per_audio_s = 2.0 * get_channel() * get_samplerate();
    GrowthWatch watch(start);

    std::vector<TimedPull> pulls;
    std::vector<uint8_t> buf(kBufferBytes);
    int64_t pcm_bytes = 0;
    auto due = Clock::now();
    int zeros_at_end = 0;
    bool failed = false;
    const double limit_s = 120 + 3 * static_cast<double>(get_duration()) / 1e6 / speed;
    while (zeros_at_end < 2 && !failed) {
        std::this_thread::sleep_until(due);
        const auto t0 = Clock::now();
        const int n = tonedeck::pull_pcm(kBufferBytes, buf.data(), kBufferBytes);
        const auto t1 = Clock::now();
        pulls.push_back({std::chrono::duration<double>(t0 - start).count(),
                         std::chrono::duration<double, std::milli>(t1 - t0).count(), n});
        if (n < 0 || seconds_since(start) > limit_s) {
            std::fprintf(stderr, "stall: get_audio_buf = %d after %.1f s\n", n, seconds_since(start));
            failed = true;
        } else if (n > 0) {
            // The audio it delivered plays from now, or from when the last
            // buffer ends if that is later.
            pcm_bytes += n;
            zeros_at_end = 0;
            due = std::max(due, t0) + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(n / bytes_per_audio_s / speed));
        } else if (is_download_over() == 1) {
            zeros_at_end++;
        } else {
            due = t1 + std::chrono::microseconds(kStarvedSleepUs);
        }
    }
    watch.stop();
    const double duration_s = static_cast<double>(get_duration()) / 1e6;
    close_audioplayer();

    // The first pull waits for the first packets by design; the others
    // should return at once, the ones in the stall above all.
    double longest_ms = 0, longest_in_stall_ms = 0;
    int zeros = 0, zeros_in_stall = 0, in_stall = 0;
    for (size_t i = 1; i < pulls.size(); i++) {
        const TimedPull &p = pulls[i];
        const bool during = p.at_s >= watch.gap_begin_s() && p.at_s <= watch.gap_end_s();
        longest_ms = std::max(longest_ms, p.ms);
        if (p.bytes == 0 && pulls.size() - i > 2) zeros++;  // not the two that end the track
        if (!during) continue;
        in_stall++;
        longest_in_stall_ms = std::max(longest_in_stall_ms, p.ms);
        if (p.bytes == 0) zeros_in_stall++;
    }
    std::printf("open_ms=%.3f\n", open_ms);
    std::printf("first_pull_ms=%.3f\n", pulls.empty() ? -1.0 : pulls[0].ms);
    std::printf("pulls=%zu\n", pulls.size());
    std::printf("longest_pull_ms=%.3f\n", longest_ms);
    std::printf("zero_pulls=%d\n", zeros);
    std::printf("stall_seen_s=%.3f\n", watch.gap_end_s() - watch.gap_begin_s());
    std::printf("stall_begin_s=%.3f\n", watch.gap_begin_s());
    std::printf("pulls_in_stall=%d\n", in_stall);
    std::printf("zero_pulls_in_stall=%d\n", zeros_in_stall);
    std::printf("longest_pull_in_stall_ms=%.3f\n", longest_in_stall_ms);
    std::printf("audio_s=%.6f\n", pcm_bytes / bytes_per_audio_s);
    std::printf("duration_s=%.6f\n", duration_s);
    std::printf("wall_s=%.3f\n", seconds_since(start));
    return failed || pcm_bytes == 0 ? 1 : 0;
}

// The largest RssAnon seen from a thread of its own, every 2 ms.
class AnonPeak {
public:
    AnonPeak() : thread_([this] {
        while (!stop_.load()) {
            peak_kb_.store(std::max(peak_kb_.load(), status_kb("RssAnon")));
            usleep(2000);
        }
    }) {}
    ~AnonPeak() { stop(); }
    long stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return peak_kb_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_kb_{0};
    std::thread thread_;
};

// A store directory that takes no file: a 1 MiB tmpfs, in a mount namespace
// of this process's own, full once the track's kept bytes have filled it.
bool full_store_directory(char *dir) {
    if (mkdtemp(dir) == nullptr) return false;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0) {
        std::fprintf(stderr, "payloads: cannot mount a tmpfs on %s: %s\n", dir, std::strerror(errno));
        return false;
    }
    setenv("TONEDECK_STORE_DIR", dir, 1);
    return true;
}

// MODE: "local" (the file by its path), "online" (served, auto download to a
// cache file), or "online-full" (served, no cache file, a full store
// directory: the payloads in memory within their bound, the download held
// back by playback, so the track is pulled as it comes).
int payloads(const char *path, const std::string &mode) {
    const bool online = mode != "local";
    const bool full = mode == "online-full";
    std::string input = path;
    std::unique_ptr<tdtest::HttpServer> server;
    char cache_dir[] = "/tmp/tonedeck-bench-cache-XXXXXX";
    char store_dir[] = "/tmp/tonedeck-bench-store-XXXXXX";
    std::string cache;
    if (full && !full_store_directory(store_dir)) return 1;
    if (online) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty() || mkdtemp(cache_dir) == nullptr) {
            std::fprintf(stderr, "payloads: nothing to serve from %s\n", path);
            return 1;
        }
        setenv("TONEDECK_SERVICE_DOMAIN", "127.0.0.1", 1);
        const char *dot = std::strrchr(path, '.');
        const std::string name = std::string("/track") + (dot != nullptr ? dot : ".mp3");
        server = std::make_unique<tdtest::HttpServer>();
        server->serve(name, std::move(bytes));
        input = server->url(name);
        cache = std::string(cache_dir) + "/track";
    }
    if (init_audioplayer() != 1) return 1;
    if (online && !full) set_auto_download_cache_path(cache.c_str(), static_cast<int>(cache.size()));
    const long anon_before_kb = status_kb("RssAnon");
    const auto start = Clock::now();
    if (open_input(input.c_str(), full ? 0 : 1) != OPEN_OK) {
        std::fprintf(stderr, "open_input(%s) failed\n", input.c_str());
        close_audioplayer();
        return 1;
    }
    AnonPeak peak;
    while (!full && is_download_over() != 1 && seconds_since(start) < 600) usleep(500);
    double prefetch_s = seconds_since(start);
    long anon_prefetched_kb = status_kb("RssAnon");
    const Pulled p = pull_to_end(Clock::now());
    if (full) {
        // The download ended with the track's last payloads: what is held then.
        prefetch_s = seconds_since(start);
        anon_prefetched_kb = status_kb("RssAnon");
    }
    const long anon_peak_kb = std::max(peak.stop(), anon_prefetched_kb);
    const int packets = tonedeck::store().hold().count();
    const size_t index_bytes = tonedeck::store().index_bytes();
    const tonedeck::payload::Payloads::Counts counts = tonedeck::store().payload_counts();
    const double audio_s = audio_seconds(p.pcm_bytes);
    const double duration_s = static_cast<double>(get_duration()) / 1e6;
    close_audioplayer();
    if (online) {
        unlink(cache.c_str());
        rmdir(cache_dir);
    }
    std::printf("anon_before_kb=%ld\n", anon_before_kb);
    std::printf("anon_prefetched_kb=%ld\n", anon_prefetched_kb);
    std::printf("anon_peak_kb=%ld\n", anon_peak_kb);
    std::printf("prefetch_s=%.6f\n", prefetch_s);
    std::printf("packets=%d\n", packets);
    std::printf("index_bytes=%zu\n", index_bytes);
    std::printf("origin_bytes=%llu\n", static_cast<unsigned long long>(counts.origin_bytes));
    std::printf("store_bytes=%llu\n", static_cast<unsigned long long>(counts.store_bytes));
    std::printf("memory_bytes=%llu\n", static_cast<unsigned long long>(counts.memory_bytes));
    std::printf("audio_s=%.6f\n", audio_s);
    std::printf("duration_s=%.6f\n", duration_s);
    return !p.failed && packets > 0 && std::fabs(audio_s - duration_s) <= 0.1 + duration_s * 0.001 ? 0 : 1;
}

std::string fmt_seconds(int64_t us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(us) / 1e6);
    return text;
}

// The wall time of a command, in ms; -1 when it failed.
double wall_ms_of(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return seconds_since(start) * 1e3;
}

// A track served from an HTTP server on 127.0.0.1 as the service's, paced
// from its first request on at FACTOR times its own byte rate (in bursts of
// BURST_MS, or evenly for 0) with DELAY_MS before each response's first
// byte.
struct ServedTrack {
    tdtest::HttpServer server;
    std::string name, url;
    int64_t file_bytes = 0;
    double duration_s = 0;
    int delay_ms = 0;

    bool serve(const char *path, double factor, int burst_ms, int delay) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) return false;
        file_bytes = static_cast<int64_t>(bytes.size());
        delay_ms = delay;
        setenv("TONEDECK_SERVICE_DOMAIN", "127.0.0.1", 1);
        const char *dot = std::strrchr(path, '.');
        name = std::string("/track") + (dot != nullptr ? dot : ".mp3");
        server.serve(name, std::move(bytes));
        url = server.url(name);
        AVFormatContext *probe = nullptr;
        if (avformat_open_input(&probe, path, nullptr, nullptr) == 0) {
            if (probe->duration <= 0) avformat_find_stream_info(probe, nullptr);
            duration_s = probe->duration > 0 ? static_cast<double>(probe->duration) / 1e6 : 0;
            avformat_close_input(&probe);
        }
        if (duration_s <= 0) return false;
        tdtest::Fault pace;
        pace.stall_ms = delay_ms;
        pace.trickle_bytes_per_sec = static_cast<int>(static_cast<double>(file_bytes) / duration_s * factor);
        pace.trickle_burst_ms = burst_ms;
        server.set_fault(name, pace);
        return true;
    }
};

// Pulls from SEEK_START until the first PCM (at most 60 s): its time in ms
// from SEEK_START, or -1; the PCM in FIRST.
double pull_until_pcm(Clock::time_point seek_start, std::vector<uint8_t> *first) {
    first->resize(kBufferBytes);
    while (seconds_since(seek_start) < 60) {
        const int n = tonedeck::pull_pcm(kBufferBytes, first->data(), kBufferBytes);
        if (n < 0) break;
        if (n > 0) {
            first->resize(static_cast<size_t>(n));
            return seconds_since(seek_start) * 1e3;
        }
        usleep(200);
    }
    first->clear();
    return -1;
}

// A seek past the download frontier of a track served at FACTOR times its
// own byte rate with DELAY_MS before each response's first byte: the time
// from seek_to_us to the first PCM at the target, then the track played to
// its end (the gap filled) and the body bytes the server sent beyond the
// file's size; with SAVE, as an auto download with a cache file. Beside
// it, `ffmpeg -ss T -i URL -t 1 -f null -` against the same server.
// TONEDECK_BENCH_REQUESTS set: each request the server had, with its range.
// With libsoundmill's test hooks, also the bytes the library's readers took
// beyond the file's size: what it read twice, where the server's count also
// has what was in flight on the connections it closed. BURST_MS > 0: the
// server sends in bursts of that period, and the run ends at the first PCM.
extern "C" int64_t sm_test_bytes_received(void) __attribute__((weak));
int moved_seek(const char *path, double factor, int delay_ms, double at, bool save, int burst_ms) {
    char cache_dir[] = "/tmp/tonedeck-bench-XXXXXX";
    ServedTrack t;
    if (!t.serve(path, factor, burst_ms, delay_ms) || mkdtemp(cache_dir) == nullptr) {
        std::fprintf(stderr, "moved-seek: nothing to serve from %s\n", path);
        return 1;
    }
    const std::string cache = std::string(cache_dir) + "/track";
    const int64_t sent_before = t.server.body_bytes_sent();

    if (init_audioplayer() != 1) return 1;
    if (save) set_auto_download_cache_path(cache.c_str(), static_cast<int>(cache.size()));
    if (open_input(t.url.c_str(), save ? 1 : 0) != OPEN_OK) {
        close_audioplayer();
        return 1;
    }
    std::vector<uint8_t> buf(kBufferBytes);
    (void)tonedeck::pull_pcm(kBufferBytes, buf.data(), kBufferBytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto target_us = static_cast<int64_t>(t.duration_s * at * 1e6);
    const auto seek_start = Clock::now();
    seek_to_us(target_us);
    const double seek_call_ms = seconds_since(seek_start) * 1e3;
    const double first_pcm_ms = pull_until_pcm(seek_start, &buf);
    std::printf("seek_call_ms=%.3f\n", seek_call_ms);
    std::printf("first_pcm_ms=%.3f\n", first_pcm_ms);
    if (burst_ms > 0) {
        close_audioplayer();
        rmdir(cache_dir);
        return first_pcm_ms >= 0 ? 0 : 1;
    }
    // The rest as fast as it comes, until the download is whole: new
    // requests are no longer paced (the moved download's response is).
    tdtest::Fault unpaced;
    unpaced.stall_ms = delay_ms;
    t.server.set_fault(t.name, unpaced);
    const auto fill_start = Clock::now();
    buf.resize(kBufferBytes);
    while (is_download_over() != 1 && seconds_since(fill_start) < 3 * t.duration_s / factor + 60) {
        if (tonedeck::pull_pcm(kBufferBytes, buf.data(), kBufferBytes) <= 0) usleep(1000);
    }
    const bool whole = is_download_over() == 1;
    const int64_t received = sm_test_bytes_received != nullptr ? sm_test_bytes_received() : -1;
    close_audioplayer();
    const int64_t sent = t.server.body_bytes_sent() - sent_before;
    unlink(cache.c_str());
    rmdir(cache_dir);

    if (std::getenv("TONEDECK_BENCH_REQUESTS") != nullptr)
        for (const tdtest::Request &r : t.server.requests_for(t.name))
            std::printf("request %s range=%s port=%d\n", r.method.c_str(), r.range.c_str(), r.remote_port);
    const double ffmpeg_ms = wall_ms_of({"ffmpeg", "-v", "error", "-nostdin", "-ss", fmt_seconds(target_us), "-i",
                                         t.url, "-t", "1", "-f", "null", "-"});
    const double ffmpeg_start_ms = wall_ms_of({"ffmpeg", "-hide_banner", "-version"});
    std::printf("sent_bytes=%lld\n", static_cast<long long>(sent));
    std::printf("file_bytes=%lld\n", static_cast<long long>(t.file_bytes));
    std::printf("twice_bytes=%lld\n", static_cast<long long>(sent - t.file_bytes));
    if (received >= 0) std::printf("read_twice_bytes=%lld\n", static_cast<long long>(received - t.file_bytes));
    std::printf("ffmpeg_ms=%.3f\n", ffmpeg_ms);
    std::printf("ffmpeg_start_ms=%.3f\n", ffmpeg_start_ms);
    return first_pcm_ms >= 0 && whole && ffmpeg_ms >= 0 ? 0 : 1;
}

// Where the landing of a seek past the frontier is: the track served as
// moved-seek serves it, a seek to AT of its duration half a second after the
// open, and the first PCM found in REF, the ffmpeg command's decode of the
// whole track (16-bit, nearest the target first): the position right after
// that pull, less what it delivered, against the time of its first sample.
int moved_landing(const char *path, const char *ref_path, double factor, int delay_ms, double at) {
    std::ifstream in(ref_path, std::ios::binary);
    const std::vector<uint8_t> ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ServedTrack t;
    if (ref.empty() || !t.serve(path, factor, 0, delay_ms)) {
        std::fprintf(stderr, "moved-landing: nothing to serve from %s and %s\n", path, ref_path);
        return 1;
    }
    if (init_audioplayer() != 1) return 1;
    if (open_input(t.url.c_str(), 0) != OPEN_OK) {
        close_audioplayer();
        return 1;
    }
    const int rate = get_samplerate(), channels = get_channel();
    std::vector<uint8_t> buf(kBufferBytes);
    (void)tonedeck::pull_pcm(kBufferBytes, buf.data(), kBufferBytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto target_us = static_cast<int64_t>(static_cast<double>(get_duration()) * at);
    const auto seek_start = Clock::now();
    seek_to_us(target_us);
    const double first_pcm_ms = pull_until_pcm(seek_start, &buf);
    const double position_s = get_current_position();
    const size_t frame_bytes = 2 * static_cast<size_t>(std::max(1, channels));
    const size_t first_samples = buf.size() / frame_bytes;
    // Enough PCM to be found in one place only.
    std::vector<uint8_t> more;
    while (first_pcm_ms >= 0 && buf.size() < 4096 * frame_bytes && pull_until_pcm(Clock::now(), &more) >= 0)
        buf.insert(buf.end(), more.begin(), more.end());
    close_audioplayer();
    if (first_pcm_ms < 0 || rate <= 0 || buf.size() < 4096 * frame_bytes) return 1;
    const auto samples = static_cast<int64_t>(ref.size() / frame_bytes);
    const int64_t near = target_us * rate / 1000000;
    int64_t found = -1;
    for (int64_t d = 0; found < 0 && d < samples; d++)
        for (const int64_t s : {near - d, near + d})
            if (s >= 0 && static_cast<size_t>(s) * frame_bytes + buf.size() <= ref.size() &&
                std::memcmp(ref.data() + static_cast<size_t>(s) * frame_bytes, buf.data(), buf.size()) == 0) {
                found = s;
                break;
            }
    if (found < 0) {
        std::fprintf(stderr, "moved-landing: the first PCM is nowhere in %s\n", ref_path);
        return 1;
    }
    const double said_s = position_s - static_cast<double>(first_samples) / rate;
    std::printf("target_ms=%.3f\n", static_cast<double>(target_us) / 1e3);
    std::printf("first_pcm_ms=%.3f\n", first_pcm_ms);
    std::printf("landing_error_ms=%.3f\n", (said_s - static_cast<double>(found) / rate) * 1e3);
    std::printf("landed_from_target_ms=%.3f\n", (static_cast<double>(found) / rate - static_cast<double>(target_us) / 1e6) * 1e3);
    return 0;
}

// What ffprobe does after its start-up, in this process: open and probe.
int probe(const char *path) {
    const auto start = Clock::now();
    AVFormatContext *ctx = nullptr;
    int ret = avformat_open_input(&ctx, path, nullptr, nullptr);
    if (ret >= 0) ret = avformat_find_stream_info(ctx, nullptr);
    const double probe_s = seconds_since(start);
    avformat_close_input(&ctx);
    if (ret < 0) {
        std::fprintf(stderr, "probe %s failed: %d\n", path, ret);
        return 1;
    }
    std::printf("probe_ms=%.3f\n", probe_s * 1e3);
    return 0;
}

}  // namespace

int prefetch_only(const char *path) {
    if (init_audioplayer() != 1) {
        std::fprintf(stderr, "init_audioplayer failed\n");
        return 1;
    }
    const auto start = Clock::now();
    if (!open_prefetched(path, start)) return 1;
    const double prefetch_s = seconds_since(start);
    const double prefetch_cpu_s = cpu_seconds();
    pthread_mutex_lock(&g_queue_mutex);
    const int packets = packetqueue.nb_packet;
    pthread_mutex_unlock(&g_queue_mutex);
    close_audioplayer();
    std::printf("prefetch_s=%.6f\n", prefetch_s);
    std::printf("prefetch_cpu_s=%.6f\n", prefetch_cpu_s);
    std::printf("packets=%d\n", packets);
    return packets > 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "play") == 0) return play(argv[2], false);
    if (argc >= 3 && std::strcmp(argv[1], "play-one-core") == 0) return play(argv[2], true);
    if (argc >= 3 && std::strcmp(argv[1], "probe") == 0) return probe(argv[2]);
    if (argc >= 7 && std::strcmp(argv[1], "stall") == 0)
        return stall(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoll(argv[5]), std::atof(argv[6]));
    if (argc >= 5 && std::strcmp(argv[1], "track-change") == 0)
        return track_change(argv[2], argv[3], std::atoi(argv[4]));
    if (argc >= 2 && std::strcmp(argv[1], "noop") == 0) return 0;
    if (argc >= 5 && std::strcmp(argv[1], "net-change") == 0)
        return net_change(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc >= 6 ? std::atoi(argv[5]) : 0,
                          argc >= 7 ? std::atof(argv[6]) : 0.75, argc >= 8 ? std::atoi(argv[7]) : std::atoi(argv[3]));
    if (argc >= 7 && std::strcmp(argv[1], "moved-seek") == 0)
        return moved_seek(argv[2], std::atof(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                          std::strcmp(argv[6], "save") == 0, argc >= 8 ? std::atoi(argv[7]) : 0);
    if (argc >= 7 && std::strcmp(argv[1], "moved-landing") == 0)
        return moved_landing(argv[2], argv[3], std::atof(argv[4]), std::atoi(argv[5]), std::atof(argv[6]));
    if (argc >= 5 && std::strcmp(argv[1], "radio") == 0) return radio(argv[2], std::atof(argv[3]), std::atof(argv[4]));
    if (argc >= 4 && std::strcmp(argv[1], "payloads") == 0) return payloads(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "prefetch-only") == 0) return prefetch_only(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "prefetch") == 0)
        return prefetch(argv[2], argc >= 4 ? std::atoi(argv[3]) : 1000);
    std::fprintf(stderr,
                 "usage: %s play FILE | play-one-core FILE | prefetch FILE [SEEKS] | prefetch-only FILE | "
                 "track-change FILE_A FILE_B COUNT | stall FILE BYTES_PER_S STALL_MS STALL_AT_BYTES SPEED | "
                 "payloads FILE local|online|online-full | moved-seek FILE FACTOR DELAY_MS AT save|nosave [BURST_MS] | "
                 "moved-landing FILE REF.s16 FACTOR DELAY_MS AT | net-change FILE COUNT DELAY_MS [SEEKS [AT [PREPARED]]] | radio mp3|ogg STREAM_S FACTOR | "
                 "probe FILE | noop\n",
                 argv[0]);
    return 2;
}
