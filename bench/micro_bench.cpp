// Micro-benchmarks of the engine's small operations: the queue lookups by
// index and by byte offset over an hour of MP3 frames (a fetch with its
// payload read back, the fields alone as a pull takes them at the cursor, and
// the payloads through the window that the pull reads them with), the float
// conversion, and the scrambler's frame walk over a real MP3 file against cp.
//
//   tonedeck_bench [--mp3=FILE] [--scratch=DIR] [Google Benchmark flags]
//
// Without --mp3 the two file benchmarks are skipped. --scratch is where the
// copies go (default: the MP3's folder); they are removed afterwards.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "mix/scrambler.h"
#include "player/player.h"
#include "queue/packet_queue.h"
#include "queue/queue_payloads.h"

extern char **environ;

namespace {

// An hour of 128 kbit/s MP3 at 44.1 kHz: 38.28 frames a second of 417 or
// 418 bytes.
constexpr int kPackets = 138000;

std::string g_mp3;
std::string g_scratch;

struct AvPacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;

// The queue as the download thread leaves it after an hour of MP3.
struct FullQueue {
    PacketQueue q{};
    FullQueue() {
        init_queue(&q);
        std::vector<uint8_t> payload(418, 0x55);
        PacketPtr pkt(av_packet_alloc());
        for (int i = 0; i < kPackets; i++) {
            pkt->data = payload.data();
            pkt->size = (i % 3 == 0) ? 417 : 418;
            pkt->pts = pkt->dts = static_cast<int64_t>(i) * 1152;
            pkt->duration = 1152;
            if (put_queue_packet(&q, pkt.get()) != 1) std::abort();
        }
    }
    ~FullQueue() { release_queue(&q); }
    // Leaves the queue as after a fetch of packet 0, where playback starts.
    void rewind() {
        PacketPtr view(av_packet_alloc());
        get_queue_packet(&q, view.get(), 0);
        queue_packet_forget(view.get());
    }
};

FullQueue &full_queue() {
    static FullQueue fq;
    return fq;
}

void BM_get_queue_packet_sequential(benchmark::State &state) {
    FullQueue &fq = full_queue();
    fq.rewind();
    PacketPtr view(av_packet_alloc());
    int index = 0;
    for (auto _ : state) {
        int r = get_queue_packet(&fq.q, view.get(), index);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(view->data);
        if (++index == kPackets) index = 0;
    }
    queue_packet_forget(view.get());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_queue_packet_sequential);

void BM_get_queue_packet_random(benchmark::State &state) {
    FullQueue &fq = full_queue();
    fq.rewind();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, kPackets - 1);
    std::vector<int> order(4096);
    for (int &i : order) i = pick(rng);
    PacketPtr view(av_packet_alloc());
    size_t k = 0;
    for (auto _ : state) {
        int r = get_queue_packet(&fq.q, view.get(), order[k]);
        benchmark::DoNotOptimize(r);
        if (++k == order.size()) k = 0;
    }
    queue_packet_forget(view.get());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_queue_packet_random);

// What a pull takes at the cursor under the queue's lock: the fields alone.
void BM_get_queue_packet_fields_sequential(benchmark::State &state) {
    FullQueue &fq = full_queue();
    PacketPtr view(av_packet_alloc());
    int index = 0;
    for (auto _ : state) {
        int r = get_queue_packet_fields(&fq.q, view.get(), index);
        benchmark::DoNotOptimize(r);
        if (++index == kPackets) index = 0;
    }
    queue_packet_forget(view.get());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_queue_packet_fields_sequential);

// The payloads of the packets in order, as a pull reads them: through the
// window, from the store file (the queue's packets have no file of their own).
class QueuePlaces : public tonedeck::payload::PlaceSource {
public:
    explicit QueuePlaces(PacketQueue *q) : q_(q) {}
    int places(int first, size_t max_bytes, std::vector<tonedeck::payload::PlacedPayload> *out,
               std::shared_ptr<const tonedeck::payload::Payloads> *payloads) override {
        return queue_places(q_, first, max_bytes, out, payloads);
    }

private:
    PacketQueue *q_;
};

void BM_payload_window_sequential(benchmark::State &state) {
    FullQueue &fq = full_queue();
    QueuePlaces places(&fq.q);
    tonedeck::payload::PayloadWindow window;
    const tonedeck::payload::Payloads *payloads = queue_payloads(&fq.q).get();
    int index = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        std::span<const uint8_t> payload;
        bool queued = false;
        if (window.get(index, payloads, places, &payload, &queued) != tonedeck::payload::ReadError::kNone || !queued) {
            state.SkipWithError("a payload did not read back");
            break;
        }
        benchmark::DoNotOptimize(payload.data());
        bytes += static_cast<int64_t>(payload.size());
        if (++index == kPackets) index = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_payload_window_sequential);

// A seek's lookup: a random byte offset, after a fetch of packet 0.
void BM_get_queue_curpacket_idx(benchmark::State &state) {
    FullQueue &fq = full_queue();
    fq.rewind();
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, fq.q.size);
    std::vector<int> offsets(4096);
    for (int &o : offsets) o = pick(rng);
    size_t k = 0;
    for (auto _ : state) {
        int r = get_queue_curpacket_idx(&fq.q, offsets[k]);
        benchmark::DoNotOptimize(r);
        if (++k == offsets.size()) k = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_queue_curpacket_idx);

// The last byte of the queue: the farthest a seek can look.
void BM_get_queue_curpacket_idx_last(benchmark::State &state) {
    FullQueue &fq = full_queue();
    fq.rewind();
    for (auto _ : state) {
        int r = get_queue_curpacket_idx(&fq.q, fq.q.size);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_queue_curpacket_idx_last);

// One AMR-NB call's worth (8192 bytes of floats). The conversion works in
// place, so every pass first restores the floats; the copy is timed too.
void BM_float_to_short(benchmark::State &state) {
    const size_t n_floats = static_cast<size_t>(state.range(0)) / sizeof(float);
    std::vector<float> source(n_floats);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> amp(-1.0f, 1.0f);
    for (float &f : source) f = amp(rng);
    std::vector<uint8_t> work(n_floats * sizeof(float));
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), work.size());
        int r = float_to_short(work.data(), static_cast<int>(work.size()));
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(work.size()));
}
BENCHMARK(BM_float_to_short)->Arg(8192);

int64_t file_bytes(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string scratch_path(const char *name) {
    return g_scratch + "/" + name;
}

void BM_scrambler_frame_walk(benchmark::State &state) {
    const int64_t bytes = file_bytes(g_mp3);
    if (bytes <= 0) {
        state.SkipWithError("no MP3 input (--mp3=FILE)");
        return;
    }
    const std::string out = scratch_path(".bench_mix.mp3");
    for (auto _ : state) {
        int r = audio_handle(g_mp3.c_str(), out.c_str());
        if (r < 0) {
            state.SkipWithError("audio_handle failed");
            break;
        }
    }
    unlink(out.c_str());
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_scrambler_frame_walk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through cp, for scale: what the copy alone costs here.
void BM_cp(benchmark::State &state) {
    const int64_t bytes = file_bytes(g_mp3);
    if (bytes <= 0) {
        state.SkipWithError("no MP3 input (--mp3=FILE)");
        return;
    }
    const std::string out = scratch_path(".bench_cp.mp3");
    for (auto _ : state) {
        const char *argv[] = {"cp", g_mp3.c_str(), out.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) {
            state.SkipWithError("cannot start cp");
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    unlink(out.c_str());
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // Our own flags first; Google Benchmark refuses flags it does not know.
    std::vector<char *> rest;
    for (int i = 0; i < argc; i++) {
        if (std::strncmp(argv[i], "--mp3=", 6) == 0)
            g_mp3 = argv[i] + 6;
        else if (std::strncmp(argv[i], "--scratch=", 10) == 0)
            g_scratch = argv[i] + 10;
        else
            rest.push_back(argv[i]);
    }
    if (g_scratch.empty()) {
        const size_t slash = g_mp3.rfind('/');
        g_scratch = slash == std::string::npos ? "." : g_mp3.substr(0, slash);
    }
    int rest_argc = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&rest_argc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
